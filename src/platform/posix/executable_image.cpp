#include "platform/executable_image.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/sendfile.h>
#endif

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/posix/process_detail.hpp"
#include "platform/process_info.hpp"

namespace zepra::platform {
namespace {

using posix_detail::throw_errno;

class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "write");
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

#if defined(__linux__)
// Copies the opened file into a sealed memory file: once sealed, nobody (this
// process included) can change its bytes, so what is checked is what runs.
int sealed_copy(int source, const std::filesystem::path& path) {
  ScopedFd copy(::memfd_create(path.filename().c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (copy.get() < 0) throw_errno(errno, "cannot copy " + path.string());
  // The kernel copies, without passing the bytes through this process; a
  // source that sendfile cannot read is copied through a buffer.
  bool copied = false;
  for (;;) {
    const ssize_t n = ::sendfile(copy.get(), source, nullptr, std::size_t{1} << 30);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL || errno == ENOSYS) break;
      throw_errno(errno, "cannot copy " + path.string());
    }
    if (n == 0) {
      copied = true;
      break;
    }
  }
  char buffer[1 << 16];
  while (!copied) {
    const ssize_t n = ::read(source, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "cannot read " + path.string());
    }
    if (n == 0) break;
    write_all(copy.get(), buffer, static_cast<std::size_t>(n));
  }
  if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) <
      0) {
    throw_errno(errno, "cannot seal copy of " + path.string());
  }
  return copy.release();
}
#endif

}  // namespace

ExecutableImage ExecutableImage::open(const std::filesystem::path& path) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) throw_errno(errno, "cannot open " + path.string());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw_errno(errno, "cannot stat " + path.string());
  if (!S_ISREG(info.st_mode)) throw_errno(EACCES, path.string() + " is not a regular file");
#if defined(__linux__)
  return ExecutableImage(path, sealed_copy(fd.get(), path));
#else
  return ExecutableImage(path, fd.release());
#endif
}

void ExecutableImage::reset() const noexcept {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

void ExecutableImage::read(const std::function<void(std::string_view chunk)>& sink) const {
  if (handle_ < 0) throw std::system_error(EBADF, std::generic_category(), "no file held");
  char buffer[1 << 16];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(static_cast<int>(handle_), buffer, sizeof buffer, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "cannot read " + path_.string());
    }
    if (n == 0) return;
    offset += n;
    sink(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

void ExecutableImage::view(const std::function<void(std::string_view bytes)>& consumer) const {
  if (handle_ < 0) throw std::system_error(EBADF, std::generic_category(), "no file held");
  const int fd = static_cast<int>(handle_);
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw_errno(errno, "cannot stat " + path_.string());
  const auto size = static_cast<std::size_t>(info.st_size);
  if (size == 0) {
    consumer({});
    return;
  }
#if defined(MAP_POPULATE)
  // All pages mapped in one go: the check reads every byte once.
  constexpr int flags = MAP_PRIVATE | MAP_POPULATE;
#else
  constexpr int flags = MAP_PRIVATE;
#endif
  void* mapped = ::mmap(nullptr, size, PROT_READ, flags, fd, 0);
  if (mapped == MAP_FAILED) {
    consumer(read_all());
    return;
  }
  struct Unmap {
    void* address;
    std::size_t size;
    ~Unmap() { ::munmap(address, size); }
  } unmap{mapped, size};
  consumer(std::string_view(static_cast<const char*>(mapped), size));
}

ProcessResult ExecutableImage::run(const std::vector<std::string>& argv,
                                   const ProcessOptions& options) const {
  if (handle_ < 0) throw std::system_error(EBADF, std::generic_category(), "no file held");
  // The child runs from a sealed in-memory copy, which the kernel names
  // "/memfd:..."; it learns the file it came from here, so that its own
  // directory (root, logs, store) and version are those of that file.
  ProcessOptions with_path = options;
  with_path.environment.emplace_back(std::string(HELD_IMAGE_PATH_VARIABLE),
                                     std::filesystem::absolute(path_).string());
  return posix_detail::run(argv, with_path, static_cast<int>(handle_));
}

}  // namespace zepra::platform
