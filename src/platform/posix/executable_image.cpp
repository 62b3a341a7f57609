#include "platform/executable_image.hpp"

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The piece in which the file is read, observed and copied: large enough that
// the calls cost nothing beside the bytes, small enough to stay in the cache
// between the observer and the copy.
constexpr std::size_t PIECE = std::size_t{1} << 20;

// Reads `fd` from its start to its end, handing each piece to `piece`.
template <typename Piece>
void read_pieces(int fd, const std::filesystem::path& path, Piece&& piece) {
  const std::unique_ptr<char[]> buffer(new char[PIECE]);
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.get(), PIECE, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "cannot read " + path.string());
    }
    if (n == 0) return;
    offset += n;
    piece(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
  }
}

#if defined(__linux__)
// Copies the opened file into a sealed memory file, handing each piece to
// `observe` on the way: once sealed, nobody (this process included) can change
// its bytes, so what is checked is what runs.
int sealed_copy(int source, const std::filesystem::path& path,
                const ExecutableImage::Observer& observe) {
  ScopedFd copy(::memfd_create(path.filename().c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (copy.get() < 0) throw_errno(errno, "cannot copy " + path.string());
  read_pieces(source, path, [&](std::string_view piece) {
    if (observe) observe(piece);
    write_all(copy.get(), piece.data(), piece.size());
  });
  if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) <
      0) {
    throw_errno(errno, "cannot seal copy of " + path.string());
  }
  return copy.release();
}
#endif

}  // namespace

ExecutableImage ExecutableImage::open(const std::filesystem::path& path, const Observer& observe) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) throw_errno(errno, "cannot open " + path.string());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw_errno(errno, "cannot stat " + path.string());
  if (!S_ISREG(info.st_mode)) throw_errno(EACCES, path.string() + " is not a regular file");
#if defined(__linux__)
  return ExecutableImage(path, sealed_copy(fd.get(), path, observe));
#else
  if (observe) read_pieces(fd.get(), path, observe);
  return ExecutableImage(path, fd.release());
#endif
}

void ExecutableImage::reset() const noexcept {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

void ExecutableImage::read(const std::function<void(std::string_view chunk)>& sink) const {
  if (handle_ < 0) throw std::system_error(EBADF, std::generic_category(), "no file held");
  read_pieces(static_cast<int>(handle_), path_, sink);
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
