/*
 * Generates 2048-bit RSA key pairs and encrypts and decrypts short texts with them, passing keys
 * and ciphertexts as Base64 of DER structures. Generation writes the structures that the two key
 * readers later parse, and the readers hand on a key only after checking its type and size.
 * Private key bytes and decrypted text pass through buffers that are wiped when they go away. Bad
 * keys are reported by cause, while decryption settles everything about the key first, so that
 * what fails afterwards can share one error.
 */
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "common/util/crypto/cipher.hpp"
#include "common/util/crypto/encoding.hpp"
#include "common/util/crypto/openssl_support.hpp"
#include "common/util/error.hpp"
#include "common/util/text.hpp"

namespace zepra::common::crypto {
namespace {

using detail::PkeyPtr;
using detail::SecureBytes;

constexpr int kBits = 2048;
constexpr std::size_t kModulusBytes = kBits / 8;
// PKCS#1 v1.5 padding takes at least 11 bytes: two leading bytes, eight or more random non-zero
// ones and a zero before the message. That leaves 256 - 11 = 245.
constexpr std::size_t kMaxMessage = kModulusBytes - 11;

const unsigned char* bytes_of(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// DER of `object` through one of OpenSSL's i2d functions.
template <typename T, typename I2d>
SecureBytes to_der(T* object, I2d i2d, std::string_view what) {
  const std::string failure = "Cannot encode the " + std::string(what);
  // With a null target the i2d function only reports the length, which sizes the buffer for the
  // second call.
  const int size = i2d(object, nullptr);
  if (size <= 0) detail::throw_openssl_failure(failure);
  SecureBytes out(std::string(static_cast<std::size_t>(size), '\0'));
  // The i2d function moves the pointer it is given past the written bytes, so it gets a copy and
  // `out` keeps its start.
  auto* p = reinterpret_cast<unsigned char*>(out.str().data());
  if (i2d(object, &p) != size) detail::throw_openssl_failure(failure);
  return out;
}

void require_rsa_2048(const EVP_PKEY* key, std::string_view what) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key) != kBits) {
    detail::throw_invalid_input("The " + std::string(what) + " is not a 2048-bit RSA key");
  }
}

std::string decode_key_base64(std::string_view text, std::string_view what) {
  try {
    return base64_decode(text);
  } catch (const ValueError&) {
    // The decoder's own text speaks of positions and lengths; this one tells the caller which key
    // was bad.
    throw ValueError("The " + std::string(what) + " is not valid Base64");
  }
}

// Protects `info` with PBES2 (PBKDF2-HMAC-SHA512, AES-256-CBC) under
// `passphrase`, with a fresh random salt and vector.
SecureBytes encrypt_private_key(PKCS8_PRIV_KEY_INFO* info, const MaskedStr& passphrase) {
  unsigned char salt[kPbkdf2SaltBytes];
  if (RAND_bytes(salt, sizeof salt) != 1) {
    detail::throw_openssl_failure("Cannot draw a salt");
  }
  // A null vector makes OpenSSL draw a random one.
  detail::X509AlgorPtr algorithm(PKCS5_pbe2_set_iv_ex(EVP_aes_256_cbc(), kPbkdf2Iterations, salt,
                                                      sizeof salt, nullptr, NID_hmacWithSHA512,
                                                      nullptr));
  if (!algorithm) detail::throw_openssl_failure("Cannot set up PBES2");
  const std::string& pass = passphrase.value();
  // On success the result takes over `algorithm` without copying it. Releasing it before the null
  // check would leak it on failure; not releasing it at all would free it twice.
  X509_SIG* raw = PKCS8_set0_pbe_ex(pass.data(), static_cast<int>(pass.size()), info,
                                    algorithm.get(), nullptr, nullptr);
  if (!raw) detail::throw_openssl_failure("Cannot encrypt the private key");
  algorithm.release();  // owned by the X509_SIG now
  detail::X509SigPtr sig(raw);
  return to_der(sig.get(), i2d_X509_SIG, "encrypted private key");
}

PkeyPtr read_public_key(std::string_view text) {
  const std::string der = decode_key_base64(text, "public key");
  const unsigned char* p = bytes_of(der);
  // The parser moves `p` to the end of what it read, which the check below compares with the end
  // of the buffer.
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  // Trailing bytes after the structure make the key unreadable too.
  if (!key || p != bytes_of(der) + der.size()) {
    detail::throw_invalid_input("The public key cannot be read");
  }
  require_rsa_2048(key.get(), "public key");
  return key;
}

