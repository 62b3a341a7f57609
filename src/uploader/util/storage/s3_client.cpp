/*
 * Sends signed S3 requests over one reused libcurl handle and checks what comes back. Each public
 * call builds a query and headers and hands them to exchange, which prepares and signs the
 * request, resets and sets up the handle, runs it, and turns failures into typed errors that say
 * whether a retry can help. The calls then read the body or compare the ETag. The handle and its
 * error buffer are shared by all calls of a session, so a session can run just one request at a
 * time. Retrying is left to the caller.
 */
#include "uploader/util/storage/s3_client.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

#include <curl/curl.h>
#include <openssl/evp.h>

#include "common/util/crypto/encoding.hpp"
#include "common/util/http_request/curl_handle.hpp"
#include "common/util/http_request/http_errors.hpp"
#include "common/util/text.hpp"

namespace zepra::uploader::storage {

namespace {

using common::detail::set_curl_option;

// Error answers and listings are small; anything longer is no storage answer.
constexpr std::size_t MAX_ANSWER_BYTES = 4 * 1024 * 1024;
// Counts the header lines of one exchange together, those of interim answers included.
constexpr std::size_t MAX_HEADER_BYTES = 64 * 1024;
// S3's longest key.
constexpr std::size_t MAX_KEY_BYTES = 1024;
// A listing page holds at most 1000 entries.
constexpr std::size_t LISTING_PAGE = 1000;

// Gives the raw digest bytes, 16 for MD5 and 32 for SHA-256, not hex: Content-MD5 and the
// multipart ETag are made from raw bytes.
std::string digest(const EVP_MD* kind, std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, kind, nullptr) != 1) {
    throw StorageError("digest computation failed");
  }
  return std::string(reinterpret_cast<const char*>(out.data()), length);
}

// A query value as the signature's canonical query has it: like a key, but
// "/" encoded too. Queries are written with their names in order, as the
// canonical query needs them.
std::string query_value(std::string_view value) {
  std::string out;
  // uri_encode_key leaves "/" alone, so each "/" still there came from the value: "a/b c" becomes
  // "a%2Fb%20c".
  for (char c : uri_encode_key(value)) {
    if (c == '/') {
      out += "%2F";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool retryable_status(int status) { return status == 408 || status == 429 || status >= 500; }

// Looked at apart from the status, because S3 can send such a code with a status that alone would
// not be retried, such as RequestTimeout with 400, or inside the 200 answer to a join.
bool retryable_code(const std::string& code) {
  return code == "SlowDown" || code == "RequestTimeout" || code == "InternalError";
}

// A key the client sends: a path in the bucket that no reader can take for
// another one, since "." and ".." parts are resolved by some.
void check_key(std::string_view key) {
  if (key.empty() || key.size() > MAX_KEY_BYTES) {
    throw StorageError("refusing the object key \"" + common::escape_control_characters(key) +
                       "\": " + (key.empty() ? "it is empty" : "it is longer than 1024 bytes"));
  }
  std::size_t begin = 0;
  // The "<=" lets the loop also see the empty part after a trailing slash; begin then moves past
  // the end and the loop stops. Only whole parts are refused: "a/../b" is, "a/..b" is not.
  while (begin <= key.size()) {
    const std::size_t end = std::min(key.find('/', begin), key.size());
    const std::string_view part = key.substr(begin, end - begin);
    if (part == "." || part == "..") {
      throw StorageError("refusing the object key \"" + common::escape_control_characters(key) +
                         "\": it has a \".\" or \"..\" part");
    }
    begin = end + 1;
  }
}

// A header value without the blanks around it, as it is signed.
std::string trimmed_value(std::string_view value) {
  const std::size_t first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const std::size_t last = value.find_last_not_of(" \t");
  return std::string(value.substr(first, last - first + 1));
}

struct Body {
  std::string_view data;
  std::size_t offset = 0;
};

std::size_t read_body(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  // libcurl's buffer may be smaller than what is left, so offset carries the position from call to
  // call. Once all is sent n is 0, which libcurl takes as the end of the body.
  const std::size_t n = std::min(size * count, body->data.size() - body->offset);
  std::memcpy(buffer, body->data.data() + body->offset, n);
  body->offset += n;
  return n;
}

std::size_t write_answer(char* data, std::size_t size, std::size_t count, void* user) {
  auto* answer = static_cast<common::detail::BoundedAnswer*>(user);
  // Returning less than was offered makes libcurl end the transfer with CURLE_WRITE_ERROR; execute
  // then asks the answer whether its limit was the cause.
  return answer->append(data, size * count) ? size * count : 0;
}

struct Headers {
  AnswerHeaders read;
  std::size_t total = 0;
  bool overflow = false;
};

std::size_t read_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* headers = static_cast<Headers*>(user);
  const std::size_t n = size * count;
  headers->total += n;
  if (headers->total > MAX_HEADER_BYTES) {
    // A refused header line ends in CURLE_WRITE_ERROR, just as an overlong body does, so this flag
    // is what lets execute tell the two apart.
    headers->overflow = true;
    return 0;
  }
  headers->read.read_line(std::string_view(data, n));
  return n;
}

// Compares exact text. The answered ETag is already without quotes and in lower case, so the
// expected one has to be lower-case hex as well.
void check_etag(const std::string& what, const std::string& answered, const std::string& expected) {
  if (answered != expected) {
    throw StorageIntegrityError(what + ": the storage confirmed ETag \"" + answered +
                                "\", expected \"" + expected + "\"");
  }
}

// Reads an answer's body with `reader`; what it cannot read is a failure that
// another attempt does not mend.
template <typename Reader>
auto read_answer(const std::string& what, int status, Reader&& reader) {
  // Only ValueError is translated; other exceptions pass through as they are. The status of the
  // answer is kept, so the error can carry a 200 although the call failed.
  try {
    return reader();
  } catch (const common::ValueError& error) {
    throw StorageRequestError(what + ": " + error.what(), status, {}, false);
  }
}

}  // namespace

std::string_view to_string(StorageFailure failure) noexcept {
  switch (failure) {
    case StorageFailure::ANSWER:
      return "answer";
    case StorageFailure::CONNECTION:
      return "connection";
    case StorageFailure::STALL:
      return "stall";
  }
  return "unknown";
}

StorageRequestError::StorageRequestError(const std::string& text, int status, std::string code,
                                         bool retryable, StorageFailure failure)
    : StorageError(text),
      status_(status),
      code_(std::move(code)),
      retryable_(retryable),
      failure_(failure) {}

// The region becomes part of a host name in regional_endpoint, so characters such as "." or "/"
// would change which host is addressed. "eu-west-1" passes, "EU-West-1" does not.
bool is_valid_region(std::string_view region) {
  return !region.empty() && region.size() <= 32 &&
         std::all_of(region.begin(), region.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
         });
}

