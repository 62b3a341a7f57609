#pragma once

// Internal to the HTTP transports (the request layer and the storage
// client): owners of libcurl handles, the one transport policy and the one
// translation of libcurl's result codes.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <curl/curl.h>

namespace zepra::common::detail {

// Initialises libcurl once per process (thread-safe).
void ensure_curl_global_init();

// Owns an easy handle. Move-only.
class CurlEasy {
 public:
  CurlEasy();
  ~CurlEasy();
  CurlEasy(CurlEasy&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  CurlEasy& operator=(CurlEasy&& other) noexcept;
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  CURL* get() const noexcept { return handle_; }

 private:
  CURL* handle_;
};

// Owns a header list. Move-only.
class CurlHeaderList {
 public:
  CurlHeaderList() = default;
  ~CurlHeaderList();
  CurlHeaderList(CurlHeaderList&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
  CurlHeaderList& operator=(CurlHeaderList&& other) noexcept;
  CurlHeaderList(const CurlHeaderList&) = delete;
  CurlHeaderList& operator=(const CurlHeaderList&) = delete;

  // Throws InvalidHeader when libcurl refuses the line.
  void append(const std::string& line);
  curl_slist* get() const noexcept { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// Owns a multipart form. Move-only.
class CurlMime {
 public:
  explicit CurlMime(CURL* easy) : mime_(curl_mime_init(easy)) {}
  ~CurlMime();
  CurlMime(CurlMime&& other) noexcept : mime_(std::exchange(other.mime_, nullptr)) {}
  CurlMime& operator=(CurlMime&& other) noexcept;
  CurlMime(const CurlMime&) = delete;
  CurlMime& operator=(const CurlMime&) = delete;

  curl_mime* get() const noexcept { return mime_; }

 private:
  curl_mime* mime_;
};

// Where libcurl writes the detailed text of a failed exchange.
using CurlErrorBuffer = std::array<char, CURL_ERROR_SIZE>;

// What every exchange of this system keeps to, whatever it carries.
struct TransportPolicy {
  // Certificate authorities to trust: instead of the system's on Linux,
  // besides the system's certificate store on Windows.
  std::optional<std::filesystem::path> ca_bundle;
  // Whether the server's certificate and host name are checked. Only a
  // request contract may switch it off; the storage never does.
  bool verify_tls = true;
  // Seconds to connect.
  long connect_timeout_seconds = 60;
  // Seconds without any byte in either direction that end the exchange (see
  // `ProgressWatch`); 0 sets no such guard.
  long stall_seconds = 60;
  // Redirects followed at most, each to https only; 0 follows none.
  long max_redirects = 0;
};

// The watch on a running exchange, from libcurl's progress callback (called
// at least once a second, also while no data flows): it ends the exchange
// when no byte moved in either direction for the policy's stall time, or
// when `on_progress` says so.
class ProgressWatch {
 public:
  // Called with the bytes of the request body sent so far; false ends the
  // exchange (CURLE_ABORTED_BY_CALLBACK). Empty: the exchange goes on.
  std::function<bool(std::uint64_t sent)> on_progress;
  // Whether the stall guard ended the exchange.
  bool stalled() const noexcept { return stalled_; }

 private:
  friend void apply_transport_policy(CURL*, const TransportPolicy&, CurlErrorBuffer&,
                                     ProgressWatch&);
  static int callback(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up);

  std::chrono::steady_clock::duration limit_{};
  std::chrono::steady_clock::time_point last_activity_;
  curl_off_t last_down_ = 0;
  curl_off_t last_up_ = 0;
  bool stalled_ = false;
};

// Sets the policy on `easy`: https only (also for redirects), TLS peer and
// host verification, the CA bundle (on Windows with the system's store; a
// bundle that cannot be read there throws `SSLError`), the connect timeout, redirects, no
// signals, `error_buffer` for libcurl's detailed text and `watch` for the
// stall guard (both must outlive the exchange; the watch takes libcurl's
// progress callback). Proxies are those the environment names
// (`https_proxy`, `no_proxy`), as libcurl reads them, for every exchange
// alike. Throws the kind of `throw_curl_error` when libcurl refuses an
// option.
void apply_transport_policy(CURL* easy, const TransportPolicy& policy,
                            CurlErrorBuffer& error_buffer, ProgressWatch& watch);

// Bytes of an answer kept in memory, up to a limit: `append` refuses what
// would go beyond it and remembers that it did, so that the write callback
// can end the transfer and the caller can say why.
class BoundedAnswer {
 public:
  explicit BoundedAnswer(std::size_t limit) : limit_(limit) {}
  // False (and nothing kept) when `size` more bytes would pass the limit.
  bool append(const char* data, std::size_t size);
  bool overflow() const noexcept { return overflow_; }
  std::size_t limit() const noexcept { return limit_; }
  std::string& bytes() noexcept { return bytes_; }
  const std::string& bytes() const noexcept { return bytes_; }

 private:
  std::size_t limit_;
  std::string bytes_;
  bool overflow_ = false;
};

// Throws the request error kind that matches `code`, with libcurl's detailed
// text from `error_buffer` when it has one. `stream_stall_seconds` > 0 names
// the stall guard in the text of a timeout.
[[noreturn]] void throw_curl_error(CURLcode code, std::string_view error_buffer,
                                   long stream_stall_seconds);

// Sets an option and throws on a refusal.
template <typename T>
void set_curl_option(CURL* easy, CURLoption option, T value) {
  const CURLcode code = curl_easy_setopt(easy, option, value);
  if (code != CURLE_OK) throw_curl_error(code, {}, 0);
}

}  // namespace zepra::common::detail
