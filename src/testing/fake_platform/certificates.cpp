#include "testing/fake_platform/certificates.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace zepra::test {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* ext) const { X509_EXTENSION_free(ext); }
};
struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

void check(bool ok, const char* step) {
  if (!ok) throw std::runtime_error(std::string("test certificate generation failed: ") + step);
}

Pkey new_key() {
  // P-256 keys: generating them costs next to nothing, unlike RSA.
  Pkey key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  check(X509_add_ext(cert, ext.get(), -1) == 1, "X509_add_ext");
}

// A certificate for `key` named `common_name`, signed by `issuer_key` under the
// name of `issuer` (or self-signed when `issuer` is null).
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
               bool is_ca, const char* subject_alt_names) {
  static std::mt19937_64 serials{std::random_device{}()};
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  check(X509_set_version(cert.get(), 2) == 1, "X509_set_version");
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serials() >> 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 30);
  check(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("ZEPRA test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer name");
  if (is_ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, subject_alt_names);
  }
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

std::unique_ptr<std::FILE, FileClose> open_for_write(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.string().c_str(), "wb"));
  check(file != nullptr, "open output file");
  return file;
}

void write_cert(const std::filesystem::path& path, X509* cert) {
  auto file = open_for_write(path);
  check(PEM_write_X509(file.get(), cert) == 1, "PEM_write_X509");
}

void write_key(const std::filesystem::path& path, EVP_PKEY* key) {
  auto file = open_for_write(path);
  check(PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_PrivateKey");
}

}  // namespace

TestCertificates generate_test_certificates(const std::filesystem::path& directory) {
  std::filesystem::create_directories(directory);
  TestCertificates out{
      .ca_cert = directory / "ca.pem",
      .server_cert = directory / "server.pem",
      .server_key = directory / "server.key",
      .untrusted_cert = directory / "untrusted.pem",
      .untrusted_key = directory / "untrusted.key",
      .other_host_cert = directory / "other-host.pem",
      .other_host_key = directory / "other-host.key",
  };
  Pkey ca_key = new_key();
  Cert ca = make_cert(ca_key.get(), "ZEPRA test CA", nullptr, nullptr, true, nullptr);
  write_cert(out.ca_cert, ca.get());

  Pkey server_key = new_key();
  Cert server = make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false,
                          "IP:127.0.0.1,DNS:localhost");
  write_cert(out.server_cert, server.get());
  write_key(out.server_key, server_key.get());

  Pkey untrusted_key = new_key();
  Cert untrusted =
      make_cert(untrusted_key.get(), "127.0.0.1", nullptr, nullptr, false, "IP:127.0.0.1");
  write_cert(out.untrusted_cert, untrusted.get());
  write_key(out.untrusted_key, untrusted_key.get());

  Pkey other_key = new_key();
  Cert other = make_cert(other_key.get(), "other.invalid", ca.get(), ca_key.get(), false,
                         "DNS:other.invalid");
  write_cert(out.other_host_cert, other.get());
  write_key(out.other_host_key, other_key.get());
  return out;
}

namespace {

struct SharedCertificates {
  std::filesystem::path directory;
  TestCertificates certificates;

  SharedCertificates() {
    std::random_device device;
    directory = std::filesystem::temp_directory_path() /
                ("zepra-test-certs-" + std::to_string(device()) + std::to_string(device()));
    certificates = generate_test_certificates(directory);
  }
  ~SharedCertificates() {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
};

}  // namespace

const TestCertificates& shared_test_certificates() {
  static const SharedCertificates shared;
  return shared.certificates;
}

std::string ed25519_public_pem_to_base64(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  unsigned char raw[32];
  std::size_t size = sizeof raw;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), raw, &size) != 1 || size != 32) {
    throw std::runtime_error("not an Ed25519 public key");
  }
  std::string out(48, '\0');
  out.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), raw, 32)));
  return out;
}

}  // namespace zepra::test