PkeyPtr read_private_key(const MaskedStr& text, const std::optional<MaskedStr>& passphrase) {
  const SecureBytes der(decode_key_base64(text.value(), "private key"));
  const auto der_end = der.data() + der.size();

  // A protected key is an EncryptedPrivateKeyInfo (X509_SIG in OpenSSL).
  const unsigned char* p = der.data();
  // Trying the protected form first is unambiguous: it starts with an algorithm sequence, whereas
  // a plain PKCS#8 key starts with a version integer.
  detail::X509SigPtr sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size())));
  const bool is_protected = sig && p == der_end;
  // For a plain key the failed attempt is expected; its reasons must not stay in the queue and
  // turn up in a later error text.
  ERR_clear_error();

  detail::Pkcs8Ptr info;
  if (is_protected) {
    if (!passphrase) detail::throw_invalid_input("The private key is protected by a passphrase");
    const std::string& pass = passphrase->value();
    info.reset(
        PKCS8_decrypt_ex(sig.get(), pass.data(), static_cast<int>(pass.size()), nullptr, nullptr));
    if (!info) detail::throw_invalid_input("The passphrase does not open the private key");
  } else {
    // The attempt above may have moved `p`, so parsing starts again at the first byte.
    p = der.data();
    info.reset(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
    if (!info || p != der_end) detail::throw_invalid_input("The private key cannot be read");
    // A needless passphrase is refused rather than ignored, so the caller learns that the stored
    // key is not protected.
    if (passphrase) {
      detail::throw_invalid_input("A passphrase was given, but the private key is not protected");
    }
  }
  PkeyPtr key(EVP_PKCS82PKEY_ex(info.get(), nullptr, nullptr));
  if (!key) detail::throw_invalid_input("The private key cannot be read");
  // The size check also matters to decryption, whose buffer and ciphertext length are fixed at 256
  // bytes.
  require_rsa_2048(key.get(), "private key");
  return key;
}

[[noreturn]] void throw_decryption_failed() {
  detail::throw_invalid_input(std::string(kRsaDecryptionFailed));
}

}  // namespace

RsaKeyPair rsa_2048_generate_key_pair(const std::optional<MaskedStr>& passphrase) {
  detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kBits) != 1) {
    detail::throw_openssl_failure("Cannot set up RSA key generation");
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) != 1) {
    detail::throw_openssl_failure("Cannot generate an RSA key");
  }
  // Takes ownership at once, so the key is freed on every later exit, including a throw.
  const PkeyPtr key(raw);

  const SecureBytes public_der = to_der(key.get(), i2d_PUBKEY, "public key");
  detail::Pkcs8Ptr info(EVP_PKEY2PKCS8(key.get()));
  if (!info) detail::throw_openssl_failure("Cannot build the private key");
  const SecureBytes private_der = passphrase
                                      ? encrypt_private_key(info.get(), *passphrase)
                                      : to_der(info.get(), i2d_PKCS8_PRIV_KEY_INFO, "private key");
  // The Base64 text reveals as much as the DER does, so it too is kept in a wiped buffer.
  SecureBytes private_text(base64_encode(private_der.str()));
  return RsaKeyPair{base64_encode(public_der.str()), MaskedStr(private_text.str())};
}

std::string rsa_2048_encrypt(std::string_view data, std::string_view public_key) {
  if (!is_valid_utf8(data)) throw ValueError("The RSA message is not valid UTF-8");
  // The limit counts bytes, not characters: 81 Hangul syllables of three UTF-8 bytes each make 243
  // and fit, 82 make 246 and do not. The message spells out 245, so it has to change along with
  // `kMaxMessage`.
  if (data.size() > kMaxMessage) {
    throw ValueError("The RSA message is " + std::to_string(data.size()) +
                     " bytes long; at most 245 fit");
  }
  const PkeyPtr key = read_public_key(public_key);
  detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    detail::throw_openssl_failure("Cannot set up RSA encryption");
  }
  std::string out(kModulusBytes, '\0');
  // Goes in as the room in `out` and comes back as the number of bytes written.
  std::size_t size = out.size();
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    detail::throw_openssl_failure("RSA encryption failed");
  }
  out.resize(size);
  return base64_encode(out);
}

MaskedStr rsa_2048_decrypt(std::string_view data, const MaskedStr& private_key,
                           const std::optional<MaskedStr>& passphrase) {
  // The key is read before `data` is looked at, so a key error says nothing about the ciphertext.
  const PkeyPtr key = read_private_key(private_key, passphrase);
  detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    detail::throw_openssl_failure("Cannot set up RSA decryption");
  }
  // OpenSSL 3.2 and later answer a malformed block with a random message
  // ("implicit rejection") instead of an error; we must report it, so it is
  // switched off. OpenSSL 3.0 does not know the parameter and ignores it; its
  // padding check already fails in constant time with one reason.
  unsigned int implicit_rejection = 0;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_uint("implicit-rejection", &implicit_rejection),
                         OSSL_PARAM_construct_end()};
  if (EVP_PKEY_CTX_set_params(ctx.get(), params) != 1) {
    detail::throw_openssl_failure("Cannot set up RSA decryption");
  }

  // From here on every failure depends on `data` alone and gives the same
  // error, with OpenSSL's reasons dropped, so that callers cannot tell a bad
  // length from a bad block or a message that is not UTF-8.
  std::string cipher_bytes;
  try {
    cipher_bytes = base64_decode(data);
  } catch (const ValueError&) {
    throw_decryption_failed();
  }
  // An RSA ciphertext is exactly as long as the modulus, 256 bytes, even for an empty message.
  if (cipher_bytes.size() != kModulusBytes) throw_decryption_failed();
  // The message length is known only after decryption, so the buffer has the full modulus size and
  // is cut to `size` afterwards.
  SecureBytes plain(std::string(kModulusBytes, '\0'));
  std::size_t size = plain.size();
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(plain.str().data()), &size,
                       bytes_of(cipher_bytes), cipher_bytes.size()) != 1) {
    throw_decryption_failed();
  }
  plain.str().resize(size);
  // Encryption accepts only UTF-8, so other bytes did not come from `rsa_2048_encrypt`; they get
  // the common error too.
  if (!is_valid_utf8(plain.str())) throw_decryption_failed();
  return MaskedStr(plain.str());
}

}  // namespace zepra::common::crypto
