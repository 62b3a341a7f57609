#pragma once

#include <cstdint>
#include <string_view>
#include <system_error>
#include <utility>

namespace zepra::platform {

// An open file of the operating system owned by one object: a file
// descriptor on POSIX, a HANDLE on Windows, kept as an integer so that the
// headers need no system header. Closed on destruction; -1 holds nothing.
class OsHandle {
 public:
  OsHandle() noexcept = default;
  explicit OsHandle(std::intptr_t handle) noexcept : handle_(handle) {}
  OsHandle(OsHandle&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  OsHandle& operator=(OsHandle&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
  }
  OsHandle(const OsHandle&) = delete;
  OsHandle& operator=(const OsHandle&) = delete;
  ~OsHandle() { close(); }

  std::intptr_t get() const noexcept { return handle_; }
  bool valid() const noexcept { return handle_ != -1; }
  // Closes the handle now (errors are ignored: nothing is buffered here).
  void close() noexcept;
  // Writes all of `data`, in as many writes as the system takes (interrupted
  // writes are tried again); the system's error of the write that failed.
  std::error_code write_all(std::string_view data) const noexcept;

 private:
  std::intptr_t handle_ = -1;
};

}  // namespace zepra::platform
