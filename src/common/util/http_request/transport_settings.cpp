// The request layer's transport settings, apart from the code that uses
// libcurl: the deployment settings set them in every program, also in one that
// makes no request and so never loads libcurl.
#include <mutex>

#include "common/util/http_request/transport_settings.hpp"

namespace zepra::common {
namespace {

std::mutex settings_mutex;
HTTPTransportSettings& settings_storage() {
  static HTTPTransportSettings settings;
  return settings;
}

}  // namespace

void set_http_transport_settings(HTTPTransportSettings settings) {
  std::lock_guard lock(settings_mutex);
  settings_storage() = std::move(settings);
}

HTTPTransportSettings http_transport_settings() {
  std::lock_guard lock(settings_mutex);
  return settings_storage();
}

}  // namespace zepra::common
