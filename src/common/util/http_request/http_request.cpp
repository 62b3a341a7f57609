#include "common/util/http_request/http_request.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>

#include <openssl/rand.h>
#include <uchardet/uchardet.h>

#include "common/core/constants.hpp"
#include "common/log/logger.hpp"
#include "common/util/error.hpp"
#include "common/util/http_request/curl_handle.hpp"
#include "common/util/text.hpp"
#include "common/util/utf8_path.hpp"
#include "platform/text_codec.hpp"

namespace zepra::common {
namespace {

log::Logger& request_logger() { return log::get_logger(UTIL_LOGGER_NAME); }

std::string new_uuid4() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw RuntimeError("The secure random source failed");
  }
  // The high four bits of byte 6 become version 4 and the top two bits of byte 8 the variant: 0xAB
  // turns into 0x4B, and 0xFF into 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += HEX[bytes[i] >> 4];
    out += HEX[bytes[i] & 0x0F];
  }
  return out;
}

// The text of a JSON value where the wire wants text: a string itself, an
// integer in decimal, a boolean "True"/"False", null "None".
std::string json_value_text(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return std::string(bool_text(value.get<bool>()));
  if (value.is_null()) return "None";
  // Numbers land here, and so do nested objects and arrays, which become compact JSON text.
  return value.dump();
}

// Form encoding of one key or value: letters, digits and "_.-~" stay, a blank
// becomes "+", every other byte "%XX".
void append_form_encoded(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  // The unsigned type matters: a negative char would be undefined for std::isalnum and a bad index
  // into HEX. "a b&é" in UTF-8 becomes "a+b%26%C3%A9".
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
  }
}

// "k=v&k2=v2" in map order. A null value is left out; a list gives its key once
// per element.
std::string form_encode(const nlohmann::ordered_json& map) {
  std::string out;
  auto add = [&out](const std::string& key, const nlohmann::ordered_json& value) {
    if (value.is_null()) return;
    // The separator depends on what has been written, not on the position, so skipped nulls leave
    // no stray "&". {"a": 1, "b": [2, null, 3], "c": null} gives "a=1&b=2&b=3", and an empty list
    // gives nothing.
    if (!out.empty()) out += '&';
    append_form_encoded(out, key);
    out += '=';
    append_form_encoded(out, json_value_text(value));
  };
  for (const auto& [key, value] : map.items()) {
    if (value.is_array()) {
      for (const auto& item : value) add(key, item);
    } else {
      add(key, value);
    }
  }
  return out;
}

// Invalid UTF-8 is replaced by U+FFFD instead of making nlohmann throw, so odd bytes in a value
// cannot stop a log line or a request.
void dump_string(std::string& out, const std::string& text, bool ensure_ascii) {
  // nlohmann writes the escapes; only the separators are ours.
  out += nlohmann::ordered_json(text).dump(-1, ' ', ensure_ascii,
                                           nlohmann::ordered_json::error_handler_t::replace);
}

// Walks containers itself because nlohmann's single-line dump puts no blanks after separators:
// {"a":[1,2]} comes out as {"a": [1, 2]}. Scalars are left to nlohmann, and members keep their
// order.
void dump_into(std::string& out, const nlohmann::ordered_json& value, bool ensure_ascii) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : value.items()) {
      if (!first) out += ", ";
      first = false;
      dump_string(out, key, ensure_ascii);
      out += ": ";
      dump_into(out, item, ensure_ascii);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      dump_into(out, item, ensure_ascii);
    }
    out += ']';
  } else {
    out += value.dump(-1, ' ', ensure_ascii, nlohmann::ordered_json::error_handler_t::replace);
  }
}

// A plain string host is used whatever the environment is; a map needs an environment that it
// contains, otherwise KeyError. The path is appended as written, with no slash added between the
// two.
std::string build_url(const HTTPRequestInfo& info, const std::optional<ZEPRAEnv>& env) {
  std::string origin;
  if (const auto* text = std::get_if<std::string>(&info.host())) {
    origin = *text;
  } else {
    const auto& map = std::get<OriginMap>(info.host());
    if (!env) throw KeyError("No environment given for a contract with one origin per environment");
    const auto it = map.find(*env);
    if (it == map.end()) {
      throw KeyError("No origin for environment " + std::string(to_string(*env)));
    }
    origin = it->second;
  }
  if (info.path() && !info.path()->empty()) origin += *info.path();
  return origin;
}

