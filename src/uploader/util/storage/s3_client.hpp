#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/data/masked_str.hpp"
#include "common/util/error.hpp"
#include "common/util/http_request/curl_handle.hpp"
#include "uploader/util/storage/s3_answers.hpp"
#include "uploader/util/storage/sigv4.hpp"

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

// Whether `region` is a region name the client accepts: 1 to 32 of a-z,
// 0-9 and "-". A region comes from the platform's answer; it goes into the
// host name of the regional endpoint and into the signature's scope, so
// nothing else is taken.
bool is_valid_region(std::string_view region);

// The provider's regional endpoint for `region` ("https://s3.<region>.amazonaws.com"),
// used when the deployment names none. Throws StorageError for a region that
// `is_valid_region` refuses (the text shows it escaped).
std::string regional_endpoint(std::string_view region);

// "<n>": the object key with every byte outside A-Z a-z 0-9 - _ . ~ and "/"
// percent-encoded, as the path of a request and of its signature.
std::string uri_encode_key(std::string_view key);

// The value of x-amz-copy-source for `key` of `bucket`: "/<bucket>/<key>",
// both percent-encoded as `uri_encode_key` does (S3 requires it; a "%" that is
// not followed by two hex digits makes radosgw abort).
std::string copy_source(std::string_view bucket, std::string_view key);

// Whether a part can be copied from the object `source_key`: Ceph's radosgw
// 16.2 decodes the source of a part copy twice, so a key with "%" would name
// another object there, or abort the gateway on a "%" without two hex
// digits. Such bytes are sent instead (a whole-object copy takes any key).
bool part_copy_allowed(std::string_view source_key);

// The hexadecimal MD5 of `bytes`.
std::string md5_hex(std::string_view bytes);
// The S3 ETag of a multipart object: the MD5 of the parts' binary MD5s,
// "-" and the number of parts. `part_md5_hex` in part order.
std::string multipart_etag(const std::vector<std::string>& part_md5_hex);

// What a join made: its ETag and, where the join's answer had no ETag and
// HEAD was asked, the object's size.
struct JoinedObject {
  std::string etag;  // without quotes, lower case
  std::optional<std::uint64_t> size;
};

// Progress and stop hooks of a session's transfers.
struct TransferHooks {
  // Requested when the transfers must end: a request under way is aborted
  // (StorageStopped), within about a second.
  std::stop_token stop;
  // Called with the bytes of a request body sent since the last call.
  std::function<void(std::uint64_t)> on_sent;
};

// One connection's worth of storage requests, each signed with AWS Signature
// V4 by the session's own signer (sigv4.hpp). A session is used by one thread at a time;
// run one per concurrent transfer. Bodies are sent with Content-MD5, and each
// answer's ETag is checked against the MD5 of what was sent; answers are
// read up to a bound and every text taken from them is checked
// (s3_answers.hpp). Keys are sent percent-encoded and never rewritten (a key
// with a "." or ".." part, or of more than 1024 bytes, is refused before any
// request). Every method makes one attempt and throws a `StorageError` kind
// on failure.
class StorageSession {
 public:
  explicit StorageSession(StorageLocation location, TransferHooks hooks = {});
  ~StorageSession();
  StorageSession(const StorageSession&) = delete;
  StorageSession& operator=(const StorageSession&) = delete;

  // Stores `body` as `key`; gives the confirmed ETag (the body's MD5).
  // `body_md5_hex`, when given, is the body's MD5 as the caller computed it
  // while reading the bytes (so that they are hashed once); it goes as
  // Content-MD5 and the answer's ETag must equal it.
  std::string put_object(std::string_view key, std::string_view body,
                         std::string_view body_md5_hex = {});
  // Gives the new upload id.
  std::string create_multipart_upload(std::string_view key);
  // Gives the confirmed ETag of the part (its MD5); `body_md5_hex` as for
  // `put_object`.
  std::string upload_part(std::string_view key, std::string_view upload_id, int part_number,
                          std::string_view body, std::string_view body_md5_hex = {});
  // Joins the parts (in part order) and gives the storage's ETag of the
  // object. Where the answer holds no ETag (or an empty one), the object is
  // asked for with HEAD, whose ETag and size are given.
  JoinedObject complete_multipart_upload(std::string_view key, std::string_view upload_id,
                                         const std::vector<StoragePart>& parts);
  // The parts stored so far, or absent when the storage does not offer the
  // listing (405 or 501). Follows the listing's pages.
  std::optional<std::vector<StoragePart>> list_parts(std::string_view key,
                                                     std::string_view upload_id);
  void abort_multipart_upload(std::string_view key, std::string_view upload_id);
  // Size and ETag of a stored object, or absent when there is none.
  std::optional<StorageObjectInfo> head_object(std::string_view key);
  // The bytes of a stored object, or absent when there is none; an object
  // of more than `max_bytes` fails (StorageRequestError, not retryable) as
  // soon as its answer passes the bound.
  std::optional<std::string> get_object(std::string_view key, std::size_t max_bytes);
  // Removes the object (a missing one is no failure).
  void delete_object(std::string_view key);

