#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/data/masked_str.hpp"

namespace zepra::common::crypto {

// Text-in, text-out AES and RSA helpers. They keep no state and may run on any
// thread at once. None catches anything: every bad input fails the call with
// ValueError (a text CP949 cannot encode, bad hex or Base64, a wrong key or
// vector length, padding that does not verify, an unreadable key, a wrong or
// missing passphrase, an RSA message over 245 bytes); a failure of OpenSSL
// itself fails with RuntimeError.
//
// AES keys come to 16, 24 or 32 bytes (AES-128/192/256 by length); the CBC
// vector comes to 16 bytes. Plaintexts are padded with PKCS#7, and the padding
// is verified on decryption. Hex is written in lower case and read in either.

// AES-CBC. `data`, `key` and `iv` are encoded in CP949. Returns hex.
std::string aes_cbc_encrypt(std::string_view data, const MaskedStr& key, std::string_view iv);

// AES-CBC. `data` is hex; `key` and `iv` are taken as their UTF-8 bytes. The
// plaintext is decoded from CP949.
std::string aes_cbc_decrypt(std::string_view data, const MaskedStr& key, std::string_view iv);

// AES-ECB. `data` is encoded in CP949; `key` holds the key bytes as hex (32
// digits make an AES-128 key). Returns hex; equal inputs give equal outputs.
std::string aes_ecb_encrypt(std::string_view data, const MaskedStr& key);

// AES-ECB. `data` and `key` are hex. The plaintext is decoded from CP949.
std::string aes_ecb_decrypt(std::string_view data, const MaskedStr& key);

// A fresh RSA key pair, both halves Base64 on one line.
struct RsaKeyPair {
  // DER SubjectPublicKeyInfo (392 Base64 characters for a 2048-bit key).
  std::string public_key;
  // DER PKCS#8: a PrivateKeyInfo, or with a passphrase an EncryptedPrivateKeyInfo.
  MaskedStr private_key;
};

// Generates a new 2048-bit RSA key with public exponent 65537 from the secure
// random source; nothing is cached. With `passphrase` the private key is
// protected by PBES2: PBKDF2-HMAC-SHA512 (`kPbkdf2Iterations`, a random
// `kPbkdf2SaltBytes`-byte salt) and AES-256-CBC.
RsaKeyPair rsa_2048_generate_key_pair(const std::optional<MaskedStr>& passphrase = std::nullopt);

// PBKDF2 parameters of passphrase-protected private keys.
inline constexpr int kPbkdf2Iterations = 210'000;
inline constexpr int kPbkdf2SaltBytes = 16;

// RSAES-PKCS1-v1_5 with fresh random padding. `data` is UTF-8 text (at most
// 245 bytes; bytes that are not UTF-8 fail); `public_key` is a Base64 DER SubjectPublicKeyInfo of a
// 2048-bit RSA key. Returns the 256-byte ciphertext as Base64 (344 characters).
std::string rsa_2048_encrypt(std::string_view data, std::string_view public_key);

// The one error text of a ciphertext that does not decrypt.
inline constexpr std::string_view kRsaDecryptionFailed = "RSA decryption failed";

// RSAES-PKCS1-v1_5. `private_key` is a Base64 DER PKCS#8 key of 2048 bits,
// protected by `passphrase` when one is given. A key that cannot be read, a
// wrong passphrase, a passphrase missing for a protected key or given for an
// unprotected one fail with ValueError naming that. Every failure that depends
// on `data` (not Base64, wrong length, a block that is not well-formed
// PKCS#1 v1.5, a message that is not UTF-8) fails with one and the same
// ValueError, `kRsaDecryptionFailed`, so that answers do not tell the causes
// apart. Returns the message decoded from UTF-8.
MaskedStr rsa_2048_decrypt(std::string_view data, const MaskedStr& private_key,
                           const std::optional<MaskedStr>& passphrase = std::nullopt);

}  // namespace zepra::common::crypto
