// The helpers against the openssl command line: what one side writes, the
// other must read.
#include <gtest/gtest.h>

#include "common/util/crypto/cipher.hpp"
#include "common/util/crypto/encoding.hpp"
#include "common/util/error.hpp"
#include "platform/codepage.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "support/windows_skip.hpp"

namespace zepra::common::crypto {
namespace {

// The openssl command is the build machine's, no Windows program.
[[maybe_unused]] constexpr const char* NEEDS_OPENSSL = "needs the openssl command";

// Runs openssl with `args`, feeding `input`; the test fails unless it exits 0.
std::string openssl(const std::vector<std::string>& args, const std::string& input = "") {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = platform::run_process(argv, {.capture_output = true, .input = input});
  // EXPECT is used because ASSERT needs a void function. After a failure the caller goes on with
  // whatever output came, and the failure text carries what openssl wrote to its error stream.
  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
  return result.standard_output;
}

// Both key pairs are made once for the suite, since generating RSA keys is slow, and the tests
// only read them. Each test gets its own scratch folder, so the same DER file names can be used
// again.
class CipherInteropTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    plain_ = new RsaKeyPair(rsa_2048_generate_key_pair());
    protected_ = new RsaKeyPair(rsa_2048_generate_key_pair(MaskedStr(kPassphrase)));
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete protected_;
  }
  // The helpers hand out keys as Base64 of DER, while openssl reads a DER file, so the text is
  // decoded before it is written.
  std::string write_der(std::string_view name, std::string_view base64) {
    return dir_.write(name, base64_decode(base64)).string();
  }

  static constexpr const char* kPassphrase = "correct horse";
  static inline RsaKeyPair* plain_ = nullptr;
  static inline RsaKeyPair* protected_ = nullptr;
  test::TempDir dir_;
};

// Both directions use PKCS#1 v1.5 padding. It is random, so two ciphertexts of one message cannot
// be compared; each side decrypts the other's instead.
TEST_F(CipherInteropTest, OpensslPkcs1CiphertextDecryptsAndOursDecryptsInOpenssl) {
  ZEPRA_SKIP_ON_WINDOWS(NEEDS_OPENSSL);
  const std::string public_der = write_der("public.der", plain_->public_key);
  const std::string private_der = write_der("private.der", plain_->private_key.value());
  for (const std::string message : {"session key K", "한국어"}) {
    SCOPED_TRACE(message);
    const std::string theirs = openssl({"pkeyutl", "-encrypt", "-pubin", "-keyform", "DER",
                                        "-inkey", public_der, "-pkeyopt", "rsa_padding_mode:pkcs1"},
                                       message);
    // A 2048-bit RSA ciphertext is as long as the modulus, 2048 / 8 = 256 bytes, whatever the
    // message length.
    ASSERT_EQ(theirs.size(), 256u);
    EXPECT_EQ(rsa_2048_decrypt(base64_encode(theirs), plain_->private_key).value(), message);

    const std::string ours = base64_decode(rsa_2048_encrypt(message, plain_->public_key));
    EXPECT_EQ(openssl({"pkeyutl", "-decrypt", "-keyform", "DER", "-inkey", private_der, "-pkeyopt",
                       "rsa_padding_mode:pkcs1"},
                      ours),
              message);
  }
  // A well-formed block whose message is not UTF-8 fails like any other.
  const std::string not_utf8 = openssl({"pkeyutl", "-encrypt", "-pubin", "-keyform", "DER",
                                        "-inkey", public_der, "-pkeyopt", "rsa_padding_mode:pkcs1"},
                                       "\xFF\xFE");
  try {
    // The bytes FF and FE occur nowhere in UTF-8, so the padding is sound and only the text check
    // can refuse the message.
    rsa_2048_decrypt(base64_encode(not_utf8), plain_->private_key);
    FAIL() << "expected a failure";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.what(), std::string(kRsaDecryptionFailed));
  }
}