  // The objects whose keys start with `prefix` (ListObjectsV2, every page),
  // or absent when the storage does not let these credentials list (403
  // AccessDenied, 405, 501). A listed key outside `prefix` makes the answer
  // unreadable. At most `max_objects`.
  std::optional<std::vector<ListedObject>> list_objects(std::string_view prefix,
                                                        std::size_t max_objects);
  // The unfinished multipart uploads of keys that start with `prefix`
  // (ListMultipartUploads, every page), or absent as for `list_objects`.
  std::optional<std::vector<ListedUpload>> list_multipart_uploads(std::string_view prefix,
                                                                  std::size_t max_uploads);

  // Copies the stored object `source_key` of the same bucket to `key`
  // (CopyObject); gives the new object's ETag. With `source_etag` the
  // storage copies only a source of that ETag (x-amz-copy-source-if-match),
  // else answers 412.
  std::string copy_object(std::string_view key, std::string_view source_key,
                          std::string_view source_etag = {});
  // Makes part `part_number` of the multipart upload from the bytes
  // [`first`, `last`] of the stored object `source_key` (UploadPartCopy), or
  // from all of it without a range; gives the part's ETag (the MD5 of the
  // bytes copied). A `source_key` for which `part_copy_allowed` is false is
  // refused (StorageError) before any request. `source_etag` as for
  // `copy_object`.
  std::string upload_part_copy(std::string_view key, std::string_view upload_id, int part_number,
                               std::string_view source_key,
                               std::optional<std::pair<std::uint64_t, std::uint64_t>> range = {},
                               std::string_view source_etag = {});

  const StorageLocation& location() const noexcept { return location_; }
  // Requested when the session's transfers must end.
  const std::stop_token& stop_token() const noexcept { return hooks_.stop; }

 private:
  struct Request;
  struct Answer;
  // How a request's body is signed and how much of an answer is read: object
  // bytes go with their MD5 (`md5_hex`, else computed here) and an unsigned
  // payload hash, other bodies with their SHA-256; `answer_limit` 0 takes the
  // bound of storage answers (4 MiB).
  struct Payload {
    bool object_bytes = false;
    std::string_view md5_hex;
    std::size_t answer_limit = 0;
  };
  // One request: prepared (URL, signed headers, body), sent on the shared
  // transport policy, and its answer read; an error answer is thrown.
  Answer exchange(const std::string& method, std::string_view key, const std::string& query,
                  std::string_view body, const Payload& payload, const std::string& content_type,
                  const std::vector<std::string>& extra_headers = {}, bool of_bucket = false);
  Request prepare(const std::string& method, std::string_view key, const std::string& query,
                  std::string_view body, const Payload& payload, const std::string& content_type,
                  const std::vector<std::string>& extra_headers, bool of_bucket);
  // A listing request of the bucket; absent when listing is not allowed.
  std::optional<Answer> list(const std::string& what, const std::string& query);
  void attach(Request& request, Answer& answer);
  void execute(const Request& request, Answer& answer);

  StorageLocation location_;
  TransferHooks hooks_;
  // "host[:port]" of the endpoint, as sent and signed.
  std::string host_;
  SigV4Signer signer_;
  // Kept from request to request, so that the connection is reused.
  common::detail::CurlEasy curl_;
  common::detail::CurlErrorBuffer errors_{};
};

}  // namespace zepra::uploader::storage
