#pragma once

#include <string>
#include <string_view>

#include "testing/fake_platform/certificates.hpp"

namespace zepra::test {

// A fresh Ed25519 key pair for one test, made with OpenSSL.
class Ed25519TestKey {
 public:
  Ed25519TestKey();
  ~Ed25519TestKey();
  Ed25519TestKey(const Ed25519TestKey&) = delete;
  Ed25519TestKey& operator=(const Ed25519TestKey&) = delete;

  // The public key as PEM SubjectPublicKeyInfo.
  std::string public_pem() const;
  // The raw 32-byte public key in Base64.
  std::string public_base64() const;
  // The 64-byte detached signature of `message`.
  std::string sign(std::string_view message) const;

 private:
  void* key_;  // EVP_PKEY*
};

// The raw 32 bytes of an Ed25519 public key given as PEM, in Base64 (the form
// of the deployment settings). Throws std::runtime_error for other keys.

}  // namespace zepra::test
