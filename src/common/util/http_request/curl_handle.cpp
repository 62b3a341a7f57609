#include "common/util/http_request/curl_handle.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>

#include "common/util/http_request/http_errors.hpp"
#include "common/util/utf8_path.hpp"
#include "platform/tcp_socket.hpp"

namespace zepra::common::detail {

void ensure_curl_global_init() {
  static std::once_flag once;
  // If the lambda throws, the flag stays unset, so the next caller tries the initialisation again.
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw RequestError("libcurl could not be initialised");
    }
  });
}

std::optional<bool> ConnectionSockets::acknowledged_more() {
  std::optional<bool> more;
  for (Entry& entry : open_) {
    const auto acknowledged =
        platform::tcp_bytes_acknowledged(static_cast<platform::NativeSocket>(entry.socket));
    if (!acknowledged) continue;
    more = more.value_or(false) || *acknowledged > entry.acknowledged;
    entry.acknowledged = std::max(entry.acknowledged, *acknowledged);
  }
  return more;
}

int ConnectionSockets::opened(void* user, curl_socket_t socket, curlsocktype) {
  auto* sockets = static_cast<ConnectionSockets*>(user);
  try {
    sockets->open_.push_back({socket});
  } catch (...) {
    // Without its record the socket only counts as the bytes handed to it.
  }
  return CURL_SOCKOPT_OK;
}

int ConnectionSockets::closed(void* user, curl_socket_t socket) {
  auto& open = static_cast<ConnectionSockets*>(user)->open_;
  std::erase_if(open, [socket](const Entry& entry) { return entry.socket == socket; });
  platform::close_socket(static_cast<platform::NativeSocket>(socket));
  return 0;
}

CurlEasy::CurlEasy() : handle_(nullptr), sockets_(std::make_unique<ConnectionSockets>()) {
  ensure_curl_global_init();
  handle_ = curl_easy_init();
  if (handle_ == nullptr) throw std::bad_alloc();
}

CurlEasy::~CurlEasy() {
  // Before the record of the sockets: the cleanup closes the cached
  // connections through its callback.
  if (handle_ != nullptr) curl_easy_cleanup(handle_);
}

CurlEasy& CurlEasy::operator=(CurlEasy&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    sockets_ = std::move(other.sockets_);
  }
  return *this;
}

CurlHeaderList::~CurlHeaderList() { curl_slist_free_all(list_); }

CurlHeaderList& CurlHeaderList::operator=(CurlHeaderList&& other) noexcept {
  if (this != &other) {
    // curl_slist_free_all accepts null, so an empty list needs no check.
    curl_slist_free_all(list_);
    list_ = std::exchange(other.list_, nullptr);
  }
  return *this;
}

void CurlHeaderList::append(const std::string& line) {
  // A line break inside a value would start another header on the wire.
  if (line.find_first_of("\r\n") != std::string::npos) {
    throw InvalidHeader("Invalid header line: line breaks are not allowed in headers");
  }
  // The result goes to a temporary first: on failure libcurl returns null and leaves the old list
  // intact, which list_ must still own.
  curl_slist* extended = curl_slist_append(list_, line.c_str());
  if (extended == nullptr) throw InvalidHeader("Header refused by the HTTP client");
  list_ = extended;
}

CurlMime::~CurlMime() { curl_mime_free(mime_); }

CurlMime& CurlMime::operator=(CurlMime&& other) noexcept {
  if (this != &other) {
    curl_mime_free(mime_);
    mime_ = std::exchange(other.mime_, nullptr);
  }
  return *this;
}

int ProgressWatch::callback(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* watch = static_cast<ProgressWatch*>(user);
  const auto now = std::chrono::steady_clock::now();
  bool moved = down != watch->last_down_;
  const std::optional<bool> acknowledged =
      watch->sockets_ != nullptr ? watch->sockets_->acknowledged_more() : std::nullopt;
  moved = moved || (acknowledged ? *acknowledged : up != watch->last_up_);
  watch->last_down_ = down;
  watch->last_up_ = up;
  if (moved) {
    watch->last_activity_ = now;
  } else if (watch->limit_.count() > 0 && now - watch->last_activity_ >= watch->limit_) {
    watch->stalled_ = true;
    return 1;
  }
  if (watch->on_progress && !watch->on_progress(static_cast<std::uint64_t>(up))) return 1;
  return 0;
}

#if defined(_WIN32)
namespace {

// A CA bundle larger than this is no bundle of certificate authorities.
constexpr std::uintmax_t MAX_CA_BUNDLE_BYTES = 8 * 1024 * 1024;

// The bundle's text, read by its wide name; SSLError naming the file and the
// system's reason when it cannot be read.
std::string read_ca_bundle(const std::filesystem::path& file) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  if (error) {
    throw SSLError("Cannot read the CA bundle " + path_to_utf8(file) + ": " + error.message());
  }
  if (size > MAX_CA_BUNDLE_BYTES) {
    throw SSLError("The CA bundle " + path_to_utf8(file) + " is larger than " +
                   std::to_string(MAX_CA_BUNDLE_BYTES) + " bytes");
  }
  std::ifstream in(file, std::ios::binary);
  std::string text(static_cast<std::size_t>(size), '\0');
  if (!in || !in.read(text.data(), static_cast<std::streamsize>(text.size()))) {
    throw SSLError("Cannot read the CA bundle " + path_to_utf8(file));
  }
  return text;
}

}  // namespace
#endif

