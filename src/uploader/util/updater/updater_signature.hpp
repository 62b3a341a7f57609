#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/util/error.hpp"
#include "platform/executable_image.hpp"

namespace zepra::uploader::updater {

using common::ValueError;

// A signature or key that is malformed, or a signature that does not match.
ZEPRA_DEFINE_ERROR_KIND(SignatureError, ValueError);

// The detached signature file that the updater package carries beside the
// updater executable: the raw 64-byte Ed25519 signature of the executable's
// signed statement (`signed_file_statement`).
inline constexpr std::string_view UPDATER_SIGNATURE_FILE_NAME = "ZEPRAUpdater.exe.sig";

// What the signature of a program covers: a small statement that names the
// program's file and holds the SHA-256 of its bytes, three lines each ended by
// a line feed:
//
//   ZEPRA signed file 1
//   name: ZEPRAUploaderCLICore.exe
//   sha256: <64 lower-case hexadecimal digits>
//
// so that the program is hashed once, by a digest that CPUs compute in
// hardware, while it is copied for its start, and only these few bytes go
// through Ed25519 (which would hash the whole program twice over with
// SHA-512). The name keeps one signed program from passing for another.
// `sha256` is the raw 32-byte digest.
std::string signed_file_statement(std::string_view file_name, std::string_view sha256);

// Checks that `signature` (64 raw bytes) is a valid Ed25519 signature of
// `message` under `public_key`. The key is a PEM "PUBLIC KEY" (SubjectPublicKeyInfo)
// or the Base64 text of the raw 32-byte key. Fails with SignatureError when the
// key or signature is malformed or the signature does not match.
void verify_ed25519_signature(std::string_view message, std::string_view signature,
                              std::string_view public_key);

// Does once what the first check of the process pays for (loading OpenSSL's
// configuration, fetching the Ed25519, SHA-512 and SHA-256 implementations),
// so that a caller with time to spare, such as the command on a thread of its
// own while it parses its arguments and starts up, takes that cost off the
// check that follows. Safe to call beside a check. Never fails.
void prepare_signature_check() noexcept;

// The deployment settings' updater signing key, as the Base64 text of the raw
// key. Fails as `common::deployment_settings()` does.
std::string deployment_signing_public_key();

// Opens the program at `path` as an image to start (platform/executable_image.hpp),
// hashing its bytes while they are taken in, and checks the signature file
// `signature_path` against its statement under `public_key`: exactly the
// checked bytes are held, in one pass over the file. The same check serves the
// updater and the upload engine (`ZEPRAUploaderCLICore.exe.sig`). Fails with
// std::system_error as `ExecutableImage::open` does when the program cannot be
// opened or read, with FileNotFoundError when the signature file is missing,
// with SignatureError as `verify_ed25519_signature` does (the text names the
// program's file), and with OSError when the signature cannot be read.
platform::ExecutableImage open_verified_image(const std::filesystem::path& path,
                                              const std::filesystem::path& signature_path,
                                              std::string_view public_key);

// Hands a checked image from its check to its start within this process, so
// that the executable's bytes are hashed once: `keep_verified_image` keeps
// `image`, whose bytes passed the check under `public_key` and are those of
// `path` (the place they were checked at, or were renamed to since);
// `take_verified_image` returns it once, for the same path and key. One image
// is kept at a time; a newer one replaces it.
void keep_verified_image(const std::filesystem::path& path, platform::ExecutableImage image,
                         std::string_view public_key);
std::optional<platform::ExecutableImage> take_verified_image(const std::filesystem::path& path,
                                                             std::string_view public_key);

}  // namespace zepra::uploader::updater
