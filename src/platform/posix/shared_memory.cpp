#include "platform/shared_memory.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zepra::platform {
namespace {

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

int lock(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Whether `name` still names the object open as `fd` (a last holder may have
// removed it, and another holder may have created a new one, meanwhile).
bool names_this_object(const std::string& name, int fd) {
  const int again = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (again < 0) return false;
  struct stat a {};
  struct stat b {};
  const bool same = ::fstat(fd, &a) == 0 && ::fstat(again, &b) == 0 && a.st_dev == b.st_dev &&
                    a.st_ino == b.st_ino;
  ::close(again);
  return same;
}

}  // namespace

// Every holder keeps a shared flock on the object while it lives; the system
// drops it when the holder's process ends in any way. A starting holder first
// tries the lock exclusively without waiting: getting it means that no other
// holder is alive, so the content is stale (or new) and is cleared, and this
// holder is the creator. Otherwise it waits for the shared lock, which only a
// holder that is still setting the region up can delay.
std::string user_shared_memory_name(std::string_view name) {
  return posix_shared_memory_name(std::string(name) + "-" + std::to_string(::geteuid()));
}

SharedMemoryRegion SharedMemoryRegion::open_or_create(std::string_view name, std::size_t size) {
  const std::string system_name = user_shared_memory_name(name);
  const std::string what = "shared memory " + system_name;
  // Each round either attaches or sees the name change under it (a last holder
  // removed it, or a creator died while setting up); a few rounds cover holders
  // that come and go.
  for (int round = 0; round < 100; ++round) {
    const int fd = ::shm_open(system_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) fail(errno, "cannot open " + what);
    auto give_up = [&](const char* action) {
      const int error = errno;
      ::close(fd);
      fail(error, std::string(action) + " " + what);
    };
    bool alone = lock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!alone) {
      if (errno != EWOULDBLOCK) give_up("cannot lock");
      if (lock(fd, LOCK_SH) != 0) give_up("cannot lock");
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) give_up("cannot inspect");
    // Another user made it first under this user's name: neither read nor
    // trust it.
    if (info.st_uid != ::geteuid()) {
      ::close(fd);
      fail(EACCES, what + " belongs to another user");
    }
    if (!names_this_object(system_name, fd) || (!alone && info.st_size <= 0)) {
      ::close(fd);
      continue;
    }
    std::size_t region_size = static_cast<std::size_t>(info.st_size);
    if (alone && region_size != size) {
      if (::ftruncate(fd, static_cast<off_t>(size)) != 0) give_up("cannot size");
      region_size = size;
    }
    void* view = ::mmap(nullptr, region_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) give_up("cannot map");
    if (alone) {
      std::memset(view, 0, region_size);
      if (lock(fd, LOCK_SH) != 0) {
        ::munmap(view, region_size);
        give_up("cannot lock");
      }
    }
    SharedMemoryRegion region;
    region.view_ = view;
    region.size_ = region_size;
    region.handle_ = fd;
    region.created_ = alone;
    region.system_name_ = system_name;
    return region;
  }
  fail(EAGAIN, "cannot attach to " + what);
}

void SharedMemoryRegion::reset() noexcept {
  if (view_) ::munmap(view_, size_);
  if (handle_ >= 0) {
    const int fd = static_cast<int>(handle_);
    // The last holder removes the name, as on Windows the region goes with its
    // last handle. A holder that is still starting waits for our exclusive
    // lock and then finds the name gone or new.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && names_this_object(system_name_, fd)) {
      ::shm_unlink(system_name_.c_str());
    }
    ::close(fd);
  }
  view_ = nullptr;
  size_ = 0;
  handle_ = -1;
}

}  // namespace zepra::platform
