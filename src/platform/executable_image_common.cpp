// The parts of ExecutableImage that are the same on every platform.
#include <string>
#include <string_view>
#include <utility>

#include "platform/executable_image.hpp"

namespace zepra::platform {

// The source is left at -1, the value reset() skips, so only one object closes the handle.
ExecutableImage::ExecutableImage(ExecutableImage&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

ExecutableImage& ExecutableImage::operator=(ExecutableImage&& other) noexcept {
  if (this != &other) {
    // The handle held so far is released before it is overwritten; without the self check, this
    // would close the handle being kept.
    reset();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

ExecutableImage::~ExecutableImage() { reset(); }

std::string ExecutableImage::read_all() const {
  std::string out;
  read([&](std::string_view chunk) { out.append(chunk); });
  return out;
}

}  // namespace zepra::platform
