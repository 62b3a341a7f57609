#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/data/masked_str.hpp"
#include "common/util/crypto/openssl_support.hpp"

namespace zepra::uploader::storage {

// One request as AWS Signature Version 4 signs it. Every part is given as it
// goes on the wire: `canonical_uri` is the request's path, already
// percent-encoded (S3 signs it as it is, without encoding it again), `query`
// the query without "?" with its names and values already encoded ("a=1&b",
// in any order: an item without "=" counts as having an empty value), and
// `headers` every header to sign (names in any letter case, values as sent;
// "host" and "x-amz-date" among them). `payload_hash` is the hexadecimal
// SHA-256 of the body or "UNSIGNED-PAYLOAD".
struct SigV4Request {
  std::string_view method;
  std::string_view canonical_uri;
  std::string_view query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view payload_hash;
};

// "20130524T000000Z": the x-amz-date form of `time` (UTC).
std::string sigv4_timestamp(std::chrono::system_clock::time_point time);

// The canonical request of `request` (method, path, sorted query, sorted
// lower-case headers with trimmed values, the signed header names, the
// payload hash, joined by LF), for tests and messages.
std::string sigv4_canonical_request(const SigV4Request& request);

// Signs requests of one set of credentials for one region and service
// ("s3"): the key of each day is derived once (HMAC-SHA256 over the date,
// region, service and "aws4_request") and kept, wiped when it goes away.
// Not thread-safe; each storage session has its own.
class SigV4Signer {
 public:
  SigV4Signer(common::MaskedStr access_key, common::MaskedStr secret_key, std::string region,
              std::string service = "s3");

  // The value of the Authorization header for `request` made at `timestamp`
  // (the request's x-amz-date, `sigv4_timestamp`): "AWS4-HMAC-SHA256
  // Credential=<key>/<date>/<region>/<service>/aws4_request,
  // SignedHeaders=<names>,Signature=<hex>". Throws ValueError for a timestamp
  // that is not of that form, RuntimeError when OpenSSL fails.
  std::string authorization(const SigV4Request& request, std::string_view timestamp);

 private:
  const common::crypto::detail::SecureBytes& day_key(std::string_view date);

  common::MaskedStr access_key_;
  common::MaskedStr secret_key_;
  std::string region_;
  std::string service_;
  std::string key_date_;
  common::crypto::detail::SecureBytes key_;
};

}  // namespace zepra::uploader::storage
