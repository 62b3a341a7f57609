/*
 * Opens regular files for reading, reports their facts and reads them at given offsets. One
 * conversion from the system's stat record serves both the lookup by path and the one on the open
 * descriptor. The latter keeps describing the file that was opened, even when its name later leads
 * to another.
 */
#include "platform/read_only_file.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zepra::platform {

namespace {

FileFacts facts_of(const struct stat& info) {
  FileFacts facts;
  facts.identity = {static_cast<std::uint64_t>(info.st_dev),
                    static_cast<std::uint64_t>(info.st_ino)};
  facts.size = static_cast<std::uint64_t>(info.st_size);
  // Nanoseconds since the epoch: 2 s and 5 ns give 2000000005. Casting before the multiplication
  // keeps it in 64 bits even where time_t is narrower.
  facts.modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                   static_cast<std::int64_t>(info.st_mtim.tv_nsec);
  facts.changed = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 +
                  static_cast<std::int64_t>(info.st_ctim.tv_nsec);
  facts.regular = S_ISREG(info.st_mode);
  return facts;
}

[[noreturn]] void fail(int error, const char* action, const std::filesystem::path& path) {
  throw std::system_error(error, std::generic_category(),
                          std::string(action) + " " + path.string());
}

}  // namespace

FileFacts file_facts_no_follow(const std::filesystem::path& path) {
  struct stat info {};
  // lstat examines the link itself; stat would report its target, and the link test below could
  // not succeed.
  if (::lstat(path.c_str(), &info) != 0) fail(errno, "cannot read the facts of", path);
  if (S_ISLNK(info.st_mode)) {
    fail(static_cast<int>(std::errc::too_many_symbolic_link_levels), "refusing the link", path);
  }
  return facts_of(info);
}

ReadOnlyFile ReadOnlyFile::open(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO put in the file's place must not hold the open until a
  // writer comes; it is refused below. On a regular file the flag changes
  // nothing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // O_NOFOLLOW answers ELOOP for a link at the last part of the path.
    fail(errno, "cannot open", path);
  }
  ReadOnlyFile file{OsHandle(fd)};
  // Checked on the descriptor rather than the path, so the file tested is the one later read.
  if (!file.facts().regular) {
    fail(static_cast<int>(std::errc::invalid_argument), "not a regular file:", path);
  }
  return file;
}

FileFacts ReadOnlyFile::facts() const {
  struct stat info {};
  if (::fstat(static_cast<int>(handle_.get()), &info) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot read the facts of a file");
  }
  return facts_of(info);
}

std::size_t ReadOnlyFile::read_at(std::uint64_t offset, void* buffer, std::size_t length) const {
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < length) {
    // pread takes its own offset and leaves the descriptor's position alone. Asking for 100 bytes
    // at offset 950 of a 1000-byte file gets 50, then 0 at offset 1000, and returns 50, so a short
    // count means the end was reached.
    const ssize_t got = ::pread(static_cast<int>(handle_.get()), out + done, length - done,
                                static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::system_error(errno, std::generic_category(), "cannot read a file");
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

}  // namespace zepra::platform
