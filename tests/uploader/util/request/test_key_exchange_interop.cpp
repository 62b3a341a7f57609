// The client's side of the key exchange against what the openssl command line
// produces: K encrypted with `pkeyutl -encrypt` (PKCS#1 v1.5 padding), the
// credentials with `enc -aes-<bits>-cbc -K ... -iv ...`.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/util/crypto/cipher.hpp"
#include "common/util/crypto/encoding.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "support/windows_skip.hpp"
#include "uploader/util/request/build_upload_calls.hpp"

namespace zepra::uploader {
namespace {

using common::MaskedStr;
using common::RequestValue;

// Feeds input to the command's standard input and returns the raw bytes of its standard output.
// EXPECT_EQ records a non-zero exit with the command's error text but does not stop the test, so
// the caller still gets whatever was written.
std::string openssl(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = platform::run_process(argv, {.capture_output = true, .input = input});
  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
  return result.standard_output;
}

std::string hex_of(std::string_view bytes) {
  return common::crypto::hex_encode(std::string(bytes));
}

// gtest builds a new fixture object for each test but runs SetUpTestSuite once, so the tests share
// one costly RSA key pair through the static pointer while each has its own temporary directory.
class KeyExchangeInteropTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    pair_ = new common::crypto::RsaKeyPair(common::crypto::rsa_2048_generate_key_pair());
  }
  static void TearDownTestSuite() { delete pair_; }

  // The two fields as the service would send them, made by openssl.
  RequestValue::Map exchange(const std::string& k, const std::string& credentials_json,
                             const char* cipher) {
    // public_key holds base64 text, whereas -keyform DER reads binary, so the file gets the
    // decoded bytes.
    const auto public_der =
        dir_.write("public.der", common::crypto::base64_decode(pair_->public_key));
    // This padding contains random bytes, so ack differs between runs for the same k; a test can
    // compare what decrypts from it, not the ciphertext.
    const std::string ack = openssl({"pkeyutl", "-encrypt", "-pubin", "-keyform", "DER", "-inkey",
                                     public_der.string(), "-pkeyopt", "rsa_padding_mode:pkcs1"},
                                    k);
    // -K takes the key itself in hex, so no password derivation takes place and no salt header
    // precedes the ciphertext. The IV is the first 16 bytes of K: for the 32-byte K below,
    // 0123456789abcdef.
    const std::string info =
        openssl({"enc", cipher, "-K", hex_of(k), "-iv", hex_of(std::string_view(k).substr(0, 16))},
                credentials_json);
    return {{"trivial_ack", MaskedStr(common::crypto::base64_encode(ack))},
            {"registry_info", MaskedStr(hex_of(info))}};
  }

  static inline common::crypto::RsaKeyPair* pair_ = nullptr;
  test::TempDir dir_;
};

TEST_F(KeyExchangeInteropTest, CredentialsFromTheOpensslCommandLine) {
  ZEPRA_SKIP_ON_WINDOWS("needs the openssl command, no Windows program");
  const nlohmann::ordered_json credentials = {{"bucket_name", "bucket-interop"},
                                              {"access_key", "AKIAINTEROP"},
                                              {"secret_key", "wJuaoMHzmHKAO/D6ANUZS+yTwIjjVP"},
                                              {"region_name", "us-east-1"}};
  struct Case {
    std::string k;
    const char* cipher;
  };
  const std::vector<Case> cases = {
      {"0123456789abcdefghijklmnopqrstuv", "-aes-256-cbc"},
      {"ABCDEFGHIJKLMNOPQRSTUVWX", "-aes-192-cbc"},
      {"k3y-of-16-bytes!", "-aes-128-cbc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cipher);
    // The cipher name goes to openssl alone. Decryption gets just the two fields and the private
    // key, so the length of K has to select the variant: 32, 24 or 16 bytes for AES-256, 192 or
    // 128.
    const RemoteStorageS3Info info = decrypt_remote_storage_s3_info(
        exchange(c.k, credentials.dump(), c.cipher), pair_->private_key);
    EXPECT_EQ(info.bucket_name.value(), "bucket-interop");
    EXPECT_EQ(info.access_key.value(), "AKIAINTEROP");
    EXPECT_EQ(info.secret_key.value(), "wJuaoMHzmHKAO/D6ANUZS+yTwIjjVP");
    EXPECT_EQ(info.region_name.value(), "us-east-1");
  }
}

TEST_F(KeyExchangeInteropTest, WhatAesRefusesOrTheTextLacks) {
  ZEPRA_SKIP_ON_WINDOWS("needs the openssl command, no Windows program");
  struct Case {
    const char* name;
    std::string k;
    const char* cipher;
    std::string plain;
    const char* error;
  };
  // The first case fails on the length of K, the other two on the decrypted text: an object
  // without region_name, then valid JSON of the wrong type.
  const std::vector<Case> cases = {
      // 20 bytes: no AES key length; openssl pads the key for its own cipher.
      {"K of 20 bytes", "0123456789abcdefghij", "-aes-128-cbc", R"({"a": 1})",
       "Invalid AES key size: 20 bytes (16, 24 or 32 expected)"},
      {"a credential missing", "0123456789abcdef", "-aes-128-cbc",
       R"({"bucket_name": "b", "access_key": "a", "secret_key": "s"})", "'region_name'"},
      {"not a map", "0123456789abcdef", "-aes-128-cbc", R"(["b"])",
       "the decrypted registry_info must be dict, not list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      decrypt_remote_storage_s3_info(exchange(c.k, c.plain, c.cipher), pair_->private_key);
      ADD_FAILURE() << "must not be readable";
    } catch (const std::exception& error) {
      // Compares the whole message, so rewording an error, or dropping the quotes around
      // region_name, fails here.
      EXPECT_STREQ(error.what(), c.error);
    }
  }
}

}  // namespace
}  // namespace zepra::uploader