std::string fill_path_variables(const std::string& url,
                                const std::optional<TokenValueMap>& variables) {
  if (!variables || variables->empty()) return url;
  std::string out;
  std::size_t done = 0;
  for (const auto& token : find_tokens(url)) {
    const RequestValue* value = find_value(*variables, token.name);
    if (value == nullptr) throw KeyError("Missing path variable: " + token.name);
    out.append(url, done, token.begin - done);
    out += percent_encode_path_segment(value->to_text(false));
    done = token.end;
  }
  out.append(url, done);
  return out;
}

// A template that is present and not empty, filled; absent otherwise.
std::optional<FormatMappedData> fill(const std::optional<nlohmann::ordered_json>& template_data,
                                     const std::optional<TokenValueMap>& values) {
  if (!template_data) return std::nullopt;
  const auto& data = *template_data;
  // Null, {}, [] and "" count as absent, while a plain 0 or false is kept as data. Callers can
  // thus take a present result as a template that had content.
  if (data.is_null() ||
      ((data.is_object() || data.is_array() || data.is_string()) && data.empty())) {
    return std::nullopt;
  }
  return FormatMappedData::from_template(data, values);
}

// The text has one entry per field name; for a repeated name the last path is shown.
std::string files_text(const UploadFileMap& files) {
  auto map = nlohmann::ordered_json::object();
  for (const auto& [name, path] : files) map[name] = path_to_utf8(path);
  return dump_json_text(map, false);
}

// Frees the detector on every way out of detect_charset; copying is deleted because two owners
// would free the same handle twice.
class Uchardet {
 public:
  Uchardet() : handle_(uchardet_new()) {
    if (handle_ == nullptr) throw std::bad_alloc();
  }
  ~Uchardet() { uchardet_delete(handle_); }
  Uchardet(const Uchardet&) = delete;
  Uchardet& operator=(const Uchardet&) = delete;
  uchardet_t get() const noexcept { return handle_; }

 private:
  uchardet_t handle_;
};

std::string detect_charset(std::string_view body) {
  if (body.empty()) return "UTF-8";
  Uchardet detector;
  if (uchardet_handle_data(detector.get(), body.data(), body.size()) != 0) return "UTF-8";
  // Marks the end of input, so that the detector settles on a result before it is asked for one.
  // An empty name means that it found none.
  uchardet_data_end(detector.get());
  const char* charset = uchardet_get_charset(detector.get());
  return charset && *charset ? std::string(charset) : std::string("UTF-8");
}

// The text must contain "charset=", which the caller checks first; 8 is the length of that word.
// From 'text/html; charset="utf-8"; x=1' the steps leave '"utf-8"; x=1', then '"utf-8"', then
// 'utf-8'. A value of blanks and quotes alone gives an empty string.
std::string declared_charset(const std::string& lower_content_type) {
  const auto at = lower_content_type.find("charset=");
  std::string charset = lower_content_type.substr(at + 8);
  charset = charset.substr(0, charset.find(';'));
  const auto first = charset.find_first_not_of(" \t\"'");
  const auto last = charset.find_last_not_of(" \t\"'");
  return first == std::string::npos ? std::string() : charset.substr(first, last - first + 1);
}

// A file that a form part sends, opened by this program (by its wide name on
// Windows: libcurl's own file parts take a narrow name there) and read by
// libcurl through the callbacks below, from the start again when an exchange
// is repeated.
struct UploadFile {
  std::ifstream in;

  static std::size_t read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& file = static_cast<UploadFile*>(user)->in;
    file.read(buffer, static_cast<std::streamsize>(size * count));
    if (file.bad()) return CURL_READFUNC_ABORT;
    return static_cast<std::size_t>(file.gcount());
  }

  static int seek(void* user, curl_off_t offset, int origin) {
    auto& file = static_cast<UploadFile*>(user)->in;
    if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    file.clear();
    file.seekg(static_cast<std::streamoff>(offset));
    return file ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
  }
};

// One exchange made ready from a contract and its values: the filled
// templates, and every buffer that libcurl points into while the exchange runs
// (the body and cookie texts, the header list, the form), which therefore live
// here from `attach_body` until `curl_easy_perform` has returned.
struct PreparedRequest {
  std::string url;  // without the query
  std::optional<FormatMappedData> params;
  std::optional<FormatMappedData> headers;
  std::optional<FormatMappedData> cookies;
  std::optional<FormatMappedData> body;
  bool has_files = false;

  detail::CurlHeaderList header_list;
  std::string full_url;  // with the query
  std::string body_text;
  std::string cookie_text;
  std::optional<detail::CurlMime> mime;
  std::vector<std::unique_ptr<UploadFile>> upload_files;  // what the form's parts read
};

