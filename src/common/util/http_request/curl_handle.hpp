#pragma once

// Internal to the request layer: owners of libcurl handles and the one
// translation of libcurl's result codes.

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
