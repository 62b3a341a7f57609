#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zepra::uploader::storage {

// What the storage's answers say, read from their text: the headers that are
// read and the XML bodies of the calls. The answers come from outside, so
// every reader bounds what it takes and throws common::ValueError naming what
// is unreadable; none trusts a count, a marker or a key it was given.

// The most parts of one multipart upload, and so of a listing.
constexpr int MAX_PART_NUMBER = 10000;

struct StoragePart {
  int part_number = 0;
  std::string etag;  // without quotes, lower case
  std::uint64_t size = 0;
};

struct StorageObjectInfo {
  std::uint64_t size = 0;
  std::string etag;  // without quotes, lower case
};

// One object of a listing.
struct ListedObject {
  std::string key;
  std::uint64_t size = 0;
  std::string etag;  // without quotes, lower case
};

// One unfinished multipart upload of a listing.
struct ListedUpload {
  std::string key;
  std::string upload_id;
};

// An ETag as answered, in the form the client compares: surrounding quotes
// (and a weak validator's "W/") removed, lower case. S3 quotes ETags in
// headers and most bodies; copy answers of some gateways come without.
std::string plain_etag(std::string_view etag);

// The headers of an answer that are read, one line at a time as libcurl
// hands them over (with the line break). A status line (a new answer after
// "100 Continue") forgets what came before.
struct AnswerHeaders {
  std::string etag;  // plain form; empty when there was none
  std::optional<std::uint64_t> content_length;

  void read_line(std::string_view line);
};

// The S3 error document (<Error><Code>..</Code><Message>..</Message>): code
// and message, each empty when missing.
struct ErrorAnswer {
  std::string code;
  std::string message;
};
ErrorAnswer read_error_answer(std::string_view body);

// The UploadId of an InitiateMultipartUploadResult: printable ASCII, at most
// 1024 characters.
std::string read_upload_id(std::string_view body);

// A CompleteMultipartUploadResult. A join can fail after a 200 status, the
// error then in the body; Ceph's radosgw 16.2 answers with an empty
// <ETag></ETag>, so an ETag that is missing or empty is absent here (HEAD
// then tells what was made).
struct CompleteAnswer {
  std::optional<ErrorAnswer> error;
  std::optional<std::string> etag;  // plain form
};
CompleteAnswer read_complete_answer(std::string_view body);

// The ETag of a CopyObjectResult or CopyPartResult (a copy can fail after a
// 200 status too: the error document is then thrown as unreadable).
std::string read_copy_etag(std::string_view body);

// One page of a part listing (ListPartsResult). Part numbers are 1 to
// MAX_PART_NUMBER, sizes whole numbers; `next_marker` is set when the
// listing is truncated and is a part number above `marker`.
struct PartListingPage {
  std::vector<StoragePart> parts;
  std::optional<int> next_marker;
};
PartListingPage read_part_listing(std::string_view body, int marker);

// One page of an object listing (ListObjectsV2). `next_token` is set when the
// listing is truncated.
struct ObjectListingPage {
  std::vector<ListedObject> objects;
  std::optional<std::string> next_token;
};
ObjectListingPage read_object_listing(std::string_view body);

// One page of a listing of unfinished multipart uploads
// (ListMultipartUploadsResult). The markers are set when it is truncated.
struct UploadListingPage {
  std::vector<ListedUpload> uploads;
  std::optional<std::string> next_key_marker;
  std::optional<std::string> next_upload_id_marker;
};
UploadListingPage read_upload_listing(std::string_view body);

}  // namespace zepra::uploader::storage
