// The parts of SharedMemoryRegion that are the same on every platform.
#include <utility>

#include "platform/shared_memory.hpp"

namespace zepra::platform {

// Leaves `other` with a null view and handle -1, so that its own reset unmaps and closes nothing.
SharedMemoryRegion::SharedMemoryRegion(SharedMemoryRegion&& other) noexcept
    : view_(std::exchange(other.view_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      handle_(std::exchange(other.handle_, -1)),
      created_(other.created_),
      system_name_(std::move(other.system_name_)) {}

SharedMemoryRegion& SharedMemoryRegion::operator=(SharedMemoryRegion&& other) noexcept {
  if (this != &other) {
    // Must come before the fields are overwritten: it releases the old mapping and handle, and on
    // POSIX needs the old system_name_ to remove the name.
    reset();
    view_ = std::exchange(other.view_, nullptr);
    size_ = std::exchange(other.size_, 0);
    handle_ = std::exchange(other.handle_, -1);
    created_ = other.created_;
    system_name_ = std::move(other.system_name_);
  }
  return *this;
}

SharedMemoryRegion::~SharedMemoryRegion() { reset(); }

std::string posix_shared_memory_name(std::string_view name) {
  std::string out = "/";
  for (const char c : name) {
    // Escaping the escape character keeps names distinct: "a/b" gives "/a%2Fb", while a literal
    // "a%2Fb" gives "/a%252Fb".
    if (c == '%') {
      out += "%25";
    } else if (c == '/') {
      out += "%2F";
    } else if (c == '\0') {
      out += "%00";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace zepra::platform