TEST_F(CipherInteropTest, OpensslReadsOurKeysIncludingTheProtectedOne) {
  ZEPRA_SKIP_ON_WINDOWS(NEEDS_OPENSSL);
  const std::string public_der = write_der("public.der", plain_->public_key);
  EXPECT_NE(openssl({"pkey", "-pubin", "-inform", "DER", "-in", public_der, "-noout", "-text"})
                .find("Public-Key: (2048 bit)"),
            std::string::npos);
  // The private key holds the public one: openssl derives the same SPKI.
  const std::string private_der = write_der("private.der", plain_->private_key.value());
  // Equal Base64 means equal DER, byte for byte, so the encoding of our public key is checked as
  // well as its numbers.
  EXPECT_EQ(base64_encode(openssl(
                {"pkey", "-inform", "DER", "-in", private_der, "-pubout", "-outform", "DER"})),
            plain_->public_key);

  const std::string protected_der = write_der("protected.der", protected_->private_key.value());
  // With -passin stdin openssl takes the first line of its input as the passphrase, hence the
  // newline.
  EXPECT_EQ(base64_encode(openssl({"pkey", "-inform", "DER", "-in", protected_der, "-passin",
                                   "stdin", "-pubout", "-outform", "DER"},
                                  std::string(kPassphrase) + "\n")),
            protected_->public_key);
  // run_process is called directly because openssl() would fail the test on the nonzero exit code
  // wanted here.
  const auto wrong = platform::run_process(
      {"openssl", "pkey", "-inform", "DER", "-in", protected_der, "-passin", "stdin", "-noout"},
      {.capture_output = true, .input = "wrong\n"});
  EXPECT_NE(wrong.exit_code, 0);

  // asn1parse prints integers in hex with whole bytes: 210000 is 0x33450, shown as 033450. A
  // change of the cipher, digest or iteration count that protects the key shows up here.
  const std::string structure = openssl({"asn1parse", "-inform", "DER", "-in", protected_der});
  for (const char* part :
       {"PBES2", "PBKDF2", "hmacWithSHA512", "aes-256-cbc", ":033450" /* 210000 iterations */}) {
    SCOPED_TRACE(part);
    EXPECT_NE(structure.find(part), std::string::npos) << structure;
  }
}

TEST_F(CipherInteropTest, AesCiphertextsEqualOpensslEnc) {
  ZEPRA_SKIP_ON_WINDOWS(NEEDS_OPENSSL);
  const std::string key16 = "0123456789abcdef";
  const std::string key32 = "0123456789abcdef0123456789abcdef";
  const std::string iv = "fedcba9876543210";
  // The texts cover the padding: the empty one becomes a full block of padding, 8 bytes are filled
  // up to 16, and 16 bytes grow to 32.
  for (const std::string text : {"", "password", "0123456789abcdef", "한국어 텍스트"}) {
    SCOPED_TRACE(text);
    // The helpers encrypt the CP949 form of the text, so openssl must get the same bytes. The
    // Korean text has 13 bytes in CP949 but 19 in UTF-8, one block against two.
    const std::string bytes = platform::utf8_to_cp949(text);
    for (const std::string& key : {key16, key32}) {
      const std::string mode = key.size() == 16 ? "-aes-128" : "-aes-256";
      EXPECT_EQ(aes_cbc_encrypt(text, MaskedStr(key), iv),
                hex_encode(openssl(
                    {"enc", mode + "-cbc", "-K", hex_encode(key), "-iv", hex_encode(iv)}, bytes)));
      // The ECB helper takes its key as hex text, unlike the CBC helper, which takes the raw
      // characters.
      EXPECT_EQ(aes_ecb_encrypt(text, MaskedStr(hex_encode(key))),
                hex_encode(openssl({"enc", mode + "-ecb", "-K", hex_encode(key)}, bytes)));
    }
  }
  // Bytes that decrypt and unpad fine but are not CP949 fail on decoding.
  const std::string bad =
      hex_encode(openssl({"enc", "-aes-128-ecb", "-K", hex_encode(key16)}, "\xFF\xFF"));
  try {
    aes_ecb_decrypt(bad, MaskedStr(hex_encode(key16)));
    FAIL() << "expected a failure";
  } catch (const ValueError& e) {
    // The message gives the offset of the first bad byte, here 0 because FF starts no CP949
    // character.
    EXPECT_EQ(std::string(e.what()),
              "The plaintext: Bytes are not valid in code page 949 at byte 0");
  }
}

}  // namespace
}  // namespace zepra::common::crypto