void apply_transport_policy(CurlEasy& curl, const TransportPolicy& policy,
                            CurlErrorBuffer& error_buffer, ProgressWatch& watch) {
  CURL* easy = curl.get();
  error_buffer[0] = '\0';
  set_curl_option(easy, CURLOPT_ERRORBUFFER, error_buffer.data());
  // Timeouts without signals: the transfers run on several threads.
  set_curl_option(easy, CURLOPT_NOSIGNAL, 1L);
  set_curl_option(easy, CURLOPT_PROTOCOLS_STR, "https");
  set_curl_option(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set_curl_option(easy, CURLOPT_FOLLOWLOCATION, policy.max_redirects > 0 ? 1L : 0L);
  if (policy.max_redirects > 0) set_curl_option(easy, CURLOPT_MAXREDIRS, policy.max_redirects);
  // Left at libcurl's default on purpose: credentials are not sent to another
  // host after a redirect (CURLOPT_UNRESTRICTED_AUTH stays off).
  set_curl_option(easy, CURLOPT_SSL_VERIFYPEER, policy.verify_tls ? 1L : 0L);
  set_curl_option(easy, CURLOPT_SSL_VERIFYHOST, policy.verify_tls ? 2L : 0L);
#if defined(_WIN32)
  // Windows trusts the system's certificate store (the user's and the
  // machine's ROOT stores) and, besides it, the bundle. The bundle goes in as
  // a blob read here: libcurl would pass over a bundle file it cannot load
  // once the store is imported, and a named bundle must not be skipped.
  set_curl_option(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  if (policy.ca_bundle && policy.verify_tls) {
    std::string pem = read_ca_bundle(*policy.ca_bundle);
    curl_blob blob{pem.data(), pem.size(), CURL_BLOB_COPY};
    set_curl_option(easy, CURLOPT_CAINFO_BLOB, &blob);
  }
#else
  if (policy.ca_bundle) {
    // OpenSSL opens the file by a UTF-8 name.
    set_curl_option(easy, CURLOPT_CAINFO, path_to_utf8(*policy.ca_bundle).c_str());
  }
#endif
  set_curl_option(easy, CURLOPT_CONNECTTIMEOUT, policy.connect_timeout_seconds);
  // Every connection's socket is recorded from its opening to its closing
  // (also by the cleanup of the handle, which the record outlives).
  set_curl_option(easy, CURLOPT_SOCKOPTFUNCTION, &ConnectionSockets::opened);
  set_curl_option(easy, CURLOPT_SOCKOPTDATA, &curl.sockets());
  set_curl_option(easy, CURLOPT_CLOSESOCKETFUNCTION, &ConnectionSockets::closed);
  set_curl_option(easy, CURLOPT_CLOSESOCKETDATA, &curl.sockets());
  watch.sockets_ = &curl.sockets();
  watch.limit_ = std::chrono::seconds(std::max(0L, policy.stall_seconds));
  watch.last_activity_ = std::chrono::steady_clock::now();
  watch.last_down_ = watch.last_up_ = 0;
  watch.stalled_ = false;
  set_curl_option(easy, CURLOPT_NOPROGRESS, 0L);
  set_curl_option(easy, CURLOPT_XFERINFOFUNCTION, &ProgressWatch::callback);
  set_curl_option(easy, CURLOPT_XFERINFODATA, &watch);
}

bool connected(CURL* easy) noexcept {
  // Set once the connection (a new one with its TLS handshake, or a kept one)
  // was there and the request was about to go; 0 while there was none. The
  // connect times are 0 for a kept connection too.
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  return pretransfer > 0;
}

bool BoundedAnswer::append(const char* data, std::size_t size) {
  if (size > limit_ - bytes_.size()) {
    overflow_ = true;
    return false;
  }
  bytes_.append(data, size);
  return true;
}

void throw_curl_error(CURLcode code, std::string_view error_buffer, long stream_stall_seconds) {
  std::string text =
      error_buffer.empty() ? std::string(curl_easy_strerror(code)) : std::string(error_buffer);
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      throw InvalidSchema(text);
    case CURLE_URL_MALFORMAT:
      throw InvalidURL(text);
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      throw ConnectionError(text);
    case CURLE_OPERATION_TIMEDOUT:
      // With 60 the text names the 60-second stall; with 0 it is libcurl's text alone.
      if (stream_stall_seconds > 0) {
        throw TimeoutError("No data received for " + std::to_string(stream_stall_seconds) +
                           " seconds; the download stalled (" + text + ")");
      }
      throw TimeoutError(text);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
      throw SSLError(text);
    case CURLE_TOO_MANY_REDIRECTS:
      throw TooManyRedirects(text);
    case CURLE_PARTIAL_FILE:
      throw ChunkedEncodingError(text);
    case CURLE_BAD_CONTENT_ENCODING:
      throw ContentDecodingError(text);
    case CURLE_WRITE_ERROR:
      throw OSError(text);
    case CURLE_OUT_OF_MEMORY:
      throw std::bad_alloc();
    // Codes without a kind of their own keep their number in the text.
    default:
      throw RequestError(text + " (libcurl code " + std::to_string(static_cast<int>(code)) + ")");
  }
}

}  // namespace zepra::common::detail