PreparedRequest prepare_request(const HTTPRequestInfo& info, const HTTPRequestArgs& args) {
  PreparedRequest request;
  request.url = fill_path_variables(build_url(info, args.env), args.path_variable_map);
  request.params = fill(info.params(), args.param_map);
  request.headers = fill(info.headers(), args.header_map);
  request.cookies = fill(info.cookies(), args.cookie_map);
  request.body = fill(info.body(), args.body_map);
  // A template that fills to null ("{x}" with x null) sends no body, not "null".
  if (request.body && request.body->to_json().is_null()) request.body.reset();
  request.has_files = args.files && !args.files->empty();
  return request;
}

// The request as the log shows it, every secret masked.
void log_request(const PreparedRequest& request, const HTTPRequestInfo& info,
                 const HTTPRequestArgs& args) {
  auto& logger = request_logger();
  const auto masked = [](const FormatMappedData& data) {
    return dump_json_text(data.to_json(true), false);
  };
  logger.info("Making HTTP request: [" + info.method() + "] " + request.url);
  if (request.params) logger.info("  * Request parameters: " + masked(*request.params));
  if (request.headers) logger.info("  * Request headers: " + masked(*request.headers));
  if (request.cookies) logger.info("  * Request cookies: " + masked(*request.cookies));
  if (request.body) logger.info("  * Request body: " + masked(*request.body));
  if (request.has_files) logger.info("  * Request files: " + files_text(*args.files));
  if (args.download_file_dest_path) {
    logger.info("  * Download file destination path: " +
                path_to_utf8(*args.download_file_dest_path));
  }
  logger.info("Verify server's TLS certificate: " + std::string(bool_text(info.verify())));
  logger.info("Stream response: " + std::string(bool_text(info.stream())));
  if (info.stream()) {
    logger.info("Ignoring timeout for stream request.");
  } else {
    logger.info("Timeout: " + std::to_string(args.timeout) + " seconds");
  }
}

// Seconds of the stall guard that a timeout's text names: the streamed
// transfer's guard; a request that is not streamed has its own timeout.
long stream_stall_seconds(const HTTPRequestInfo& info, const HTTPTransportSettings& transport) {
  return info.stream() ? static_cast<long>(transport.stream_stall_timeout.count()) : 0;
}

// The shared policy with the contract's choices: the timeout bounds the
// connection and every wait for data, not the whole exchange; a streamed
// request has none, only the stall guard.
void apply_transport(detail::CurlEasy& curl, const HTTPRequestInfo& info,
                     const HTTPRequestArgs& args, const HTTPTransportSettings& transport,
                     detail::CurlErrorBuffer& errors, detail::ProgressWatch& watch) {
  CURL* easy = curl.get();
  const long wait_seconds =
      info.stream() ? stream_stall_seconds(info, transport) : static_cast<long>(args.timeout);
  detail::apply_transport_policy(curl,
                                 {.ca_bundle = transport.ca_bundle,
                                  .verify_tls = info.verify(),
                                  .connect_timeout_seconds = wait_seconds,
                                  .stall_seconds = wait_seconds,
                                  .max_redirects = transport.max_redirects},
                                 errors, watch);
  // Every content encoding libcurl knows is accepted and removed.
  detail::set_curl_option(easy, CURLOPT_ACCEPT_ENCODING, "");
  detail::set_curl_option(easy, CURLOPT_BUFFERSIZE, 128L * 1024);
}

