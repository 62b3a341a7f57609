#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zepra::platform {

// A named region of shared memory that every process of the same user opening
// the same name sees, mapped read-write into this process. Names are the
// user's own, so that another user can neither squat a name nor plant a
// value: on POSIX the user id is part of the system name, the object is made
// owner-only, and one that another user owns is refused; on Windows the name
// lives in the session's own namespace ("Local\") with the user's SID.
//
// The region lives exactly as long as some holder has it open, on every
// system: on Windows that is how named file mappings behave; on POSIX, where a
// name would outlive a holder that crashed, every holder keeps a shared
// advisory lock on the region while it lives, and a holder that finds no other
// holder clears the region and counts as its creator. The last holder to go
// removes the name.
//
// Move-only; the mapping and the handle are released on destruction, and
// failures while releasing are ignored.
class SharedMemoryRegion {
 public:
  // Opens the region `name` of this user (`user_shared_memory_name`) or, when
  // none is held, creates it with `size` bytes, all zero. An opened region
  // keeps the size the system reports, which may exceed the size it was
  // created with. Fails with std::system_error, with
  // std::errc::permission_denied when the name is another user's.
  static SharedMemoryRegion open_or_create(std::string_view name, std::size_t size);

  SharedMemoryRegion(SharedMemoryRegion&& other) noexcept;
  SharedMemoryRegion& operator=(SharedMemoryRegion&& other) noexcept;
  SharedMemoryRegion(const SharedMemoryRegion&) = delete;
  SharedMemoryRegion& operator=(const SharedMemoryRegion&) = delete;
  ~SharedMemoryRegion();

  std::byte* data() const noexcept { return static_cast<std::byte*>(view_); }
  std::size_t size() const noexcept { return size_; }
  // True when this holder made the region (no other holder had it open).
  bool created() const noexcept { return created_; }

 private:
  SharedMemoryRegion() = default;
  void reset() noexcept;

  void* view_ = nullptr;
  std::size_t size_ = 0;
  std::intptr_t handle_ = -1;
  bool created_ = false;
  std::string system_name_;
};

// The POSIX name of the region `name`: "/" followed by `name` with "%", "/"
// and NUL written as "%25", "%2F" and "%00", so that every name maps to a
// distinct valid name.
std::string posix_shared_memory_name(std::string_view name);

// The system's name of this user's region `name`: on POSIX
// `posix_shared_memory_name` of `name` + "-" + the effective user id; on
// Windows "Local\" + `name` + "-" + the user's SID.
std::string user_shared_memory_name(std::string_view name);

}  // namespace zepra::platform
