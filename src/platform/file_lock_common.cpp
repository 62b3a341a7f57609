// The parts of FileLock that are the same on every platform.
#include <utility>

#include "platform/file_lock.hpp"

namespace zepra::platform {

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    reset();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() { reset(); }

}  // namespace zepra::platform
