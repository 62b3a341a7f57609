/*
 * Checks the AES and RSA helpers by round trips, by the size of what they write and by the exact
 * text of their failures. The RSA tests share two generated key pairs, one of them behind a
 * passphrase, made once per suite and only read afterwards. Failure tests keep closures in a
 * table, and failure_of turns what each one throws into a string to compare. The last test runs
 * both kinds of helper from several threads at once.
 */
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "common/util/crypto/cipher.hpp"
#include "common/util/crypto/encoding.hpp"
#include "common/util/crypto/openssl_support.hpp"
#include "common/util/error.hpp"
#include "common/util/text.hpp"

namespace zepra::common::crypto {
namespace {

// The CBC helpers take a key as text, the ECB helpers as hex digits, so 16 characters here and 32
// in kEcbKey both come to 16 bytes.
const MaskedStr kCbcKey("0123456789abcdef");  // AES-128
const std::string kIv = "fedcba9876543210";
const MaskedStr kEcbKey("2b7e151628aed2a6abf7158809cf4f3c");  // AES-128, as hex
const std::string kSixKoreanSyllables = "가나다라마바";       // 12 bytes in CP949, 18 in UTF-8

// Runs `call` and returns the failure's "<kind>: <text>", or "" when it passed.
std::string failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return describe_error(e);
  }
  // An empty string matches no expected text in the tables, so a call that wrongly passes shows up
  // as a plain mismatch.
  return "";
}

TEST(AesTest, BlockCountsFollowPkcs7OnCp949Bytes) {
  struct Case {
    std::string data;
    std::size_t digits;
  };
  // PKCS#7 adds 1 to 16 bytes, a whole block when the data already fills one, and each byte
  // becomes two hex digits: 15 bytes pad to 16 and give 32 digits, 16 pad to 32 and give 64. The
  // 18 UTF-8 bytes of the Korean text would need two blocks, its 12 CP949 bytes need one.
  const Case cases[] = {
      {"", 32},
      {std::string(15, 'a'), 32},
      {std::string(16, 'a'), 64},
      {std::string(31, 'a'), 64},
      {std::string(32, 'a'), 96},
      {kSixKoreanSyllables, 32},  // the CP949 length counts, not the UTF-8 one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const std::string ecb = aes_ecb_encrypt(c.data, kEcbKey);
    const std::string cbc = aes_cbc_encrypt(c.data, kCbcKey, kIv);
    EXPECT_EQ(ecb.size(), c.digits);
    EXPECT_EQ(cbc.size(), c.digits);
    EXPECT_EQ(ecb, hex_encode(hex_decode(ecb)));  // lower case
    EXPECT_EQ(cbc, hex_encode(hex_decode(cbc)));
  }
}

TEST(AesTest, RoundTripsEveryKeySizeAndAcceptsUpperCaseHex) {
  const std::string texts[] = {"",
                               "password",
                               std::string(16, 'x'),
                               "한국어 텍스트 with ASCII",
                               std::string(1000, 'z'),
                               "똠방각하"};
  // Each pair holds a text key for CBC and a hex key for ECB, of 16, 24 and 32 bytes. The 48
  // letters A are hex digits and decode to 24 bytes of 0xAA, so upper case is tried on a key too.
  const std::pair<MaskedStr, MaskedStr> keys[] = {
      {MaskedStr("0123456789abcdef"), kEcbKey},
      {MaskedStr("0123456789abcdef01234567"), MaskedStr(std::string(48, 'A'))},
      {MaskedStr("0123456789abcdef0123456789abcdef"), MaskedStr(std::string(64, 'f'))},
  };
  for (const auto& [cbc_key, ecb_key] : keys) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(cbc_key.value() + " / " + text);
      const std::string cbc = aes_cbc_encrypt(text, cbc_key, kIv);
      EXPECT_EQ(aes_cbc_decrypt(cbc, cbc_key, kIv), text);
      EXPECT_EQ(aes_cbc_decrypt(to_upper_ascii(cbc), cbc_key, kIv), text);
      const std::string ecb = aes_ecb_encrypt(text, ecb_key);
      EXPECT_EQ(aes_ecb_decrypt(ecb, ecb_key), text);
      EXPECT_EQ(aes_ecb_decrypt(to_upper_ascii(ecb), ecb_key), text);
    }
  }
}

TEST(AesTest, EcbIsDeterministicAndCbcDependsOnTheVector) {
  EXPECT_EQ(aes_ecb_encrypt("password", kEcbKey), aes_ecb_encrypt("password", kEcbKey));
  EXPECT_NE(aes_cbc_encrypt("password", kCbcKey, kIv),
            aes_cbc_encrypt("password", kCbcKey, "0000000000000000"));
  // Two equal plaintext blocks: ECB repeats the ciphertext block, CBC does not.
  const std::string ecb = aes_ecb_encrypt(std::string(32, 'a'), kEcbKey);
  EXPECT_EQ(ecb.substr(0, 32), ecb.substr(32, 32));
  const std::string cbc = aes_cbc_encrypt(std::string(32, 'a'), kCbcKey, kIv);
  EXPECT_NE(cbc.substr(0, 32), cbc.substr(32, 32));
}

