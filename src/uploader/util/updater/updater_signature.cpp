/*
 * Checks Ed25519 signatures over a short statement that names a program file and its SHA-256, and
 * hands checked images on to their start. In open_verified_image the file's bytes are hashed while
 * the image takes them in, then the signature file is read, the key loaded and the rebuilt
 * statement verified. Malformed input and mismatches surface as SignatureError, with text drawn
 * from OpenSSL's error queue where OpenSSL gave a reason. A single process-wide slot, guarded by a
 * mutex, holds one checked image between keep_verified_image and take_verified_image.
 */
#include "uploader/util/updater/updater_signature.hpp"

#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "common/config/deployment_settings.hpp"
#include "common/util/crypto/encoding.hpp"
#include "common/util/crypto/openssl_support.hpp"
#include "common/util/utf8_path.hpp"

namespace zepra::uploader::updater {
namespace {

using common::FileNotFoundError;
using common::OSError;

using common::crypto::detail::BioPtr;
using common::crypto::detail::MdCtxPtr;
using common::crypto::detail::PkeyPtr;

constexpr std::size_t ED25519_KEY_SIZE = 32;
constexpr std::size_t ED25519_SIGNATURE_SIZE = 64;

// OpenSSL reports through its thread-local error queue; this is the one place
// that turns it into text, and it empties the queue so that no stale entry
// reaches a later call.
std::string take_openssl_errors() {
  std::string text;
  // ERR_get_error removes the oldest entry and returns 0 once the queue is empty, so several
  // causes are joined in the order they arose.
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "unknown OpenSSL failure" : text;
}

// Keys often carry a trailing line feed. Left in place, it would make a 44-character Base64 key 45
// long and fail the multiple-of-four test; leading blanks would hide the PEM header from
// starts_with. Text of nothing but whitespace gives an empty string.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// A 32-byte key is 44 Base64 characters ending in one '='. The buffer is then 3 * 11 = 33 bytes,
// EVP_DecodeBlock reports 33, and dropping one for the '=' leaves 32.
std::string decode_base64(const std::string& text) {
  std::string out(3 * ((text.size() + 3) / 4), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0 || text.size() % 4 != 0) throw SignatureError("public key is neither PEM nor Base64");
  // EVP_DecodeBlock counts the padding as data bytes.
  std::size_t size = static_cast<std::size_t>(n);
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) --size;
  out.resize(size);
  return out;
}

PkeyPtr load_public_key(std::string_view public_key) {
  const std::string key = trim(public_key);
  // PEM is recognised by its opening dashes, which cannot occur in standard Base64, so the two key
  // forms cannot be confused.
  if (key.starts_with("-----BEGIN")) {
    BioPtr bio(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())));
    if (!bio) throw SignatureError("cannot read public key: " + take_openssl_errors());
    PkeyPtr pkey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!pkey) throw SignatureError("malformed public key: " + take_openssl_errors());
    // A PEM public key can be of another type, such as RSA, and would parse without error, so the
    // type is tested here. The raw form needs no such test because its type is given by name when
    // the key is built.
    if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_ED25519) {
      throw SignatureError("public key is not an Ed25519 key");
    }
    return pkey;
  }
  const std::string raw = decode_base64(key);
  if (raw.size() != ED25519_KEY_SIZE) {
    throw SignatureError("malformed public key: expected 32 bytes, got " +
                         std::to_string(raw.size()));
  }
  // By name: the provider's key management is fetched directly, without the
  // search of the legacy key method tables.
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key_ex(
      nullptr, "ED25519", nullptr, reinterpret_cast<const unsigned char*>(raw.data()), raw.size()));
  if (!pkey) throw SignatureError("malformed public key: " + take_openssl_errors());
  return pkey;
}

void verify_with(const PkeyPtr& pkey, std::string_view message, std::string_view signature) {
  if (signature.size() != ED25519_SIGNATURE_SIZE) {
    throw SignatureError("malformed signature: expected 64 bytes, got " +
                         std::to_string(signature.size()));
  }
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // The digest argument has to be null for Ed25519, which does its own hashing; naming one makes
  // the call fail.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    throw SignatureError("cannot verify signature: " + take_openssl_errors());
  }
  // Ed25519 signs the whole message in one pass (no streaming interface).
  const int rc = EVP_DigestVerify(
      ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // EVP_DigestVerify returns 1 only for a valid signature; 0 and negative values both count as a
  // mismatch. The queue is cleared because its entries are not used in the message and would
  // otherwise show up in a later, unrelated error.
  if (rc != 1) {
    ERR_clear_error();
    throw SignatureError("signature does not match");
  }
}

// SHA-256 over the pieces it is given.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
      throw SignatureError("cannot hash: " + take_openssl_errors());
    }
  }
  void update(std::string_view piece) {
    if (EVP_DigestUpdate(ctx_.get(), piece.data(), piece.size()) != 1) {
      throw SignatureError("cannot hash: " + take_openssl_errors());
    }
  }
  // Ends the hash: call it once, after the last update. The buffer has room for OpenSSL's largest
  // digest and is cut to the 32 raw bytes that SHA-256 writes.
  std::string digest() {
    std::string out(EVP_MAX_MD_SIZE, '\0');
    unsigned size = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), reinterpret_cast<unsigned char*>(out.data()), &size) != 1) {
      throw SignatureError("cannot hash: " + take_openssl_errors());
    }
    out.resize(size);
    return out;
  }

 private:
  MdCtxPtr ctx_;
};

