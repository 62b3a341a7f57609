#include "uploader/util/storage/s3_client.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <utility>

#include <curl/curl.h>
#include <openssl/evp.h>

#include "common/util/crypto/encoding.hpp"
#include "common/util/http_request/curl_handle.hpp"
#include "common/util/http_request/http_errors.hpp"
#include "uploader/util/storage/s3_xml.hpp"

namespace zepra::uploader::storage {

namespace {

using common::detail::set_curl_option;

// Error answers and listings are small; anything longer is no storage answer.
constexpr std::size_t MAX_ANSWER_BYTES = 4 * 1024 * 1024;
constexpr std::size_t MAX_HEADER_BYTES = 64 * 1024;

std::string digest(const EVP_MD* kind, std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, kind, nullptr) != 1) {
    throw StorageError("digest computation failed");
  }
  return std::string(reinterpret_cast<const char*>(out.data()), length);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// An ETag as answered: quotes removed, lower case.
std::string plain_etag(std::string_view etag) {
  std::string out;
  for (char c : etag) {
    if (c != '"') out.push_back(c);
  }
  return lower(out);
}

// A query value as the signature's canonical query has it: like a key, but
// "/" encoded too.
std::string query_value(std::string_view value) {
  std::string out;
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

struct Body {
  std::string_view data;
  std::size_t offset = 0;
};

std::size_t read_body(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = std::min(size * count, body->data.size() - body->offset);
  std::memcpy(buffer, body->data.data() + body->offset, n);
  body->offset += n;
  return n;
}

std::size_t write_answer(char* data, std::size_t size, std::size_t count, void* user) {
  auto* answer = static_cast<common::detail::BoundedAnswer*>(user);
  return answer->append(data, size * count) ? size * count : 0;
}

struct Headers {
  std::string etag;
  std::optional<std::uint64_t> content_length;
  std::size_t total = 0;
  bool overflow = false;
};

std::size_t read_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* headers = static_cast<Headers*>(user);
  const std::size_t n = size * count;
  headers->total += n;
  if (headers->total > MAX_HEADER_BYTES) {
    headers->overflow = true;
    return 0;
  }
  std::string_view line(data, n);
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) {
    // A new status line (after a 100 Continue): forget what came before.
    if (line.rfind("HTTP/", 0) == 0) {
      headers->etag.clear();
      headers->content_length.reset();
    }
    return n;
  }
  const std::string name = lower(std::string(line.substr(0, colon)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
    value.remove_suffix(1);
  }
  if (name == "etag") {
    headers->etag = plain_etag(value);
  } else if (name == "content-length") {
    try {
      headers->content_length = std::stoull(std::string(value));
    } catch (const std::exception&) {
      headers->content_length.reset();
    }
  }
  return n;
}

void check_etag(const std::string& what, const std::string& answered, const std::string& expected) {
  if (answered != expected) {
    throw StorageIntegrityError(what + ": the storage confirmed ETag \"" + answered +
                                "\", expected \"" + expected + "\"");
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

std::string regional_endpoint(std::string_view region) {
  return "https://s3." + std::string(region) + ".amazonaws.com";
}

std::string uri_encode_key(std::string_view key) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(key.size());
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

std::string md5_hex(std::string_view bytes) {
  return common::crypto::hex_encode(digest(EVP_md5(), bytes));
}

std::string multipart_etag(const std::vector<std::string>& part_md5_hex) {
  std::string joined;
  for (const auto& part : part_md5_hex) joined += common::crypto::hex_decode(part);
  return md5_hex(joined) + "-" + std::to_string(part_md5_hex.size());
}

struct StorageSession::Answer {
  int status = 0;
  common::detail::BoundedAnswer body{MAX_ANSWER_BYTES};
  Headers headers;
  common::detail::ProgressWatch watch;
  std::uint64_t reported = 0;  // bytes sent that `on_sent` was told of
};

// What libcurl points into while the request runs.
struct StorageSession::Request {
  std::string method;
  std::string what;  // "PUT <key>", for messages
  std::string url;
  std::string sigv4;
  common::detail::CurlHeaderList headers;
  Body source;
};

StorageSession::StorageSession(StorageLocation location, TransferHooks hooks)
    : location_(std::move(location)), hooks_(std::move(hooks)) {
  if (location_.endpoint.rfind("https://", 0) != 0) {
    throw StorageError("the storage endpoint must be an https URL: " + location_.endpoint);
  }
  while (!location_.endpoint.empty() && location_.endpoint.back() == '/') {
    location_.endpoint.pop_back();
  }
}

StorageSession::~StorageSession() = default;

StorageSession::Request StorageSession::prepare(const std::string& method, std::string_view key,
                                                const std::string& query, std::string_view body,
                                                bool body_is_payload,
                                                const std::string& content_type) const {
  Request request;
  request.method = method;
  request.what = method + " " + std::string(key.empty() ? "/" : key);
  request.url = location_.endpoint + "/" + uri_encode_key(location_.bucket_name.value()) +
                (key.empty() ? "" : "/" + uri_encode_key(key)) + (query.empty() ? "" : "?" + query);
  request.sigv4 = "aws:amz:" + location_.region_name.value() + ":s3";
  // Object bytes travel with their MD5, which the storage checks, and an
  // unsigned payload hash (as the common S3 clients send over https); the
  // other bodies are covered by the signature.
  request.headers.append("x-amz-content-sha256: " +
                         (body_is_payload
                              ? std::string("UNSIGNED-PAYLOAD")
                              : common::crypto::hex_encode(digest(EVP_sha256(), body))));
  if (body_is_payload) {
    request.headers.append("Content-MD5: " +
                           common::crypto::base64_encode(digest(EVP_md5(), body)));
  }
  if (!content_type.empty()) request.headers.append("Content-Type: " + content_type);
  request.source.data = body;
  return request;
}

void StorageSession::attach(Request& request, Answer& answer) {
  CURL* easy = curl_.get();
  set_curl_option(easy, CURLOPT_URL, request.url.c_str());
  set_curl_option(easy, CURLOPT_TCP_NODELAY, 1L);
  set_curl_option(easy, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  // Signature V4; the clear credentials leave the process only inside the
  // signature computation of libcurl.
  set_curl_option(easy, CURLOPT_AWS_SIGV4, request.sigv4.c_str());
  set_curl_option(easy, CURLOPT_USERNAME, location_.access_key.value().c_str());
  set_curl_option(easy, CURLOPT_PASSWORD, location_.secret_key.value().c_str());
  // No "Expect:" line to suppress 100-continue: libcurl would sign that
  // header without sending it. The wait for the interim answer is kept short.
  set_curl_option(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, 200L);
  set_curl_option(easy, CURLOPT_HTTPHEADER, request.headers.get());

  const std::string_view body = request.source.data;
  if (request.method == "PUT") {
    set_curl_option(easy, CURLOPT_UPLOAD, 1L);
    set_curl_option(easy, CURLOPT_READFUNCTION, &read_body);
    set_curl_option(easy, CURLOPT_READDATA, &request.source);
    set_curl_option(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else if (request.method == "POST") {
    set_curl_option(easy, CURLOPT_POST, 1L);
    set_curl_option(easy, CURLOPT_POSTFIELDS, body.data());
    set_curl_option(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else if (request.method == "HEAD") {
    set_curl_option(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    set_curl_option(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  set_curl_option(easy, CURLOPT_WRITEFUNCTION, &write_answer);
  set_curl_option(easy, CURLOPT_WRITEDATA, &answer.body);
  set_curl_option(easy, CURLOPT_HEADERFUNCTION, &read_header);
  set_curl_option(easy, CURLOPT_HEADERDATA, &answer.headers);
  answer.watch.on_progress = [this, &answer](std::uint64_t sent) {
    if (hooks_.stop.stop_requested()) return false;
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
  if (code == CURLE_ABORTED_BY_CALLBACK && !answer.watch.stalled()) {
    throw StorageStopped(what + ": stopped");
  }
  if (code == CURLE_WRITE_ERROR && answer.body.overflow()) {
    throw StorageRequestError(what + ": the answer is longer than allowed", 0, {}, false);
  }
  if (code == CURLE_WRITE_ERROR && answer.headers.overflow) {
    throw StorageRequestError(what + ": the answer's headers are longer than allowed", 0, {},
                              false);
  }
  if (code != CURLE_OK) {
    using enum StorageFailure;
    const bool connected = common::detail::connected(easy);
    const std::string stall = std::to_string(location_.stall_timeout_seconds);
    if (answer.watch.stalled() && connected) {
      throw StorageRequestError(what +
                                    ": TimeoutError: the exchange stalled: nothing "
                                    "acknowledged or received for " +
                                    stall + " seconds",
                                0, {}, true, STALL);
    }
    if (answer.watch.stalled()) {
      throw StorageRequestError(
          what + ": ConnectionError: no connection: nothing moved for " + stall + " seconds", 0, {},
          true, CONNECTION);
    }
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
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  answer.status = static_cast<int>(status);
}

StorageSession::Answer StorageSession::exchange(const std::string& method, std::string_view key,
                                                const std::string& query, std::string_view body,
                                                bool body_is_payload,
                                                const std::string& content_type) {
  Request request = prepare(method, key, query, body, body_is_payload, content_type);
  Answer answer;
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
  if (answer.status < 200 || answer.status > 299) {
    const std::string& text_body = answer.body.bytes();
    std::string error_code = xml_text(text_body, "Code").value_or("");
    const std::string message = xml_text(text_body, "Message").value_or("");
    const bool retryable = retryable_status(answer.status) || error_code == "SlowDown" ||
                           error_code == "RequestTimeout" || error_code == "InternalError";
    std::string text = request.what + ": HTTP " + std::to_string(answer.status);
    if (!error_code.empty()) text += " " + error_code;
    if (!message.empty()) text += " (" + message + ")";
    throw StorageRequestError(text, answer.status, std::move(error_code), retryable);
  }
  return answer;
}

std::string StorageSession::put_object(std::string_view key, std::string_view body) {
  const Answer answer = exchange("PUT", key, {}, body, true, "application/octet-stream");
  check_etag("PUT " + std::string(key), answer.headers.etag, md5_hex(body));
  return answer.headers.etag;
}

std::string StorageSession::create_multipart_upload(std::string_view key) {
  // "uploads=": the canonical form of a query item without a value.
  const Answer answer = exchange("POST", key, "uploads=", {}, false, "application/octet-stream");
  auto upload_id = xml_text(answer.body.bytes(), "UploadId");
  if (!upload_id || upload_id->empty()) {
    throw StorageRequestError("POST " + std::string(key) + "?uploads: the answer holds no UploadId",
                              answer.status, {}, false);
  }
  return *upload_id;
}

std::string StorageSession::upload_part(std::string_view key, std::string_view upload_id,
                                        int part_number, std::string_view body) {
  const std::string query =
      "partNumber=" + std::to_string(part_number) + "&uploadId=" + query_value(upload_id);
  const Answer answer = exchange("PUT", key, query, body, true, {});
  check_etag("PUT " + std::string(key) + " part " + std::to_string(part_number),
             answer.headers.etag, md5_hex(body));
  return answer.headers.etag;
}

std::string StorageSession::complete_multipart_upload(std::string_view key,
                                                      std::string_view upload_id,
                                                      const std::vector<StoragePart>& parts) {
  std::string xml = "<CompleteMultipartUpload>";
  for (const auto& part : parts) {
    xml += "<Part><PartNumber>" + std::to_string(part.part_number) + "</PartNumber><ETag>\"" +
           part.etag + "\"</ETag></Part>";
  }
  xml += "</CompleteMultipartUpload>";
  const Answer answer =
      exchange("POST", key, "uploadId=" + query_value(upload_id), xml, false, "application/xml");
  // The join can fail after a 200 status: the error is then in the body.
  if (auto code = xml_text(answer.body.bytes(), "Code");
      code && xml_text(answer.body.bytes(), "Message")) {
    throw StorageRequestError("POST " + std::string(key) + "?uploadId: " + *code, answer.status,
                              *code, *code == "InternalError" || *code == "SlowDown");
  }
  auto etag = xml_text(answer.body.bytes(), "ETag");
  if (!etag) {
    throw StorageRequestError("POST " + std::string(key) + "?uploadId: the answer holds no ETag",
                              answer.status, {}, false);
  }
  if (plain_etag(*etag).empty()) {
    // Ceph's gateway (16.2) answers the join with an empty <ETag></ETag>; the
    // object's own ETag, which HEAD gives, is the one the join made.
    const auto joined = head_object(key);
    if (!joined || joined->etag.empty()) {
      throw StorageRequestError("POST " + std::string(key) +
                                    "?uploadId: the answer's ETag is empty and the object "
                                    "has none",
                                answer.status, {}, false);
    }
    return joined->etag;
  }
  return plain_etag(*etag);
}

std::optional<std::vector<StoragePart>> StorageSession::list_parts(std::string_view key,
                                                                   std::string_view upload_id) {
  std::vector<StoragePart> parts;
  std::string marker;
  // A listing holds at most 10,000 parts; more pages than that is no answer.
  for (int page = 0; page < 10000; ++page) {
    std::string query = "max-parts=1000";
    if (!marker.empty()) query += "&part-number-marker=" + marker;
    query += "&uploadId=" + query_value(upload_id);
    Answer answer;
    try {
      answer = exchange("GET", key, query, {}, false, {});
    } catch (const StorageRequestError& error) {
      if (error.status() == 405 || error.status() == 501) return std::nullopt;
      throw;
    }
    for (const auto& block : xml_blocks(answer.body.bytes(), "Part")) {
      StoragePart part;
      try {
        part.part_number = std::stoi(xml_text(block, "PartNumber").value_or(""));
        part.size = std::stoull(xml_text(block, "Size").value_or(""));
      } catch (const std::exception&) {
        throw StorageRequestError("GET " + std::string(key) + "?uploadId: unreadable part listing",
                                  answer.status, {}, false);
      }
      part.etag = plain_etag(xml_text(block, "ETag").value_or(""));
      parts.push_back(std::move(part));
    }
    if (xml_text(answer.body.bytes(), "IsTruncated").value_or("false") != "true") return parts;
    const std::string next = xml_text(answer.body.bytes(), "NextPartNumberMarker").value_or("");
    if (next.empty() || next == marker) {
      throw StorageRequestError(
          "GET " + std::string(key) + "?uploadId: the listing does not advance", answer.status, {},
          false);
    }
    marker = next;
  }
  throw StorageRequestError("GET " + std::string(key) + "?uploadId: too many listing pages", 0, {},
                            false);
}

void StorageSession::abort_multipart_upload(std::string_view key, std::string_view upload_id) {
  exchange("DELETE", key, "uploadId=" + query_value(upload_id), {}, false, {});
}

std::optional<StorageObjectInfo> StorageSession::head_object(std::string_view key) {
  try {
    const Answer answer = exchange("HEAD", key, {}, {}, false, {});
    return StorageObjectInfo{answer.headers.content_length.value_or(0), answer.headers.etag};
  } catch (const StorageRequestError& error) {
    if (error.status() == 404) return std::nullopt;
    throw;
  }
}

}  // namespace zepra::uploader::storage