// The URL with its query, the method, headers, body or form, and cookies.
void attach_body(CURL* easy, PreparedRequest& request, const HTTPRequestInfo& info,
                 const HTTPRequestArgs& args) {
  using detail::set_curl_option;
  request.full_url = request.url;
  if (request.params) {
    const std::string query = form_encode(request.params->to_json());
    if (!query.empty()) {
      request.full_url += (request.full_url.find('?') == std::string::npos ? "?" : "&") + query;
    }
  }
  set_curl_option(easy, CURLOPT_URL, request.full_url.c_str());

  // A body would turn libcurl's default GET into a POST: the contract's
  // method is named explicitly whenever one is sent.
  if (info.method() == "HEAD") {
    set_curl_option(easy, CURLOPT_NOBODY, 1L);
  } else if (info.method() != "GET" || request.body || request.has_files) {
    set_curl_option(easy, CURLOPT_CUSTOMREQUEST, info.method().c_str());
  }

  std::optional<std::string> content_type;
  if (request.headers) {
    const auto clear = request.headers->to_json();
    for (const auto& [name, value] : clear.items()) {
      if (value.is_null()) continue;
      const std::string text = json_value_text(value);
      // "Name;" is libcurl's way to send a header with an empty value.
      request.header_list.append(text.empty() ? name + ";" : name + ": " + text);
      if (iequals_ascii(name, "content-type")) content_type = text;
    }
  }
  // libcurl would otherwise add "Expect: 100-continue" to larger bodies.
  request.header_list.append("Expect:");

  if (request.body) {
    const auto clear = request.body->to_json();
    if (content_type && *content_type == "application/json") {
      request.body_text = dump_json_text(clear, true);
    } else if (clear.is_object()) {
      request.body_text = form_encode(clear);
    } else {
      request.body_text = clear.is_string() ? clear.get<std::string>() : clear.dump();
      // A text body goes without a content type unless the contract names one.
      if (!content_type) request.header_list.append("Content-Type:");
    }
    set_curl_option(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                    static_cast<curl_off_t>(request.body_text.size()));
    set_curl_option(easy, CURLOPT_POSTFIELDS, request.body_text.c_str());
  }
  if (!request.body && !request.has_files &&
      (info.method() == "POST" || info.method() == "PUT" || info.method() == "PATCH")) {
    // An explicit empty body: "Content-Length: 0", so that the server does not
    // wait for a body that never comes.
    set_curl_option(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    set_curl_option(easy, CURLOPT_POSTFIELDS, "");
    if (!content_type) request.header_list.append("Content-Type:");
  }
  if (request.has_files) {
    request.mime.emplace(easy);
    for (const auto& [name, path] : *args.files) {
      curl_mimepart* part = curl_mime_addpart(request.mime->get());
      curl_mime_name(part, name.c_str());
      auto file = std::make_unique<UploadFile>();
      file->in.open(path, std::ios::binary);
      std::error_code size_error;
      const auto size = std::filesystem::file_size(path, size_error);
      if (!file->in || size_error) {
        throw FileNotFoundError("Cannot read upload file: " + path_to_utf8(path) +
                                (size_error ? ": " + size_error.message() : std::string()));
      }
      curl_mime_data_cb(part, static_cast<curl_off_t>(size), &UploadFile::read, &UploadFile::seek,
                        nullptr, file.get());
      curl_mime_filename(part, path_to_utf8(path.filename()).c_str());
      request.upload_files.push_back(std::move(file));
    }
    set_curl_option(easy, CURLOPT_MIMEPOST, request.mime->get());
  }
  set_curl_option(easy, CURLOPT_HTTPHEADER, request.header_list.get());

  if (request.cookies) {
    const auto clear = request.cookies->to_json();
    for (const auto& [name, value] : clear.items()) {
      if (value.is_null()) continue;
      if (!request.cookie_text.empty()) request.cookie_text += "; ";
      request.cookie_text += name + "=" + json_value_text(value);
    }
    if (!request.cookie_text.empty()) {
      set_curl_option(easy, CURLOPT_COOKIE, request.cookie_text.c_str());
    }
  }
}

// Where the answer of one exchange goes: the destination file (a download
// with a status below 400), else memory up to the transport's bound.
struct AnswerSink {
  AnswerSink(CURL* easy, const std::optional<std::filesystem::path>& destination,
             std::size_t chunk_size, std::size_t max_answer_bytes)
      : easy(easy),
        destination(destination),
        chunk_size(std::max<std::size_t>(chunk_size, 1)),
        body(max_answer_bytes) {}

  CURL* easy;
  const std::optional<std::filesystem::path>& destination;
  std::size_t chunk_size;
  std::unique_ptr<std::ofstream> file;
  detail::BoundedAnswer body;
  std::exception_ptr error;

  void open_file() {
    file = std::make_unique<std::ofstream>();
    // Unbuffered: each piece goes to the file as it arrives.
    file->rdbuf()->pubsetbuf(nullptr, 0);
    file->open(*destination, std::ios::binary | std::ios::trunc);
    if (!*file) throw OSError("Cannot open download destination: " + path_to_utf8(*destination));
  }

  void write(const char* data, std::size_t size) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (destination && status < 400) {
      if (!file) open_file();
      for (std::size_t done = 0; done < size; done += chunk_size) {
        file->write(data + done, static_cast<std::streamsize>(std::min(chunk_size, size - done)));
        if (!*file)
          throw OSError("Cannot write download destination: " + path_to_utf8(*destination));
      }
    } else if (!body.append(data, size)) {
      throw RequestError("The answer is longer than " + std::to_string(body.limit()) +
                         " bytes, more than any answer of a service");
    }
  }
};

std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<AnswerSink*>(user);
  try {
    sink->write(data, size * count);
    return size * count;
  } catch (...) {
    // Exceptions must not cross libcurl; the failure is thrown again after
    // curl_easy_perform returns.
    sink->error = std::current_exception();
    return 0;
  }
}