std::string regional_endpoint(std::string_view region) {
  if (!is_valid_region(region)) {
    throw StorageError("the storage region \"" + common::escape_control_characters(region) +
                       "\" is no region name (1 to 32 of a-z, 0-9 and -)");
  }
  return "https://s3." + std::string(region) + ".amazonaws.com";
}

std::string uri_encode_key(std::string_view key) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(key.size());
  // Works on bytes, so a UTF-8 "é" becomes "%C3%A9". The unsigned type matters: a negative char is
  // not allowed in isalnum and would index HEX wrongly. Signature Version 4 asks for upper-case
  // hex digits.
  for (unsigned char c : key) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xF]);
    }
  }
  return out;
}

// The bucket has its slashes encoded too, so that the first plain "/" after it starts the key:
// bucket "b" and key "x y/z" give "/b/x%20y/z".
std::string copy_source(std::string_view bucket, std::string_view key) {
  return "/" + query_value(bucket) + "/" + uri_encode_key(key);
}

// Tests the key as it is, before encoding: "a%20b" is refused, while "a b" is allowed although its
// encoded form contains "%20".
bool part_copy_allowed(std::string_view source_key) {
  return source_key.find('%') == std::string_view::npos;
}

std::string md5_hex(std::string_view bytes) {
  return common::crypto::hex_encode(digest(EVP_md5(), bytes));
}

std::string multipart_etag(const std::vector<std::string>& part_md5_hex) {
  std::string joined;
  // S3 hashes the raw part digests joined in part order, not their hex text. Three parts give 48
  // bytes to hash, and the result ends in "-3". The order of the vector therefore has to be the
  // order of the parts.
  for (const auto& part : part_md5_hex) joined += common::crypto::hex_decode(part);
  return md5_hex(joined) + "-" + std::to_string(part_md5_hex.size());
}

// Everything one exchange collects. libcurl and the progress callback hold pointers into it while
// the request runs, so it must stay in place until execute is done with the transfer.
struct StorageSession::Answer {
  explicit Answer(std::size_t limit = MAX_ANSWER_BYTES) : body(limit) {}
  int status = 0;
  common::detail::BoundedAnswer body;
  Headers headers;
  common::detail::ProgressWatch watch;
  std::uint64_t reported = 0;  // bytes sent that `on_sent` was told of
  std::uint64_t sent = 0;      // bytes of the body sent so far
};