TEST(AesTest, EveryBadInputFails) {
  // ECB blocks do not depend on each other, so cutting off the padding block leaves a ciphertext
  // that decrypts to bytes chosen here. The last one is then read as the pad length: 'f' is 102,
  // above 16.
  const std::string two_blocks = aes_ecb_encrypt(std::string(16, 'f'), kEcbKey);
  const std::string cut_padding = two_blocks.substr(0, 32);  // plaintext ends in 'f'
  // Fifteen letters and a zero byte fill the block, so after the cut the pad length reads 0, which
  // PKCS#7 does not have.
  const std::string zero_pad = aes_ecb_encrypt(std::string(15, 'a') + '\0', kEcbKey).substr(0, 32);
  // The last byte claims two pad bytes of value 2, but the one before it is 1; a check of the
  // final byte alone would pass.
  const std::string mixed_pad =
      aes_ecb_encrypt(std::string(14, 'a') + "\x01\x02", kEcbKey).substr(0, 32);
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string error;
  };
  // Hex keys are measured after decoding, so 30 digits are reported as 15 bytes. Positions count
  // from 0 in bytes: six ASCII bytes come before the emoji in the data. Four emoji make 16 UTF-8
  // bytes, so that key and that vector fail on the CP949 conversion and not on their size.
  const Case cases[] = {
      {"CBC key 15 bytes", [] { aes_cbc_encrypt("x", MaskedStr(std::string(15, 'k')), kIv); },
       "ValueError: Invalid AES key size: 15 bytes (16, 24 or 32 expected)"},
      {"CBC decrypt key 17 bytes",
       [] { aes_cbc_decrypt(std::string(32, '0'), MaskedStr(std::string(17, 'k')), kIv); },
       "ValueError: Invalid AES key size: 17 bytes (16, 24 or 32 expected)"},
      {"CBC vector 15 bytes", [] { aes_cbc_encrypt("x", kCbcKey, std::string(15, 'v')); },
       "ValueError: Invalid AES-CBC initialisation vector size: 15 bytes (16 expected)"},
      {"CBC decrypt vector in UTF-8 bytes",
       [] { aes_cbc_decrypt(std::string(32, '0'), kCbcKey, "가나다라마바"); },
       "ValueError: Invalid AES-CBC initialisation vector size: 18 bytes (16 expected)"},
      {"ECB key of 15 bytes", [] { aes_ecb_encrypt("x", MaskedStr(std::string(30, '0'))); },
       "ValueError: Invalid AES key size: 15 bytes (16, 24 or 32 expected)"},
      {"ECB key odd hex", [] { aes_ecb_encrypt("x", MaskedStr(std::string(31, '0'))); },
       "ValueError: Invalid hex: the length 31 is odd"},
      {"ECB key not hex",
       [] { aes_ecb_decrypt(std::string(32, '0'), MaskedStr(std::string(32, 'g'))); },
       "ValueError: Invalid hex: not a hex digit at position 0"},
      {"data odd hex", [] { aes_ecb_decrypt(std::string(33, '0'), kEcbKey); },
       "ValueError: Invalid hex: the length 33 is odd"},
      {"data not hex", [] { aes_cbc_decrypt(std::string(31, '0') + "x", kCbcKey, kIv); },
       "ValueError: Invalid hex: not a hex digit at position 31"},
      {"ciphertext empty", [] { aes_ecb_decrypt("", kEcbKey); },
       "ValueError: Invalid AES ciphertext length: 0 bytes (a non-zero multiple of 16 expected)"},
      {"ciphertext 15 bytes", [] { aes_cbc_decrypt(std::string(30, '0'), kCbcKey, kIv); },
       "ValueError: Invalid AES ciphertext length: 15 bytes (a non-zero multiple of 16 expected)"},
      {"pad byte above 16", [&] { aes_ecb_decrypt(cut_padding, kEcbKey); },
       "ValueError: Invalid PKCS#7 padding"},
      {"pad byte 0", [&] { aes_ecb_decrypt(zero_pad, kEcbKey); },
       "ValueError: Invalid PKCS#7 padding"},
      {"pad bytes differ", [&] { aes_ecb_decrypt(mixed_pad, kEcbKey); },
       "ValueError: Invalid PKCS#7 padding"},
      {"data without CP949 code", [] { aes_ecb_encrypt("emoji 😀", kEcbKey); },
       "ValueError: The data: Text cannot be encoded in code page 949 at byte 6"},
      {"CBC key without CP949 code", [] { aes_cbc_encrypt("x", MaskedStr("😀😀😀😀"), kIv); },
       "ValueError: The key: Text cannot be encoded in code page 949 at byte 0"},
      {"CBC vector without CP949 code", [] { aes_cbc_encrypt("x", kCbcKey, "😀😀😀😀"); },
       "ValueError: The initialisation vector: Text cannot be encoded in code page 949 at byte 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of(c.call), c.error);
  }
}

