#pragma once

#include <filesystem>
#include <string>

namespace zepra::test {

// PEM files of a certificate authority and of the server certificates signed by
// it, generated with fresh keys. Every key and certificate lives in its own file.
struct TestCertificates {
  std::filesystem::path ca_cert;  // the authority clients are told to trust
  // Signed by the authority for "127.0.0.1" and "localhost".
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
  // Self-signed for "127.0.0.1", trusted by nobody.
  std::filesystem::path untrusted_cert;
  std::filesystem::path untrusted_key;
  // Signed by the authority, but only for the host name "other.invalid".
  std::filesystem::path other_host_cert;
  std::filesystem::path other_host_key;
};

// Generates a new authority and the three server certificates into `directory`
// (created when missing; files of the same names are replaced). Throws
// std::runtime_error naming the step that failed.
TestCertificates generate_test_certificates(const std::filesystem::path& directory);

// One set of certificates per process, generated on first use in a temporary
// directory that is removed when the process ends.
const TestCertificates& shared_test_certificates();

// The raw 32 bytes of an Ed25519 public key given as PEM, in Base64: the form
// the deployment settings take for the updater signing key.
std::string ed25519_public_pem_to_base64(const std::string& pem);

}  // namespace zepra::test