// What libcurl points into while the request runs.
struct StorageSession::Request {
  std::string method;
  std::string what;  // "PUT <key>", for messages
  std::string url;
  common::detail::CurlHeaderList headers;
  Body source;
};

// The signer is built from the members because the parameter has been moved from by then. This
// relies on location_ being declared before signer_, since members are initialized in order of
// declaration.
StorageSession::StorageSession(StorageLocation location, TransferHooks hooks)
    : location_(std::move(location)),
      hooks_(std::move(hooks)),
      signer_(location_.access_key, location_.secret_key, location_.region_name.value()) {
  if (location_.endpoint.rfind("https://", 0) != 0) {
    throw StorageError("the storage endpoint must be an https URL: " + location_.endpoint);
  }
  while (!location_.endpoint.empty() && location_.endpoint.back() == '/') {
    location_.endpoint.pop_back();
  }
  host_ = location_.endpoint.substr(std::string_view("https://").size());
  // What is left goes out, and is signed, as the Host header, so it may hold neither a path, a
  // query nor user information. A port may stay.
  if (host_.empty() || host_.find_first_of("/?#@ ") != std::string::npos) {
    throw StorageError("the storage endpoint must be https://host[:port]: " + location_.endpoint);
  }
  // The region is part of every signature's scope ("aws:amz:<region>:s3").
  if (!is_valid_region(location_.region_name.value())) {
    throw StorageError("the storage region \"" +
                       common::escape_control_characters(location_.region_name.value()) +
                       "\" is no region name (1 to 32 of a-z, 0-9 and -)");
  }
}

StorageSession::~StorageSession() = default;

StorageSession::Request StorageSession::prepare(const std::string& method, std::string_view key,
                                                const std::string& query, std::string_view body,
                                                const Payload& payload,
                                                const std::string& content_type,
                                                const std::vector<std::string>& extra_headers,
                                                bool of_bucket) {
  // Every request but a listing of the bucket names an object.
  if (!of_bucket) check_key(key);
  Request request;
  request.method = method;
  request.what = method + " " + std::string(key.empty() ? "/" : key);
  // This one string serves both the signature and the URL. Encoding it separately for each could
  // make them differ, and the storage would then refuse the signature.
  const std::string path = "/" + query_value(location_.bucket_name.value()) +
                           (key.empty() ? "" : "/" + uri_encode_key(key));
  request.url = location_.endpoint + path + (query.empty() ? "" : "?" + query);
  // Object bytes travel with their MD5, which the storage checks, and an
  // unsigned payload hash (as the common S3 clients send over https); the
  // other bodies are covered by the signature.
  SigV4Request signed_request{.method = method, .canonical_uri = path, .query = query};
  // A reference, so that each header added below becomes part of the signed request.
  auto& headers = signed_request.headers;
  headers.emplace_back("Host", host_);
  // Has to stay the second header: the timestamp is handed to the signer further down as
  // headers[1].
  headers.emplace_back("x-amz-date", sigv4_timestamp(std::chrono::system_clock::now()));
  const std::string payload_hash = payload.object_bytes
                                       ? std::string("UNSIGNED-PAYLOAD")
                                       : common::crypto::hex_encode(digest(EVP_sha256(), body));
  headers.emplace_back("x-amz-content-sha256", payload_hash);
  if (payload.object_bytes) {
    // A digest the caller already has saves a second pass over the body. Content-MD5 takes base64
    // of the 16 raw bytes, hence the decoding of the hex form.
    const std::string md5 = payload.md5_hex.empty() ? digest(EVP_md5(), body)
                                                    : common::crypto::hex_decode(payload.md5_hex);
    headers.emplace_back("Content-MD5", common::crypto::base64_encode(md5));
  }
  if (!content_type.empty()) headers.emplace_back("Content-Type", content_type);
  // Each line must hold a colon. The value keeps the blank after it until trimmed_value takes it
  // off for sending.
  for (const auto& line : extra_headers) {
    const std::size_t colon = line.find(':');
    headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }
  signed_request.payload_hash = payload_hash;
  // One signer for every request: the clear secret is used only inside it.
  const std::string authorization = signer_.authorization(signed_request, headers[1].second);
  // Sends the same headers that were signed. Authorization is added after them, since it is the
  // result of signing and cannot cover itself.
  for (const auto& [name, value] : headers)
    request.headers.append(name + ": " + trimmed_value(value));
  request.headers.append("Authorization: " + authorization);
  // Only a view is kept: the caller's body has to live until the exchange has ended.
  request.source.data = body;
  return request;
}

