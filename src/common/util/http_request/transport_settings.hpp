#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace zepra::common {

// Process-wide transport settings of the request layer.
struct HTTPTransportSettings {
  // Certificate authorities to trust instead of the system's; absent uses the
  // system store.
  std::optional<std::filesystem::path> ca_bundle;
  // A streamed transfer that receives no data for this long ends with a
  // TimeoutError (streamed requests carry no timeout of their own).
  std::chrono::seconds stream_stall_timeout{60};
  // Redirects followed at most (https only).
  long max_redirects = 5;
  // Bytes of an answer held in memory at most (every answer but a download
  // into a file), counted once its content encoding is undone: the platform's
  // JSON answers are a few KiB, 4 MiB leaves them room. A longer answer ends
  // its transfer and is not kept: the call gets the status and no text, which
  // its reader takes as an unreadable answer.
  std::size_t max_answer_bytes = 4 * 1024 * 1024;
  // An answer (or download) whose content encoding expands it more than this
  // many times, beyond its first `decoding_allowance` bytes, is refused as one
  // beyond its bound: a few KiB of gzip must not become gigabytes.
  std::uint64_t max_decoding_ratio = 100;
  std::uint64_t decoding_allowance = 1024 * 1024;
};

// Replaces the transport settings; requests started afterwards use them.
void set_http_transport_settings(HTTPTransportSettings settings);
HTTPTransportSettings http_transport_settings();

}  // namespace zepra::common
