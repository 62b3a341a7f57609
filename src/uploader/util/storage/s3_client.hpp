#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/data/masked_str.hpp"
#include "common/util/error.hpp"
#include "common/util/http_request/curl_handle.hpp"

namespace zepra::uploader::storage {

// A storage request that failed: no answer, an error answer, or an answer that
// does not hold what it must. The text never holds a credential.
using common::Error;
ZEPRA_DEFINE_ERROR_KIND(StorageError, Error);

// How a storage request failed.
enum class StorageFailure {
  // The storage answered: an error status, or an answer that does not hold
  // what it must.
  ANSWER,
  // No connection, or it was lost before the answer: refused, unreachable,
  // a name not resolved, no TCP connection and TLS handshake within the
  // connect timeout, a handshake refused, a reset or a close. It costs at
  // most the connect timeout, so it is tried again on the retry schedule as
  // any retryable failure.
  CONNECTION,
  // Connected, but the stall guard ended the exchange: for the stall time
  // the storage neither acknowledged a byte of the request nor sent one of
  // the answer.
  STALL,
};
std::string_view to_string(StorageFailure failure) noexcept;

// One storage request that ended without success.
class StorageRequestError : public StorageError {
 public:
  // `status` is the HTTP status (0 when no answer arrived), `code` the
  // storage's error code ("SignatureDoesNotMatch") or empty, `retryable`
  // whether another attempt can help (no connection, a lost one, a stall,
  // 5xx, 408, 429, throttling; not a refused certificate).
  StorageRequestError(const std::string& text, int status, std::string code, bool retryable,
                      StorageFailure failure = StorageFailure::ANSWER);
  std::string_view kind() const noexcept override { return "StorageRequestError"; }
  int status() const noexcept { return status_; }
  const std::string& code() const noexcept { return code_; }
  bool retryable() const noexcept { return retryable_; }
  StorageFailure failure() const noexcept { return failure_; }

 private:
  int status_;
  std::string code_;
  bool retryable_;
  StorageFailure failure_;
};

// The storage confirmed other bytes than the ones sent (ETag or size differ).
ZEPRA_DEFINE_ERROR_KIND(StorageIntegrityError, StorageError);
// A transfer ended because the upload is being stopped.
ZEPRA_DEFINE_ERROR_KIND(StorageStopped, StorageError);

// Seconds to connect (TCP and the TLS handshake): a connection is made in
// well under a second where the storage is up, even across the world.
inline constexpr long DEFAULT_CONNECT_TIMEOUT_SECONDS = 10;
// Seconds without progress that end an exchange (see
// common::detail::ProgressWatch).
inline constexpr long DEFAULT_STALL_TIMEOUT_SECONDS = 60;

// Where and as whom objects are stored: an S3 endpoint addressed path-style
// ("<endpoint>/<bucket>/<key>"), https only, and the credentials that the
// platform handed out for the build. Every secret stays a `MaskedStr`.
struct StorageLocation {
  std::string endpoint;  // "https://host[:port]", no path
  common::MaskedStr bucket_name;
  common::MaskedStr access_key;
  common::MaskedStr secret_key;
  common::MaskedStr region_name;
  // Certificate authorities to trust instead of the system's.
  std::optional<std::filesystem::path> ca_bundle;
  long connect_timeout_seconds = DEFAULT_CONNECT_TIMEOUT_SECONDS;
  long stall_timeout_seconds = DEFAULT_STALL_TIMEOUT_SECONDS;
};

// The provider's regional endpoint for `region` ("https://s3.<region>.amazonaws.com"),
// used when the deployment names none.
std::string regional_endpoint(std::string_view region);

// "<n>": the object key with every byte outside A-Z a-z 0-9 - _ . ~ and "/"
// percent-encoded, as the path of a request and of its signature.
std::string uri_encode_key(std::string_view key);

// The hexadecimal MD5 of `bytes`.
std::string md5_hex(std::string_view bytes);
// The S3 ETag of a multipart object: the MD5 of the parts' binary MD5s,
// "-" and the number of parts. `part_md5_hex` in part order.
std::string multipart_etag(const std::vector<std::string>& part_md5_hex);

struct StoragePart {
  int part_number = 0;
  std::string etag;  // without quotes, lower case
  std::uint64_t size = 0;
};

struct StorageObjectInfo {
  std::uint64_t size = 0;
  std::string etag;  // without quotes, lower case
};

// Progress and stop hooks of a session's transfers.
struct TransferHooks {
  // Requested when the transfers must end: a request under way is aborted
  // (StorageStopped), within about a second.
  std::stop_token stop;
  // Called with the bytes of a request body sent since the last call.
  std::function<void(std::uint64_t)> on_sent;
};

// One connection's worth of storage requests, signed with AWS Signature V4
// (libcurl's CURLOPT_AWS_SIGV4). A session is used by one thread at a time;
// run one per concurrent transfer. Bodies are sent with Content-MD5, and each
// answer's ETag is checked against the MD5 of what was sent; answers are
// read up to a bound. Every method makes one attempt and throws a
// `StorageError` kind on failure.
class StorageSession {
 public:
  explicit StorageSession(StorageLocation location, TransferHooks hooks = {});
  ~StorageSession();
  StorageSession(const StorageSession&) = delete;
  StorageSession& operator=(const StorageSession&) = delete;

  // Stores `body` as `key`; gives the confirmed ETag (the body's MD5).
  std::string put_object(std::string_view key, std::string_view body);
  // Gives the new upload id.
  std::string create_multipart_upload(std::string_view key);
  // Gives the confirmed ETag of the part (its MD5).
  std::string upload_part(std::string_view key, std::string_view upload_id, int part_number,
                          std::string_view body);
  // Joins the parts (in part order) and gives the storage's ETag of the object.
  std::string complete_multipart_upload(std::string_view key, std::string_view upload_id,
                                        const std::vector<StoragePart>& parts);
  // The parts stored so far, or absent when the storage does not offer the
  // listing (405 or 501). Follows the listing's pages.
  std::optional<std::vector<StoragePart>> list_parts(std::string_view key,
                                                     std::string_view upload_id);
  void abort_multipart_upload(std::string_view key, std::string_view upload_id);
  // Size and ETag of a stored object, or absent when there is none.
  std::optional<StorageObjectInfo> head_object(std::string_view key);

  const StorageLocation& location() const noexcept { return location_; }

 private:
  struct Request;
  struct Answer;
  // One request: prepared (URL, signed headers, body), sent on the shared
  // transport policy, and its answer read; an error answer is thrown.
  Answer exchange(const std::string& method, std::string_view key, const std::string& query,
                  std::string_view body, bool body_is_payload, const std::string& content_type);
  Request prepare(const std::string& method, std::string_view key, const std::string& query,
                  std::string_view body, bool body_is_payload,
                  const std::string& content_type) const;
  void attach(Request& request, Answer& answer);
  void execute(const Request& request, Answer& answer);

  StorageLocation location_;
  TransferHooks hooks_;
  // Kept from request to request, so that the connection is reused.
  common::detail::CurlEasy curl_;
  common::detail::CurlErrorBuffer errors_{};
};

}  // namespace zepra::uploader::storage