void StorageSession::attach(Request& request, Answer& answer) {
  CURL* easy = curl_.get();
  set_curl_option(easy, CURLOPT_URL, request.url.c_str());
  // The path goes as it is: libcurl would otherwise resolve "/../" in it.
  set_curl_option(easy, CURLOPT_PATH_AS_IS, 1L);
  set_curl_option(easy, CURLOPT_TCP_NODELAY, 1L);
  set_curl_option(easy, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  // A large body waits briefly for the interim answer (100-continue), so that
  // a refusal costs no body.
  set_curl_option(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, 200L);
  // libcurl keeps just the pointer to this list, which is why the request owns it and has to
  // outlive the transfer.
  set_curl_option(easy, CURLOPT_HTTPHEADER, request.headers.get());

  const std::string_view body = request.source.data;
  if (request.method == "PUT") {
    set_curl_option(easy, CURLOPT_UPLOAD, 1L);
    set_curl_option(easy, CURLOPT_READFUNCTION, &read_body);
    set_curl_option(easy, CURLOPT_READDATA, &request.source);
    // Telling the size up front gives the request a Content-Length instead of chunked encoding. A
    // copy, which is a PUT without a body, sends a length of 0.
    set_curl_option(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else if (request.method == "POST") {
    set_curl_option(easy, CURLOPT_POST, 1L);
    // libcurl does not copy these bytes, and they need no closing zero because the size is given
    // on the next line.
    set_curl_option(easy, CURLOPT_POSTFIELDS, body.data());
    set_curl_option(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else if (request.method == "HEAD") {
    // Without this, libcurl would wait for the body that the Content-Length of a HEAD answer
    // announces but that is not sent.
    set_curl_option(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    set_curl_option(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  set_curl_option(easy, CURLOPT_WRITEFUNCTION, &write_answer);
  set_curl_option(easy, CURLOPT_WRITEDATA, &answer.body);
  set_curl_option(easy, CURLOPT_HEADERFUNCTION, &read_header);
  set_curl_option(easy, CURLOPT_HEADERDATA, &answer.headers);
  answer.watch.on_progress = [this, &answer](std::uint64_t sent) {
    answer.sent = sent;
    // Returning false ends the transfer. The stop is looked at before anything is reported, so
    // on_sent is not called once a stop was requested.
    if (hooks_.stop.stop_requested()) return false;
    // The callback gets total counts while on_sent gets the growth: totals of 100, 100 and 250 are
    // reported as 100 and then 150. Every attempt starts from zero again, so a repeated body is
    // reported again.
    if (hooks_.on_sent && sent > answer.reported) {
      hooks_.on_sent(sent - answer.reported);
      answer.reported = sent;
    }
    return true;
  };
}

void StorageSession::execute(const Request& request, Answer& answer) {
  CURL* easy = curl_.get();
  const std::string& what = request.what;
  const CURLcode code = curl_easy_perform(easy);
  answer.watch.on_progress = nullptr;  // it refers to this exchange's answer
  // The progress callback can end a transfer for two reasons, a requested stop or a stall. Only
  // the first becomes StorageStopped; a stall is handled below as an error worth retrying.
  if (code == CURLE_ABORTED_BY_CALLBACK && !answer.watch.stalled()) {
    throw StorageStopped(what + ": stopped");
  }
  // Failures that leave no complete answer carry status 0, so callers that look for 404, 405 or
  // 501 do not mistake them for a reply. Asking again would bring the same overlong answer, hence
  // no retry.
  if (code == CURLE_WRITE_ERROR && answer.body.overflow()) {
    throw StorageRequestError(what + ": the answer is longer than allowed (" +
                                  std::to_string(answer.body.limit()) + " bytes)",
                              0, {}, false);
  }
  if (code == CURLE_WRITE_ERROR && answer.headers.overflow) {
    throw StorageRequestError(what + ": the answer's headers are longer than allowed", 0, {},
                              false);
  }
  if (code != CURLE_OK) {
    using enum StorageFailure;
    const bool connected = common::detail::connected(easy);
    const std::string stall = std::to_string(location_.stall_timeout_seconds);
    // This test comes before the connection errors below: a stall on an open connection is
    // reported as STALL, and the later stall test is left with the case where no connection was
    // made.
    if (answer.watch.stalled() && connected) {
      // Which way it stalled: within the answer, or while the body went out
      // (a full or overloaded storage stops taking it, or stops answering).
      const std::uint64_t size = request.source.data.size();
      const std::size_t received = answer.body.bytes().size();
      std::string why;
      if (received > 0) {
        why = "the download stalled: nothing received for " + stall + " seconds after " +
              std::to_string(received) + " bytes of the answer";
      } else if (size > 0) {
        why = "the upload stalled: nothing acknowledged or received for " + stall +
              " seconds after " +
              (answer.sent < size ? std::to_string(answer.sent) + " of the " +
                                        std::to_string(size) + " bytes of the request body"
                                  : "the whole request body (" + std::to_string(size) + " bytes)") +
              " went out";
      } else {
        why = "the exchange stalled: nothing acknowledged or received for " + stall + " seconds";
      }
      throw StorageRequestError(what + ": TimeoutError: " + why, 0, {}, true, STALL);
    }
    // The server closed the connection without sending a byte of an answer. Whether it acted on
    // the request is unknown, yet the error is marked as one that can be retried.
    if (code == CURLE_GOT_NOTHING) {
      throw StorageRequestError(what + ": ConnectionError: the storage closed the connection " +
                                    "without an answer (" + std::string(errors_.data()) + ")",
                                0, {}, true, CONNECTION);
    }
    if (answer.watch.stalled()) {
      throw StorageRequestError(
          what + ": ConnectionError: no connection: nothing moved for " + stall + " seconds", 0, {},
          true, CONNECTION);
    }
    // A timeout after the connection was made does not belong here and goes on to the general
    // translation below.
    if (code == CURLE_OPERATION_TIMEDOUT && !connected) {
      throw StorageRequestError(what + ": ConnectionError: no connection within " +
                                    std::to_string(location_.connect_timeout_seconds) +
                                    " seconds (" + errors_.data() + ")",
                                0, {}, true, CONNECTION);
    }
    try {
      common::detail::throw_curl_error(code, errors_.data(), 0);
    } catch (const common::SSLError& error) {
      // A handshake cut off (a reset, a close) can go better next time; a
      // certificate that is refused cannot.
      throw StorageRequestError(what + ": " + common::describe_error(error), 0, {},
                                code == CURLE_SSL_CONNECT_ERROR, CONNECTION);
    } catch (const common::Error& error) {
      throw StorageRequestError(what + ": " + common::describe_error(error), 0, {}, true,
                                CONNECTION);
    }
  }
  // Set only after a transfer that went through; a refusal such as 403 counts as one too, and
  // exchange judges it by its status.
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  answer.status = static_cast<int>(status);
}

StorageSession::Answer StorageSession::exchange(const std::string& method, std::string_view key,
                                                const std::string& query, std::string_view body,
                                                const Payload& payload,
                                                const std::string& content_type,
                                                const std::vector<std::string>& extra_headers,
                                                bool of_bucket) {
  Request request =
      prepare(method, key, query, body, payload, content_type, extra_headers, of_bucket);
  // An answer_limit of zero selects the general limit of 4 MiB.
  Answer answer(payload.answer_limit == 0 ? MAX_ANSWER_BYTES : payload.answer_limit);
  // Clears the options of the last request, such as NOBODY or UPLOAD, which would otherwise shape
  // this one. libcurl keeps open connections and its DNS cache across a reset, so reuse still
  // works. The reset has to come before the two steps that set options.
  curl_easy_reset(curl_.get());
  common::detail::apply_transport_policy(
      curl_,
      {.ca_bundle = location_.ca_bundle,
       .verify_tls = true,
       .connect_timeout_seconds = location_.connect_timeout_seconds,
       .stall_seconds = location_.stall_timeout_seconds,
       .max_redirects = 0},
      errors_, answer.watch);
  attach(request, answer);
  execute(request, answer);
  // Redirects are not followed, so a 3xx status ends here as an error as well.
  if (answer.status < 200 || answer.status > 299) {
    ErrorAnswer error = read_error_answer(answer.body.bytes());
    // Has to be worked out before error.code is moved into the exception below.
    const bool retryable = retryable_status(answer.status) || retryable_code(error.code);
    std::string text = request.what + ": HTTP " + std::to_string(answer.status);
    if (!error.code.empty()) text += " " + error.code;
    if (!error.message.empty()) text += " (" + error.message + ")";
    throw StorageRequestError(text, answer.status, std::move(error.code), retryable);
  }
  return answer;
}

std::string StorageSession::put_object(std::string_view key, std::string_view body,
                                       std::string_view body_md5_hex) {
  // Computed once here and used twice: sent along for the storage to check, and compared with the
  // ETag it answers. A digest passed in must be lower-case hex and belong to exactly this body.
  const std::string md5 = body_md5_hex.empty() ? md5_hex(body) : std::string(body_md5_hex);
  const Answer answer = exchange("PUT", key, {}, body, {true, md5}, "application/octet-stream");
  // For an object put in one piece the ETag is expected to be the MD5 of its bytes, so a different
  // one counts as an integrity error even though the status was a success.
  check_etag("PUT " + std::string(key), answer.headers.read.etag, md5);
  return answer.headers.read.etag;
}

std::string StorageSession::create_multipart_upload(std::string_view key) {
  // "uploads=": the canonical form of a query item without a value.
  const Answer answer = exchange("POST", key, "uploads=", {}, {}, "application/octet-stream");
  // The id is read from the body; without it the upload could be neither filled, joined nor
  // aborted, so a missing one is an error.
  return read_answer("POST " + std::string(key) + "?uploads", answer.status,
                     [&] { return read_upload_id(answer.body.bytes()); });
}

std::string StorageSession::upload_part(std::string_view key, std::string_view upload_id,
                                        int part_number, std::string_view body,
                                        std::string_view body_md5_hex) {
  const std::string md5 = body_md5_hex.empty() ? md5_hex(body) : std::string(body_md5_hex);
  // partNumber stands before uploadId because the signature needs the names sorted, and nothing
  // later sorts them. The id is encoded since it may hold characters such as "+" or "/".
  const std::string query =
      "partNumber=" + std::to_string(part_number) + "&uploadId=" + query_value(upload_id);
  const Answer answer = exchange("PUT", key, query, body, {true, md5}, {});
  check_etag("PUT " + std::string(key) + " part " + std::to_string(part_number),
             answer.headers.read.etag, md5);
  return answer.headers.read.etag;
}

JoinedObject StorageSession::complete_multipart_upload(std::string_view key,
                                                       std::string_view upload_id,
                                                       const std::vector<StoragePart>& parts) {
  std::string xml = "<CompleteMultipartUpload>";
  // Parts are written in the order given; S3 wants them by rising part number. The ETags are
  // stored without quotes, so the quotes are put back here.
  for (const auto& part : parts) {
    xml += "<Part><PartNumber>" + std::to_string(part.part_number) + "</PartNumber><ETag>\"" +
           part.etag + "\"</ETag></Part>";
  }
  xml += "</CompleteMultipartUpload>";
  const std::string what = "POST " + std::string(key) + "?uploadId";
  const Answer answer =
      exchange("POST", key, "uploadId=" + query_value(upload_id), xml, {}, "application/xml");
  const CompleteAnswer joined =
      read_answer(what, answer.status, [&] { return read_complete_answer(answer.body.bytes()); });
  // A join can fail under a 200 status, which exchange lets through. Here the code alone decides
  // on a retry: InternalError allows one, InvalidPart does not.
  if (joined.error) {
    throw StorageRequestError(what + ": " + joined.error->code, answer.status, joined.error->code,
                              retryable_code(joined.error->code));
  }
  // The size stays absent because this answer does not tell it; only the HEAD request below
  // supplies one.
  if (joined.etag) return {*joined.etag, std::nullopt};
  // Ceph's gateway (16.2) answers the join with an empty <ETag></ETag>; the
  // object's own ETag and size, which HEAD gives, are what the join made.
  const auto made = head_object(key);
  if (!made || made->etag.empty()) {
    throw StorageRequestError(what + ": the answer holds no ETag and the object has none",
                              answer.status, {}, false);
  }
  return {made->etag, made->size};
}

std::optional<std::vector<StoragePart>> StorageSession::list_parts(std::string_view key,
                                                                   std::string_view upload_id) {
  std::vector<StoragePart> parts;
  const std::string what = "GET " + std::string(key) + "?uploadId";
  int marker = 0;
  // Each page advances the marker, so there are at most as many pages as parts.
  while (true) {
    // The query is put together in sorted order: max-parts, part-number-marker, uploadId. The
    // marker is left out for the first page, where it is still 0.
    std::string query = "max-parts=1000";
    if (marker > 0) query += "&part-number-marker=" + std::to_string(marker);
    query += "&uploadId=" + query_value(upload_id);
    Answer answer;
    try {
      answer = exchange("GET", key, query, {}, {}, {});
    } catch (const StorageRequestError& error) {
      // These statuses mean that the storage does not offer the call, so the result is absent.
      // That differs from an empty list, which says that no part has been uploaded yet.
      if (error.status() == 405 || error.status() == 501) return std::nullopt;
      throw;
    }
    PartListingPage page = read_answer(
        what, answer.status, [&] { return read_part_listing(answer.body.bytes(), marker); });
    for (auto& part : page.parts) parts.push_back(std::move(part));
    // Each page is bounded by itself, but pages can overlap or repeat parts, so the sum is bounded
    // as well.
    if (parts.size() > static_cast<std::size_t>(MAX_PART_NUMBER)) {
      throw StorageRequestError(what + ": the listing holds more than 10000 parts", answer.status,
                                {}, false);
    }
    if (!page.next_marker) return parts;
    marker = *page.next_marker;
  }
}

void StorageSession::abort_multipart_upload(std::string_view key, std::string_view upload_id) {
  // A 404 for an upload that is already gone is thrown, unlike in delete_object; callers that
  // abort twice have to expect it.
  exchange("DELETE", key, "uploadId=" + query_value(upload_id), {}, {}, {});
}

std::optional<StorageObjectInfo> StorageSession::head_object(std::string_view key) {
  try {
    const Answer answer = exchange("HEAD", key, {}, {}, {}, {});
    // A missing or unreadable Content-Length is given as size 0, so 0 does not prove that the
    // object is empty.
    return StorageObjectInfo{answer.headers.read.content_length.value_or(0),
                             answer.headers.read.etag};
  } catch (const StorageRequestError& error) {
    // Goes by the status alone: a HEAD answer has no body from which an error code could be read.
    if (error.status() == 404) return std::nullopt;
    throw;
  }
}

std::optional<std::string> StorageSession::get_object(std::string_view key, std::size_t max_bytes) {
  try {
    // An object longer than the limit is not cut short: the transfer ends with an error that is
    // not worth retrying.
    Answer answer = exchange("GET", key, {}, {}, {.answer_limit = max_bytes}, {});
    return std::move(answer.body.bytes());
  } catch (const StorageRequestError& error) {
    if (error.status() == 404) return std::nullopt;
    throw;
  }
}

void StorageSession::delete_object(std::string_view key) {
  try {
    exchange("DELETE", key, {}, {}, {}, {});
  } catch (const StorageRequestError& error) {
    // An object that is already gone counts as deleted, so the call can be repeated after an
    // attempt whose outcome is unknown.
    if (error.status() != 404) throw;
  }
}

std::optional<StorageSession::Answer> StorageSession::list(const std::string& what,
                                                           const std::string& query) {
  try {
    // The empty key addresses the bucket itself, and the last argument turns off the key check,
    // which would refuse an empty key.
    return exchange("GET", {}, query, {}, {}, {}, {}, true);
  } catch (const StorageRequestError& error) {
    // Absent means that the storage will not list for these credentials or does not offer the
    // call. Other 403 answers, such as a signature that does not match, are still thrown.
    if ((error.status() == 403 && error.code() == "AccessDenied") || error.status() == 405 ||
        error.status() == 501) {
      return std::nullopt;
    }
    // Thrown anew to put the purpose of the listing in front, with status, code and retry decision
    // carried over so that callers decide as before.
    throw StorageRequestError(what + ": " + error.what(), error.status(), error.code(),
                              error.retryable(), error.failure());
  }
}

std::optional<std::vector<ListedObject>> StorageSession::list_objects(std::string_view prefix,
                                                                      std::size_t max_objects) {
  const std::string what = "listing the objects under " + common::escape_control_characters(prefix);
  std::vector<ListedObject> objects;
  std::optional<std::string> token;
  while (true) {
    std::string query;
    // The token comes first because "continuation-token" sorts before "list-type"; the signature
    // needs the names in that order.
    if (token) query += "continuation-token=" + query_value(*token) + "&";
    query +=
        "list-type=2&max-keys=" + std::to_string(LISTING_PAGE) + "&prefix=" + query_value(prefix);
    auto answer = list(what, query);
    if (!answer) return std::nullopt;
    ObjectListingPage page = read_answer(what, answer->status,
                                         [&] { return read_object_listing(answer->body.bytes()); });
    for (auto& object : page.objects) {
      // Callers may act on each key they get, so one outside the prefix fails the whole listing
      // instead of being skipped.
      if (object.key.rfind(prefix, 0) != 0) {
        throw StorageRequestError(what + ": the listing names \"" +
                                      common::escape_control_characters(object.key) +
                                      "\", outside the prefix",
                                  answer->status, {}, false);
      }
      objects.push_back(std::move(object));
    }
    // Checked after each page, so memory goes at most one page over the limit. With a limit of
    // 1500, pages of 1000 and 1000 fail after the second; exactly 1500 objects pass.
    if (objects.size() > max_objects) {
      throw StorageRequestError(what + ": more than " + std::to_string(max_objects) + " objects",
                                answer->status, {}, false);
    }
    if (!page.next_token) return objects;
    // The same token again would fetch the same page again. On the first page token is still
    // absent and so cannot be equal.
    if (token == page.next_token) {
      throw StorageRequestError(what + ": the listing does not advance", answer->status, {}, false);
    }
    token = std::move(page.next_token);
  }
}

std::optional<std::vector<ListedUpload>> StorageSession::list_multipart_uploads(
    std::string_view prefix, std::size_t max_uploads) {
  const std::string what =
      "listing the multipart uploads under " + common::escape_control_characters(prefix);
  std::vector<ListedUpload> uploads;
  // Key and upload id belong together: one key can have several unfinished uploads, so a page may
  // end in the middle of a key.
  std::optional<std::pair<std::string, std::string>> markers;
  while (true) {
    std::string query;
    if (markers) query += "key-marker=" + query_value(markers->first) + "&";
    query += "max-uploads=" + std::to_string(LISTING_PAGE) + "&prefix=" + query_value(prefix);
    // This name sorts after "prefix" and before "uploads", so it is added here and not beside the
    // key marker.
    if (markers && !markers->second.empty()) {
      query += "&upload-id-marker=" + query_value(markers->second);
    }
    query += "&uploads=";
    auto answer = list(what, query);
    if (!answer) return std::nullopt;
    UploadListingPage page = read_answer(what, answer->status,
                                         [&] { return read_upload_listing(answer->body.bytes()); });
    for (auto& upload : page.uploads) {
      if (upload.key.rfind(prefix, 0) != 0) {
        throw StorageRequestError(what + ": the listing names \"" +
                                      common::escape_control_characters(upload.key) +
                                      "\", outside the prefix",
                                  answer->status, {}, false);
      }
      uploads.push_back(std::move(upload));
    }
    if (uploads.size() > max_uploads) {
      throw StorageRequestError(what + ": more than " + std::to_string(max_uploads) + " uploads",
                                answer->status, {}, false);
    }
    if (!page.next_key_marker) return uploads;
    std::pair<std::string, std::string> next{*page.next_key_marker,
                                             page.next_upload_id_marker.value_or("")};
    // The pair is compared, not just the key: a next page with the same key and another upload id
    // is real progress.
    if (markers == next) {
      throw StorageRequestError(what + ": the listing does not advance", answer->status, {}, false);
    }
    markers = std::move(next);
  }
}

std::string StorageSession::copy_object(std::string_view key, std::string_view source_key,
                                        std::string_view source_etag) {
  // exchange checks only the target key, so the source has to be checked here.
  check_key(source_key);
  std::vector<std::string> headers = {"x-amz-copy-source: " +
                                      copy_source(location_.bucket_name.value(), source_key)};
  if (!source_etag.empty()) {
    // Makes the storage refuse the copy if the source has changed since its ETag was read. The
    // ETag is passed without quotes, and HTTP wants them, so they are added. Without an ETag,
    // whatever is there now is copied.
    headers.push_back("x-amz-copy-source-if-match: \"" + std::string(source_etag) + "\"");
  }
  const Answer answer = exchange("PUT", key, {}, {}, {}, {}, headers);
  // A 200 status does not yet mean that the copy worked: an error document in the body makes the
  // reader throw, which read_answer turns into an error without retry.
  return read_answer("PUT " + std::string(key) + " (copy)", answer.status,
                     [&] { return read_copy_etag(answer.body.bytes()); });
}

std::string StorageSession::upload_part_copy(
    std::string_view key, std::string_view upload_id, int part_number, std::string_view source_key,
    std::optional<std::pair<std::uint64_t, std::uint64_t>> range, std::string_view source_etag) {
  check_key(source_key);
  if (!part_copy_allowed(source_key)) {
    throw StorageError("refusing to copy a part from \"" +
                       common::escape_control_characters(source_key) +
                       "\": Ceph's radosgw decodes the source of a part copy twice, so a key "
                       "with \"%\" would name another object or stop the gateway");
  }
  std::vector<std::string> headers = {"x-amz-copy-source: " +
                                      copy_source(location_.bucket_name.value(), source_key)};
  // Both ends are byte positions and the last one is included, as in HTTP ranges: the first 5 MiB
  // are 0 and 5242879, not 0 and 5242880. Without a range the whole source becomes the part.
  if (range) {
    headers.push_back("x-amz-copy-source-range: bytes=" + std::to_string(range->first) + "-" +
                      std::to_string(range->second));
  }
  if (!source_etag.empty()) {
    headers.push_back("x-amz-copy-source-if-match: \"" + std::string(source_etag) + "\"");
  }
  const std::string query =
      "partNumber=" + std::to_string(part_number) + "&uploadId=" + query_value(upload_id);
  const Answer answer = exchange("PUT", key, query, {}, {}, {}, headers);
  // The ETag is handed back unchecked, since no bytes passed through here to compute an expected
  // one from; the caller needs it to join the parts.
  return read_answer("PUT " + std::string(key) + " part " + std::to_string(part_number) + " (copy)",
                     answer.status, [&] { return read_copy_etag(answer.body.bytes()); });
}

}  // namespace zepra::uploader::storage
