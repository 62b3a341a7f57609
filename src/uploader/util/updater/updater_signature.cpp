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
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "unknown OpenSSL failure" : text;
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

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
  if (key.starts_with("-----BEGIN")) {
    BioPtr bio(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())));
    if (!bio) throw SignatureError("cannot read public key: " + take_openssl_errors());
    PkeyPtr pkey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!pkey) throw SignatureError("malformed public key: " + take_openssl_errors());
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

}  // namespace

void verify_ed25519_signature(std::string_view message, std::string_view signature,
                              std::string_view public_key) {
  if (signature.size() != ED25519_SIGNATURE_SIZE) {
    throw SignatureError("malformed signature: expected 64 bytes, got " +
                         std::to_string(signature.size()));
  }
  const PkeyPtr pkey = load_public_key(public_key);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    throw SignatureError("cannot verify signature: " + take_openssl_errors());
  }
  // Ed25519 signs the whole message in one pass (no streaming interface).
  const int rc = EVP_DigestVerify(
      ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char*>(message.data()), message.size());
  if (rc != 1) {
    ERR_clear_error();
    throw SignatureError("signature does not match");
  }
}

void prepare_signature_check() noexcept {
  // A full check of a signature that does not match, under the public key of
  // the first test vector of RFC 8032: it takes every step a real check takes.
  static constexpr std::string_view WARM_UP_KEY = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  try {
    verify_ed25519_signature({}, std::string(ED25519_SIGNATURE_SIZE, '\0'), WARM_UP_KEY);
  } catch (...) {
    // The mismatch is the expected end; any other failure meets the real check.
  }
  ERR_clear_error();
}

std::string deployment_signing_public_key() {
  const auto& raw = common::deployment_settings().updater_signing_public_key;
  std::string base64(48, '\0');
  base64.resize(static_cast<std::size_t>(EVP_EncodeBlock(
      reinterpret_cast<unsigned char*>(base64.data()), raw.data(), static_cast<int>(raw.size()))));
  return base64;
}

void verify_updater_image(const platform::ExecutableImage& image,
                          const std::filesystem::path& signature_path,
                          std::string_view public_key) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(signature_path, ec)) {
    throw FileNotFoundError("signature not found: " + common::path_to_utf8(signature_path));
  }
  std::ifstream in(signature_path, std::ios::binary);
  std::string signature((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw OSError("cannot read signature: " + common::path_to_utf8(signature_path));

  // The held bytes are checked in place, through a memory map.
  try {
    image.view(
        [&](std::string_view bytes) { verify_ed25519_signature(bytes, signature, public_key); });
  } catch (const SignatureError& error) {
    throw SignatureError(common::path_to_utf8(image.path().filename()) + ": " + error.what());
  } catch (const std::system_error& error) {
    throw OSError(error.what());
  }
}

namespace {

struct KeptImage {
  std::filesystem::path path;
  std::string public_key;
  platform::ExecutableImage image;
};

std::mutex kept_mutex;
std::optional<KeptImage>& kept_image() {
  static auto* kept = new std::optional<KeptImage>();  // never destroyed
  return *kept;
}

}  // namespace

void keep_verified_image(const std::filesystem::path& path, platform::ExecutableImage image,
                         std::string_view public_key) {
  std::lock_guard lock(kept_mutex);
  kept_image().emplace(
      KeptImage{path.lexically_normal(), std::string(public_key), std::move(image)});
}

std::optional<platform::ExecutableImage> take_verified_image(const std::filesystem::path& path,
                                                             std::string_view public_key) {
  std::lock_guard lock(kept_mutex);
  auto& kept = kept_image();
  if (!kept || kept->path != path.lexically_normal() || kept->public_key != public_key) {
    return std::nullopt;
  }
  std::optional<platform::ExecutableImage> out(std::move(kept->image));
  kept.reset();
  return out;
}

}  // namespace zepra::uploader::updater
