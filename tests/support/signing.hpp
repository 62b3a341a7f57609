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
  // The signature file of a program named `name` (its file name) holding
  // `bytes`: the signature of its signed statement, which this helper writes
  // out itself ("ZEPRA signed file 1", "name: <name>", "sha256: <hex>", each
  // line ended by a line feed), apart from the code under test.
  std::string sign_file(std::string_view name, std::string_view bytes) const;

 private:
  void* key_;  // EVP_PKEY*
};

}  // namespace zepra::test
