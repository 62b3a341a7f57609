/*
 * Encrypts and decrypts text with AES in CBC and ECB mode through OpenSSL's EVP interface. The
 * four public functions differ in how they turn the key and vector into bytes, then share one
 * encrypting and one decrypting path. Encryption goes from UTF-8 to CP949, adds PKCS#7 padding,
 * runs the cipher and writes hex; decryption undoes these steps in reverse order. Nothing is kept
 * between calls, and key bytes and padded plaintext are held in `SecureBytes`.
 */
#include <openssl/evp.h>

#include "common/util/crypto/cipher.hpp"
#include "common/util/crypto/encoding.hpp"
#include "common/util/crypto/openssl_support.hpp"
#include "common/util/error.hpp"
#include "platform/codepage.hpp"

namespace zepra::common::crypto {
namespace {

using detail::SecureBytes;

// The AES block size in bytes, which is also the CBC vector's length and the largest padding
// value.
constexpr std::size_t kBlock = 16;

enum class Mode { kCbc, kEcb };

// `what` names the offending input in the error, since the data, the key and the vector all pass
// through here.
std::string to_cp949(std::string_view text, std::string_view what) {
  try {
    return platform::utf8_to_cp949(text);
  } catch (const platform::CodePageError& e) {
    throw ValueError(std::string(what) + ": " + e.what());
  }
}

std::string from_cp949(std::string_view bytes) {
  try {
    return platform::cp949_to_utf8(bytes);
  } catch (const platform::CodePageError& e) {
    throw ValueError(std::string("The plaintext: ") + e.what());
  }
}

// The key length alone picks the AES variant, so this doubles as the key check: any other length
// throws.
const EVP_CIPHER* cipher_for(Mode mode, std::size_t key_size) {
  switch (key_size) {
    case 16:
      return mode == Mode::kCbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    case 24:
      return mode == Mode::kCbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
    case 32:
      return mode == Mode::kCbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
    default:
      throw ValueError("Invalid AES key size: " + std::to_string(key_size) +
                       " bytes (16, 24 or 32 expected)");
  }
}

void check_iv(Mode mode, const std::string& iv) {
  if (mode == Mode::kCbc && iv.size() != kBlock) {
    throw ValueError("Invalid AES-CBC initialisation vector size: " + std::to_string(iv.size()) +
                     " bytes (16 expected)");
  }
}

// Runs the raw block cipher over whole blocks; padding is ours, so OpenSSL's
// own is switched off and both directions see exactly the bytes we give.
std::string run_cipher(Mode mode, bool encrypt, const SecureBytes& key, const std::string& iv,
                       std::string_view input) {
  const EVP_CIPHER* cipher = cipher_for(mode, key.size());
  check_iv(mode, iv);
  detail::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) detail::throw_openssl_failure("Cannot create a cipher context");
  // ECB has no vector, so OpenSSL gets null and `iv` is ignored in that mode.
  const auto* iv_bytes =
      mode == Mode::kCbc ? reinterpret_cast<const unsigned char*>(iv.data()) : nullptr;
  // With OpenSSL's padding left on, encryption would add a second padding and decryption would
  // strip it before the check in `decrypt` could see it.
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv_bytes, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    detail::throw_openssl_failure("Cannot set up AES");
  }
  // One spare block, since OpenSSL may in general write up to a block more than it is given. The
  // real length is set after the final call.
  std::string out(input.size() + kBlock, '\0');
  int written = 0;
  int final_written = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                       reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + written,
                         &final_written) != 1) {
    detail::throw_openssl_failure("AES failed");
  }
  out.resize(static_cast<std::size_t>(written + final_written));
  return out;
}

std::string encrypt(Mode mode, std::string_view data, const SecureBytes& key,
                    const std::string& iv) {
  // Key and vector are checked before the data is touched, so that a bad key
  // is reported as such whatever the data holds.
  cipher_for(mode, key.size());
  check_iv(mode, iv);
  SecureBytes plain(to_cp949(data, "The data"));
  // Padding is always added, so that decryption can rely on it: 5 bytes get 11 bytes of value 11,
  // and a full 16 bytes get another 16 of value 16.
  const std::size_t pad = kBlock - plain.size() % kBlock;
  plain.str().append(pad, static_cast<char>(pad));
  return hex_encode(run_cipher(mode, true, key, iv, plain.str()));
}

std::string decrypt(Mode mode, std::string_view data, const SecureBytes& key,
                    const std::string& iv) {
  // Called only for its exception on a bad key length; `run_cipher` looks the cipher up again.
  cipher_for(mode, key.size());
  check_iv(mode, iv);
  const std::string cipher_bytes = hex_decode(data);
  // Padded text fills at least one block, so an empty input cannot be a ciphertext. This check
  // also guarantees that `plain` below has a last byte to read.
  if (cipher_bytes.empty() || cipher_bytes.size() % kBlock != 0) {
    throw ValueError("Invalid AES ciphertext length: " + std::to_string(cipher_bytes.size()) +
                     " bytes (a non-zero multiple of 16 expected)");
  }
  SecureBytes plain(run_cipher(mode, false, key, iv, cipher_bytes));
  const auto pad = static_cast<unsigned char>(plain.str().back());
  // The range is checked first, so the loop stays within the last block. A last byte of 3, for
  // instance, requires the last three bytes to be 3; a value of 0 or above 16 is rejected
  // outright.
  bool valid = pad >= 1 && pad <= kBlock;
  for (std::size_t i = 0; valid && i < pad; ++i) {
    valid = static_cast<unsigned char>(plain.str()[plain.size() - 1 - i]) == pad;
  }
  if (!valid) throw ValueError("Invalid PKCS#7 padding");
  return from_cp949(std::string_view(plain.str()).substr(0, plain.size() - pad));
}

}  // namespace

std::string aes_cbc_encrypt(std::string_view data, const MaskedStr& key, std::string_view iv) {
  // The length rule applies to the encoded bytes, not the characters: a Hangul syllable takes two
  // bytes in CP949, so eight of them make a 16-byte key.
  const SecureBytes key_bytes(to_cp949(key.value(), "The key"));
  return encrypt(Mode::kCbc, data, key_bytes, to_cp949(iv, "The initialisation vector"));
}

std::string aes_cbc_decrypt(std::string_view data, const MaskedStr& key, std::string_view iv) {
  const SecureBytes key_bytes(key.value());
  return decrypt(Mode::kCbc, data, key_bytes, std::string(iv));
}

std::string aes_ecb_encrypt(std::string_view data, const MaskedStr& key) {
  // The key length counts after decoding: 64 hex digits give 32 bytes and so select AES-256.
  const SecureBytes key_bytes(hex_decode(key.value()));
  return encrypt(Mode::kEcb, data, key_bytes, {});
}

std::string aes_ecb_decrypt(std::string_view data, const MaskedStr& key) {
  const SecureBytes key_bytes(hex_decode(key.value()));
  return decrypt(Mode::kEcb, data, key_bytes, {});
}

}  // namespace zepra::common::crypto
