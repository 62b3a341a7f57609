#pragma once

#include <chrono>
#include <cstddef>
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
  // into a file); a longer one fails with RequestError.
  std::size_t max_answer_bytes = 32 * 1024 * 1024;
};

// Replaces the transport settings; requests started afterwards use them.
void set_http_transport_settings(HTTPTransportSettings settings);
HTTPTransportSettings http_transport_settings();

}  // namespace zepra::common
