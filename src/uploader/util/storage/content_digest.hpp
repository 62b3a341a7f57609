#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/util/crypto/openssl_support.hpp"

namespace zepra::uploader::storage {

// A running MD5 or SHA-256 of bytes fed in order. Throws StorageError when
// OpenSSL fails.
class Digest {
 public:
  enum class Kind { MD5, SHA256 };
  explicit Digest(Kind kind);
  void update(std::string_view bytes);
  // The lower-case hex digest of everything fed; the digest is done then.
  std::string finish_hex();

 private:
  common::crypto::detail::MdCtxPtr context_;
};

// The digests of one buffer of object bytes, computed in one pass: the
// buffer is fed a slice at a time to each digest while the slice is in the
// cache.
struct BytesDigests {
  std::string md5;  // empty when not asked for
  std::string sha256;
};
BytesDigests digest_bytes(std::string_view bytes, bool with_md5);

// The SHA-256 of a whole file whose parts are read by several threads:
// each part is fed once, in part order, by the thread that read it; a part
// that comes early waits for the ones before it.
class OrderedDigest {
 public:
  OrderedDigest();
  // Feeds part `index` (0, 1, ...) after every part before it. False when
  // `stop` was requested while it waited (nothing is fed then).
  bool feed(std::size_t index, std::string_view bytes, const std::stop_token& stop);
  // The hex SHA-256 once `parts` parts were fed; empty before.
  std::string finish_hex(std::size_t parts);

 private:
  std::mutex mutex_;
  std::condition_variable_any turn_;
  std::size_t next_ = 0;
  Digest digest_;
};

}  // namespace zepra::uploader::storage