// Makes the exchange; throws the failure of the sink, the stall guard's, else
// libcurl's.
void execute(CURL* easy, AnswerSink& sink, const detail::CurlErrorBuffer& errors,
             const detail::ProgressWatch& watch, long stall_seconds) {
  detail::set_curl_option(easy, CURLOPT_WRITEFUNCTION, &write_callback);
  detail::set_curl_option(easy, CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(easy);
  if (sink.error) std::rethrow_exception(sink.error);
  if (watch.stalled()) detail::throw_curl_error(CURLE_OPERATION_TIMEDOUT, {}, stall_seconds);
  if (code != CURLE_OK) detail::throw_curl_error(code, errors.data(), stall_seconds);
}

// Status and decoded text, or the completed destination file.
HTTPResponse read_answer(CURL* easy, AnswerSink& sink, const HTTPRequestArgs& args) {
  auto& logger = request_logger();
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  const int status_code = static_cast<int>(status);
  if (status_code < 400) {
    logger.info("HTTP request succeeded: status code " + std::to_string(status_code));
  } else {
    logger.warning("HTTP request failed: status code " + std::to_string(status_code));
  }

  if (args.download_file_dest_path && status_code < 400) {
    // An empty body still leaves an (empty) file behind.
    if (!sink.file) sink.open_file();
    sink.file->close();
    if (sink.file->fail()) {
      throw OSError("Cannot write download destination: " +
                    path_to_utf8(*args.download_file_dest_path));
    }
    return {status_code, std::nullopt};
  }
  const char* response_type = nullptr;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &response_type);
  return {status_code, decode_response_text(sink.body.bytes(), response_type ? response_type : "")};
}

HTTPResponse perform(const HTTPRequestInfo& info, const HTTPRequestArgs& args) {
  PreparedRequest request = prepare_request(info, args);
  log_request(request, info, args);
  const HTTPTransportSettings transport = http_transport_settings();
  detail::CurlEasy curl;
  detail::CurlErrorBuffer errors{};
  detail::ProgressWatch watch;
  apply_transport(curl, info, args, transport, errors, watch);
  attach_body(curl.get(), request, info, args);
  AnswerSink sink(curl.get(), args.download_file_dest_path, args.download_chunk_size,
                  transport.max_answer_bytes);
  execute(curl.get(), sink, errors, watch, stream_stall_seconds(info, transport));
  return read_answer(curl.get(), sink, args);
}

}  // namespace

std::string percent_encode_path_segment(std::string_view value) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  const bool dots = value == "." || value == "..";
  std::string out;
  for (const unsigned char c : value) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '~' ||
                            (c == '.' && !dots);
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xF]);
    }
  }
  return out;
}

const std::string& CALLER_DETAIL() {
  // Initialised once even with concurrent callers; if the random source fails, the exception
  // leaves it unset and the next call tries again.
  static const std::string detail = new_uuid4();
  return detail;
}

std::string dump_json_text(const nlohmann::ordered_json& value, bool ensure_ascii) {
  std::string out;
  dump_into(out, value, ensure_ascii);
  return out;
}

std::string decode_response_text(std::string_view body, std::string_view content_type) {
  const std::string lower = to_lower_ascii(content_type);
  std::string charset =
      lower.find("charset=") == std::string::npos ? detect_charset(body) : declared_charset(lower);
  // The chosen charset is tried first, then UTF-8, and if both give no result the bytes are
  // returned unchanged.
  if (auto text = platform::decode_to_utf8(body, charset)) return std::move(*text);
  return platform::decode_to_utf8(body, "UTF-8").value_or(std::string(body));
}

HTTPResponse make_http_request(const HTTPRequestInfo& request_info, const HTTPRequestArgs& args) {
  try {
    return perform(request_info, args);
  } catch (...) {
    request_logger().error("HTTP request failed: " + describe_current_exception());
    // Rethrows the same exception object, so callers can still catch the specific kind.
    throw;
  }
}

int http_download_file(const std::string& src_url, const std::filesystem::path& dest_path) {
  // The contract is built inside its own try block so that a rejected URL is logged too. The
  // request stays outside it, because make_http_request logs its own failures and they would
  // otherwise appear twice.
  std::optional<HTTPRequestInfo> contract;
  try {
    contract.emplace(HTTPRequestFields{.method = "GET", .host = src_url, .stream = true});
  } catch (...) {
    request_logger().error("HTTP request failed: " + describe_current_exception());
    throw;
  }
  return make_http_request(*contract, {.download_file_dest_path = dest_path}).status_code;
}

}  // namespace zepra::common