// One key pair for the whole suite: generating one is the costly step.
class RsaTest : public testing::Test {
 protected:
  // Runs once before the first test of a suite. CipherThreadedTest inherits it, so that suite
  // generates two pairs of its own.
  static void SetUpTestSuite() {
    plain_ = new RsaKeyPair(rsa_2048_generate_key_pair());
    protected_ = new RsaKeyPair(rsa_2048_generate_key_pair(MaskedStr("pass phrase")));
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete protected_;
  }
  static inline RsaKeyPair* plain_ = nullptr;
  static inline RsaKeyPair* protected_ = nullptr;
};

TEST_F(RsaTest, KeysHaveTheirDerSizesOnOneLine) {
  // Base64 turns 3 bytes into 4 characters: 294 bytes are 98 groups, hence 392 characters and no
  // padding.
  EXPECT_EQ(plain_->public_key.size(), 392u);
  EXPECT_EQ(base64_decode(plain_->public_key).size(), 294u);
  EXPECT_EQ(protected_->public_key.size(), 392u);
  for (const RsaKeyPair* pair : {plain_, protected_}) {
    EXPECT_EQ(pair->private_key.value().find_first_of("\r\n "), std::string::npos);
    EXPECT_NO_THROW(base64_decode(pair->private_key.value()));
    EXPECT_EQ(pair->private_key.to_string(), "********");
  }
  EXPECT_NE(plain_->public_key, protected_->public_key);  // nothing cached
}

TEST_F(RsaTest, EncryptsFreshlyAndDecryptsBack) {
  // 245 bytes is the limit: a 2048-bit block has 256, and PKCS#1 v1.5 padding takes at least 11.
  // The empty message must come back empty, not as a failure.
  const std::string messages[] = {"", "K", "0123456789abcdef0123456789abcdef", "한국어 키",
                                  std::string(245, 'm')};
  for (const std::string& message : messages) {
    SCOPED_TRACE(message);
    const std::string first = rsa_2048_encrypt(message, plain_->public_key);
    const std::string second = rsa_2048_encrypt(message, plain_->public_key);
    // 256 bytes need 86 groups of 4 Base64 characters, so the size is 344 whatever the message
    // length.
    EXPECT_EQ(first.size(), 344u);
    // The padding holds random bytes, so one message gives a new ciphertext on each call.
    EXPECT_NE(first, second);
    EXPECT_EQ(rsa_2048_decrypt(first, plain_->private_key).value(), message);
    EXPECT_EQ(rsa_2048_decrypt(second, plain_->private_key).value(), message);
  }
  const std::string sealed = rsa_2048_encrypt("secret", protected_->public_key);
  EXPECT_EQ(rsa_2048_decrypt(sealed, protected_->private_key, MaskedStr("pass phrase")).value(),
            "secret");
}

