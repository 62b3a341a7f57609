#pragma once

// Internal to the cipher helpers: owners of OpenSSL handles and the one
// translation of OpenSSL's error queue into the project's error kinds.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace zepra::common::crypto::detail {

template <typename T, void (*Free)(T*)>
struct OpensslDeleter {
  void operator()(T* p) const noexcept { Free(p); }
};

// Move-only owners; each frees its handle with the matching OpenSSL call.
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpensslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpensslDeleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using CipherCtxPtr =
    std::unique_ptr<EVP_CIPHER_CTX, OpensslDeleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using CipherPtr = std::unique_ptr<EVP_CIPHER, OpensslDeleter<EVP_CIPHER, EVP_CIPHER_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpensslDeleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, OpensslDeleter<BIO, BIO_free_all>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO,
                                 OpensslDeleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using X509SigPtr = std::unique_ptr<X509_SIG, OpensslDeleter<X509_SIG, X509_SIG_free>>;
using X509AlgorPtr = std::unique_ptr<X509_ALGOR, OpensslDeleter<X509_ALGOR, X509_ALGOR_free>>;

// A byte buffer that is wiped when it goes away; for key material.
class SecureBytes {
 public:
  SecureBytes() = default;
  explicit SecureBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  ~SecureBytes();
  SecureBytes(const SecureBytes&) = delete;
  SecureBytes& operator=(const SecureBytes&) = delete;
  SecureBytes(SecureBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
    other.bytes_.clear();
  }
  SecureBytes& operator=(SecureBytes&&) = delete;

  std::string& str() noexcept { return bytes_; }
  const std::string& str() const noexcept { return bytes_; }
  const unsigned char* data() const noexcept {
    return reinterpret_cast<const unsigned char*>(bytes_.data());
  }
  std::size_t size() const noexcept { return bytes_.size(); }

 private:
  std::string bytes_;
};

// Fails with RuntimeError "<action>: <OpenSSL's reasons>", for failures of
// OpenSSL itself (no random source, no algorithm), and empties the error queue.
[[noreturn]] void throw_openssl_failure(std::string_view action);

// Fails with ValueError `message` for bad input; OpenSSL's reasons are
// dropped from the queue so that they neither leak nor pile up.
[[noreturn]] void throw_invalid_input(const std::string& message);

}  // namespace zepra::common::crypto::detail
