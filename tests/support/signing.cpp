/*
 * Makes one Ed25519 key pair with OpenSSL and hands out its public half as PEM or Base64, and its
 * private half only as signatures. The constructor creates the key or throws, pkey casts the
 * stored pointer back for the OpenSSL calls, and the destructor frees it. A file's signature
 * covers a short statement with the name and SHA-256 in it, which sign_file composes and passes to
 * sign.
 */
#include "support/signing.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace zepra::test {
namespace {

EVP_PKEY* pkey(void* key) { return static_cast<EVP_PKEY*>(key); }

}  // namespace

Ed25519TestKey::Ed25519TestKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
  if (!key_) throw std::runtime_error("cannot generate an Ed25519 key");
}

Ed25519TestKey::~Ed25519TestKey() { EVP_PKEY_free(pkey(key_)); }

std::string Ed25519TestKey::public_pem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), pkey(key_));
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string Ed25519TestKey::public_base64() const {
  unsigned char raw[32];
  std::size_t size = sizeof raw;
  EVP_PKEY_get_raw_public_key(pkey(key_), raw, &size);
  // Base64 of 32 bytes is 44 characters and EVP_EncodeBlock adds a NUL, so 64 is room enough; the
  // resize below cuts the string to the returned length.
  std::string out(64, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), raw, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string Ed25519TestKey::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 hashes by itself, so no digest is named here, and it signs the whole message in one
  // EVP_DigestSign call.
  EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey(key_));
  std::string signature(64, '\0');
  std::size_t size = signature.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    throw std::runtime_error("cannot sign");
  }
  return signature;
}

std::string Ed25519TestKey::sign_file(std::string_view name, std::string_view bytes) const {
  unsigned char digest[32];
  unsigned size = sizeof digest;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("cannot hash");
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string statement = "ZEPRA signed file 1\nname: " + std::string(name) + "\nsha256: ";
  for (const unsigned char byte : digest) {
    // High half first: byte 0xA7 becomes "a7".
    statement += HEX[byte >> 4];
    statement += HEX[byte & 15];
  }
  statement += '\n';
  return sign(statement);
}

}  // namespace zepra::test