TEST_F(RsaTest, BadKeysAndMessagesFailWithTheirReason) {
  const std::string sealed = rsa_2048_encrypt("x", plain_->public_key);
  // A complete key followed by one zero byte: a reader that stops at the end of the DER structure
  // would accept it, so the helper has to notice the unused input.
  const std::string trailing = base64_decode(plain_->public_key) + std::string(1, '\0');
  detail::PkeyPtr small_key(EVP_RSA_gen(1024));
  detail::PkeyPtr ec_key(EVP_EC_gen("P-256"));
  const auto spki = [](EVP_PKEY* key) {
    // Given a null pointer, i2d_PUBKEY allocates the buffer and returns its length. The caller
    // owns that buffer, so it is copied into a string before OPENSSL_free.
    unsigned char* der = nullptr;
    const int size = i2d_PUBKEY(key, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    return base64_encode(out);
  };
  const std::string small_public = spki(small_key.get());
  const std::string ec_public = spki(ec_key.get());
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string error;
  };
  // Key failures follow the layers Base64, DER, then type and size; a private key adds the
  // passphrase. Each bad key passes the layers before the one it breaks: "garbage" is encoded
  // first so that Base64 decoding succeeds. A missing, a wrong and a needless passphrase have
  // separate texts.
  const Case cases[] = {
      {"message of 246 bytes", [] { rsa_2048_encrypt(std::string(246, 'm'), plain_->public_key); },
       "ValueError: The RSA message is 246 bytes long; at most 245 fit"},
      {"message not UTF-8", [] { rsa_2048_encrypt("\xFF", plain_->public_key); },
       "ValueError: The RSA message is not valid UTF-8"},
      {"public key not Base64", [] { rsa_2048_encrypt("x", "not base64!"); },
       "ValueError: The public key is not valid Base64"},
      {"public key not DER", [] { rsa_2048_encrypt("x", base64_encode("garbage")); },
       "ValueError: The public key cannot be read"},
      {"public key with trailing bytes", [&] { rsa_2048_encrypt("x", base64_encode(trailing)); },
       "ValueError: The public key cannot be read"},
      {"public key of 1024 bits", [&] { rsa_2048_encrypt("x", small_public); },
       "ValueError: The public key is not a 2048-bit RSA key"},
      {"public key not RSA", [&] { rsa_2048_encrypt("x", ec_public); },
       "ValueError: The public key is not a 2048-bit RSA key"},
      {"public key as private key",
       [&] { rsa_2048_decrypt(sealed, MaskedStr(plain_->public_key)); },
       "ValueError: The private key cannot be read"},
      {"private key with trailing bytes",
       [&] {
         rsa_2048_decrypt(
             sealed,
             MaskedStr(base64_encode(base64_decode(plain_->private_key.value()) + "\x05\x00")));
       },
       "ValueError: The private key cannot be read"},
      {"private key not Base64", [&] { rsa_2048_decrypt(sealed, MaskedStr("@@@@")); },
       "ValueError: The private key is not valid Base64"},
      {"passphrase missing", [&] { rsa_2048_decrypt(sealed, protected_->private_key); },
       "ValueError: The private key is protected by a passphrase"},
      {"passphrase wrong",
       [&] { rsa_2048_decrypt(sealed, protected_->private_key, MaskedStr("pass phrasE")); },
       "ValueError: The passphrase does not open the private key"},
      {"passphrase for an unprotected key",
       [&] { rsa_2048_decrypt(sealed, plain_->private_key, MaskedStr("pass phrase")); },
       "ValueError: A passphrase was given, but the private key is not protected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of(c.call), c.error);
    // OpenSSL queues errors per thread until they are taken out, so a leftover could be blamed on
    // a later, unrelated call. Peeking does not remove it, so one leak can make the following
    // cases fail too.
    EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL's error queue is left behind";
  }
}

TEST_F(RsaTest, EveryCiphertextFailureGivesTheSameError) {
  const std::string sealed = base64_decode(rsa_2048_encrypt("message", plain_->public_key));
  std::string flipped = sealed;
  flipped[200] = static_cast<char>(flipped[200] ^ 0x01);
  const std::string foreign = rsa_2048_encrypt("message", protected_->public_key);
  // The entries break at different stages, such as decoding, length, range and padding, but share
  // one text, so the error does not tell the caller which stage it was. The foreign block is well
  // formed and has the right length; it just belongs to the other key.
  const std::pair<std::string, std::string> cases[] = {
      {"not Base64", "%%%%"},
      {"empty", ""},
      {"255 bytes", base64_encode(sealed.substr(1))},
      {"257 bytes", base64_encode(sealed + "x")},
      {"a flipped bit", base64_encode(flipped)},
      {"zero block", base64_encode(std::string(256, '\0'))},
      {"all ones, above the modulus", base64_encode(std::string(256, '\xFF'))},
      {"under another key", foreign},
  };
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(failure_of([&] { rsa_2048_decrypt(data, plain_->private_key); }),
              "ValueError: " + std::string(kRsaDecryptionFailed));
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

// The helpers share no state: many threads may run them at once on one key.
class CipherThreadedTest : public RsaTest {};

TEST_F(CipherThreadedTest, CallsOnOneKeyPairStayCorrect) {
  std::vector<std::thread> threads;
  // One slot per thread, sized before the first thread starts: no two threads write the same
  // element and the vector does not move, so no lock is needed.
  std::vector<int> failures(6, 0);
  for (std::size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 5; ++i) {
        const std::string message = "thread " + std::to_string(t) + " round " + std::to_string(i);
        const std::string sealed = rsa_2048_encrypt(message, plain_->public_key);
        if (rsa_2048_decrypt(sealed, plain_->private_key).value() != message) ++failures[t];
        const std::string aes = aes_cbc_encrypt(message, kCbcKey, kIv);
        if (aes_cbc_decrypt(aes, kCbcKey, kIv) != message) ++failures[t];
        // A failure in each round checks that errors in one thread do not disturb the others. The
        // 344 letters A decode to 258 zero bytes, two more than a block.
        if (failure_of([] { rsa_2048_decrypt(std::string(344, 'A'), plain_->private_key); }) !=
            "ValueError: " + std::string(kRsaDecryptionFailed)) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(failures.size(), 0));
}

}  // namespace
}  // namespace zepra::common::crypto
