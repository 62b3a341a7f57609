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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

namespace zepra::common::detail {

// Initialises libcurl once per process (thread-safe).
void ensure_curl_global_init();

// Where libcurl writes the detailed text of a failed exchange.
using CurlErrorBuffer = std::array<char, CURL_ERROR_SIZE>;

class CurlEasy;
struct TransportPolicy;
class ProgressWatch;

// The sockets of one easy handle's connections, as libcurl opens and closes
// them (the transport policy sets the callbacks), so that the stall guard can
// ask the system how much of what was sent the peer has acknowledged. Used by
// the thread that runs the handle's exchange.
class ConnectionSockets {
 public:
  // Whether the peer acknowledged more bytes on any of the sockets since the
  // last call; absent when the system tells for none of them.
  std::optional<bool> acknowledged_more();

 private:
  friend void apply_transport_policy(CurlEasy&, const TransportPolicy&, CurlErrorBuffer&,
                                     ProgressWatch&);
  static int opened(void* user, curl_socket_t socket, curlsocktype purpose);
  static int closed(void* user, curl_socket_t socket);

  struct Entry {
    curl_socket_t socket;
    std::uint64_t acknowledged = 0;
  };
  std::vector<Entry> open_;
};

// Owns an easy handle and the record of its sockets, which outlives it (the
// handle's cached connections are closed by its cleanup). Move-only.
class CurlEasy {
 public:
  CurlEasy();
  ~CurlEasy();
  CurlEasy(CurlEasy&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)), sockets_(std::move(other.sockets_)) {}
  CurlEasy& operator=(CurlEasy&& other) noexcept;
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  CURL* get() const noexcept { return handle_; }
  ConnectionSockets& sockets() const noexcept { return *sockets_; }

 private:
  CURL* handle_;
  std::unique_ptr<ConnectionSockets> sockets_;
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

// What every exchange of this system keeps to, whatever it carries.
struct TransportPolicy {
  // Certificate authorities to trust: instead of the system's on Linux,
  // besides the system's certificate store on Windows.
  std::optional<std::filesystem::path> ca_bundle;
  // Whether the server's certificate and host name are checked. Only a
  // request contract may switch it off; the storage never does.
  bool verify_tls = true;
  // Seconds to connect: name resolution, TCP and the TLS handshake.
  long connect_timeout_seconds = 60;
  // Seconds in which neither a byte of the answer arrives nor the peer
  // acknowledges a byte of the request that end the exchange (see
  // `ProgressWatch`); 0 sets no such guard.
  long stall_seconds = 60;
  // Redirects followed at most, each to https only; 0 follows none.
  long max_redirects = 0;
};

// The watch on a running exchange, from libcurl's progress callback (called
// at least once a second, also while no data flows): it ends the exchange
// when nothing moved for the policy's stall time, or when `on_progress` says
// so. Moving means a byte of the answer arrived, or the peer acknowledged a
// byte of the request on the connection's TCP. The bytes that libcurl has
// handed to the socket do not count where the system tells what was
// acknowledged: the system takes a whole buffer of them at once (megabytes on
// a fast local link) and then drains it at the link's pace, so that on a
// slow link the last of a body is handed over long before it is delivered.
// Where the system does not tell, the bytes handed over count instead.
class ProgressWatch {
 public:
  // Called with the bytes of the request body sent so far; false ends the
  // exchange (CURLE_ABORTED_BY_CALLBACK). Empty: the exchange goes on.
  std::function<bool(std::uint64_t sent)> on_progress;
  // Whether the stall guard ended the exchange.
  bool stalled() const noexcept { return stalled_; }

 private:
  friend void apply_transport_policy(CurlEasy&, const TransportPolicy&, CurlErrorBuffer&,
                                     ProgressWatch&);
  static int callback(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up);

  ConnectionSockets* sockets_ = nullptr;
  std::chrono::steady_clock::duration limit_{};
  std::chrono::steady_clock::time_point last_activity_;
  curl_off_t last_down_ = 0;
  curl_off_t last_up_ = 0;
  bool stalled_ = false;
};

// Sets the policy on `easy`: https only (also for redirects), TLS peer and
// host verification, the CA bundle (on Windows with the system's store; a
// bundle that cannot be read there throws `SSLError`), the connect timeout,
// redirects, no signals, `error_buffer` for libcurl's detailed text, the
// record of the handle's sockets, and `watch` for the stall guard (the buffer
// and the watch must outlive the exchange; the watch takes libcurl's progress
// callback). Proxies are those the environment names (`https_proxy`,
// `no_proxy`), as libcurl reads them, for every exchange alike. Throws the
// kind of `throw_curl_error` when libcurl refuses an option.
void apply_transport_policy(CurlEasy& easy, const TransportPolicy& policy,
                            CurlErrorBuffer& error_buffer, ProgressWatch& watch);

// Whether the exchange that `easy` made last got as far as a connection to
// the server (TCP and, for https, TLS; a new one or one kept from before).
bool connected(CURL* easy) noexcept;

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
