/*
 * Computes hex digests with OpenSSL in three shapes: a running digest, one or two digests of a
 * whole buffer, and a digest that several threads feed in turn. The last two are built on the
 * first. A Digest takes no bytes after finish_hex and does no locking, so the threaded form guards
 * its own with a mutex.
 */
#include "uploader/util/storage/content_digest.hpp"

#include <algorithm>
#include <array>

#include <openssl/evp.h>

#include "common/util/crypto/encoding.hpp"
#include "uploader/util/storage/s3_client.hpp"

namespace zepra::uploader::storage {

namespace {

// Small enough to stay in the first-level caches while every digest takes it.
constexpr std::size_t SLICE = 64 * 1024;

}  // namespace

Digest::Digest(Kind kind) : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(context_.get(), kind == Kind::MD5 ? EVP_md5() : EVP_sha256(),
                                     nullptr) != 1) {
    throw StorageError("digest computation failed");
  }
}

void Digest::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) {
    throw StorageError("digest computation failed");
  }
}

std::string Digest::finish_hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_.get(), out.data(), &length) != 1) {
    throw StorageError("digest computation failed");
  }
  return common::crypto::hex_encode(
      std::string_view(reinterpret_cast<const char*>(out.data()), length));
}

BytesDigests digest_bytes(std::string_view bytes, bool with_md5) {
  Digest sha256(Digest::Kind::SHA256);
  if (!with_md5) {
    sha256.update(bytes);
    return {{}, sha256.finish_hex()};
  }
  Digest md5(Digest::Kind::MD5);
  // With 150,000 bytes the slices are 65,536, 65,536 and 18,928 bytes; an empty buffer skips the
  // loop and gets the digests of no bytes.
  for (std::size_t at = 0; at < bytes.size(); at += SLICE) {
    const std::string_view slice = bytes.substr(at, std::min(SLICE, bytes.size() - at));
    md5.update(slice);
    sha256.update(slice);
  }
  return {md5.finish_hex(), sha256.finish_hex()};
}

OrderedDigest::OrderedDigest() : digest_(Digest::Kind::SHA256) {}

bool OrderedDigest::feed(std::size_t index, std::string_view bytes, const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  // The predicate decides the result, so a part whose turn has come is fed even after a stop
  // request. Each index is for one call: a repeated one would wait until a stop.
  if (!turn_.wait(lock, stop, [&] { return next_ == index; })) return false;
  digest_.update(bytes);
  ++next_;
  // Each waiter waits for a different index, so waking just one could wake the wrong thread.
  turn_.notify_all();
  return true;
}

std::string OrderedDigest::finish_hex(std::size_t parts) {
  const std::lock_guard lock(mutex_);
  if (next_ != parts) return {};
  return digest_.finish_hex();
}

}  // namespace zepra::uploader::storage