// The signature file: 64 bytes, read only when it holds exactly those.
std::string read_signature_file(const std::filesystem::path& signature_path) {
  std::error_code ec;
  // A directory, or a path whose status cannot be read, is also reported as not found.
  if (!std::filesystem::is_regular_file(signature_path, ec)) {
    throw FileNotFoundError("signature not found: " + common::path_to_utf8(signature_path));
  }
  const auto size = std::filesystem::file_size(signature_path, ec);
  if (ec) throw OSError("cannot read signature: " + common::path_to_utf8(signature_path));
  // The size is tested before reading because the read below takes just 64 bytes: a longer file,
  // say 65 bytes with a final line feed, would otherwise pass on its first 64.
  if (size != ED25519_SIGNATURE_SIZE) {
    throw SignatureError("malformed signature: expected 64 bytes, got " + std::to_string(size));
  }
  std::ifstream in(signature_path, std::ios::binary);
  std::string signature(ED25519_SIGNATURE_SIZE, '\0');
  in.read(signature.data(), static_cast<std::streamsize>(signature.size()));
  if (!in || in.gcount() != static_cast<std::streamsize>(signature.size())) {
    throw OSError("cannot read signature: " + common::path_to_utf8(signature_path));
  }
  return signature;
}

}  // namespace

// The signer must produce this text byte for byte; a changed space, line feed or letter case in it
// invalidates existing signatures.
std::string signed_file_statement(std::string_view file_name, std::string_view sha256) {
  return "ZEPRA signed file 1\nname: " + std::string(file_name) +
         "\nsha256: " + common::crypto::hex_encode(sha256) + "\n";
}

void verify_ed25519_signature(std::string_view message, std::string_view signature,
                              std::string_view public_key) {
  // Tested ahead of loading the key, so that a signature of the wrong length is reported as such
  // even when the key is malformed too.
  if (signature.size() != ED25519_SIGNATURE_SIZE) {
    throw SignatureError("malformed signature: expected 64 bytes, got " +
                         std::to_string(signature.size()));
  }
  verify_with(load_public_key(public_key), message, signature);
}

void prepare_signature_check() noexcept {
  // A full check of a signature that does not match, under the public key of
  // the first test vector of RFC 8032, over the statement of an empty file:
  // it takes every step a real check takes.
  static constexpr std::string_view WARM_UP_KEY = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  try {
    Sha256 hash;
    // The signature has the full 64 bytes because a shorter one would be turned away by the length
    // test, before the key is loaded and Ed25519 is fetched.
    verify_ed25519_signature(signed_file_statement("", hash.digest()),
                             std::string(ED25519_SIGNATURE_SIZE, '\0'), WARM_UP_KEY);
  } catch (...) {
    // The mismatch is the expected end; any other failure meets the real check.
  }
  ERR_clear_error();
}

std::string deployment_signing_public_key() {
  const auto& raw = common::deployment_settings().updater_signing_public_key;
  // 32 raw bytes encode to 44 characters, and EVP_EncodeBlock writes a terminating NUL after them:
  // 45 bytes, within the 48. Its return value leaves out the NUL, so the resize drops it.
  std::string base64(48, '\0');
  base64.resize(static_cast<std::size_t>(EVP_EncodeBlock(
      reinterpret_cast<unsigned char*>(base64.data()), raw.data(), static_cast<int>(raw.size()))));
  return base64;
}

platform::ExecutableImage open_verified_image(const std::filesystem::path& path,
                                              const std::filesystem::path& signature_path,
                                              std::string_view public_key) {
  // One pass: the bytes are hashed as they are copied into the held image.
  Sha256 hash;
  // The digest is complete only once open returns, so it must not be taken earlier. A failure to
  // open leaves this function unchanged, as it lies outside the try block below.
  platform::ExecutableImage image =
      platform::ExecutableImage::open(path, [&](std::string_view piece) { hash.update(piece); });
  // Only the file name is signed, not its folder: a program can move to another directory and
  // still verify, but renaming it breaks the check.
  const std::string name = common::path_to_utf8(path.filename());
  try {
    const std::string signature = read_signature_file(signature_path);
    verify_with(load_public_key(public_key), signed_file_statement(name, hash.digest()), signature);
  } catch (const SignatureError& error) {
    throw SignatureError(name + ": " + error.what());
  }
  return image;
}

namespace {

struct KeptImage {
  std::filesystem::path path;
  std::string public_key;
  platform::ExecutableImage image;
};

std::mutex kept_mutex;
// Callers must hold kept_mutex for as long as they use the returned reference.
std::optional<KeptImage>& kept_image() {
  static auto* kept = new std::optional<KeptImage>();  // never destroyed
  return *kept;
}

}  // namespace

void keep_verified_image(const std::filesystem::path& path, platform::ExecutableImage image,
                         std::string_view public_key) {
  std::lock_guard lock(kept_mutex);
  // The path is normalised as text, without touching the disk: "a/./b" and "a/b" match in a later
  // take, while a relative and an absolute form of the same file do not.
  kept_image().emplace(
      KeptImage{path.lexically_normal(), std::string(public_key), std::move(image)});
}

std::optional<platform::ExecutableImage> take_verified_image(const std::filesystem::path& path,
                                                             std::string_view public_key) {
  std::lock_guard lock(kept_mutex);
  auto& kept = kept_image();
  // The key is compared as text, so the PEM and Base64 forms of one key differ here. On a mismatch
  // the image stays in the slot, and the caller has to do a full check.
  if (!kept || kept->path != path.lexically_normal() || kept->public_key != public_key) {
    return std::nullopt;
  }
  std::optional<platform::ExecutableImage> out(std::move(kept->image));
  // Moving the image out leaves the optional still engaged; without the reset a second take would
  // hand out the moved-from image.
  kept.reset();
  return out;
}

}  // namespace zepra::uploader::updater
