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
// updater executable: the raw 64-byte Ed25519 signature over the executable's
// bytes.
inline constexpr std::string_view UPDATER_SIGNATURE_FILE_NAME = "ZEPRAUpdater.exe.sig";

// Checks that `signature` (64 raw bytes) is a valid Ed25519 signature of
// `message` under `public_key`. The key is a PEM "PUBLIC KEY" (SubjectPublicKeyInfo)
// or the Base64 text of the raw 32-byte key. Fails with SignatureError when the
// key or signature is malformed or the signature does not match.
void verify_ed25519_signature(std::string_view message, std::string_view signature,
                              std::string_view public_key);

// Does once what the first check of the process pays for (loading OpenSSL's
// configuration, fetching the Ed25519 and SHA-512 implementations), so that a
// caller with time to spare, such as the command on a thread of its own while
// it parses its arguments and starts up, takes that cost off the check that
// follows. Safe to call beside a check. Never fails.
void prepare_signature_check() noexcept;

// The deployment settings' updater signing key, as the Base64 text of the raw
// key. Fails as `common::deployment_settings()` does.
std::string deployment_signing_public_key();

// Checks the bytes held by `image` against the signature file `signature_path`.
// The same check serves the upload engine and its `ZEPRAUploaderCLICore.exe.sig`.
// Fails with FileNotFoundError when the signature file is missing, with
// SignatureError as `verify_ed25519_signature` does, and with OSError when a
// file cannot be read.
void verify_updater_image(const platform::ExecutableImage& image,
                          const std::filesystem::path& signature_path, std::string_view public_key);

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
