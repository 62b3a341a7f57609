/*
 * Creates folders and files with owner-only modes, replaces a file's content by renaming a
 * finished copy over it, and checks who may read a file. Creation and replacement throw
 * std::system_error with a path in the message, while the readability check turns failure into
 * false.
 */
#include "platform/private_files.hpp"

#include <cerrno>
#include <random>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os_handle.hpp"

namespace zepra::platform {
namespace {

[[noreturn]] void throw_errno(int error, const std::string& what,
                              const std::filesystem::path& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

}  // namespace

void create_private_directories(const std::filesystem::path& path) {
  if (path.empty()) return;
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return;
    throw_errno(ENOTDIR, "cannot create folder", path);
  }
  const std::filesystem::path parent = path.parent_path();
  // With only /a present, /a/b/c recurses up to /a, then makes /a/b and /a/b/c on the way back.
  // The root is its own parent, so the comparison stops the recursion there.
  if (!parent.empty() && parent != path) create_private_directories(parent);
  // mkdir applies the umask, which only takes bits away from 0700.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    throw_errno(errno, "cannot create folder", path);
  }
}

void create_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600);
  if (fd < 0) throw_errno(errno, "cannot create", path);
  ::close(fd);
}

void replace_private_file(const std::filesystem::path& path, std::string_view content, bool) {
  std::random_device random;
  // Staged in the target's own folder, since rename cannot cross file systems: /d/log gets
  // /d/.log.new- and a number.
  const std::filesystem::path staged =
      path.parent_path() /
      ("." + path.filename().string() + ".new-" + std::to_string(random() & 0xFFFFFFu));
  const int fd =
      ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600);
  if (fd < 0) throw_errno(errno, "cannot create", staged);
  OsHandle handle(fd);
  // Takes the error as an argument because close and unlink may overwrite errno.
  const auto fail = [&](int error, const std::string& what) {
    handle.close();
    ::unlink(staged.c_str());
    throw_errno(error, what, path);
  };
  std::string_view rest = content;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) fail(written < 0 ? errno : EIO, "cannot write");
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  // Flushed before the rename, so that after a crash the name does not lead to content that never
  // reached the disk.
  if (::fsync(fd) != 0) fail(errno, "cannot write");
  handle.close();
  if (::rename(staged.c_str(), path.c_str()) != 0) fail(errno, "cannot replace");
}

bool readable_by_others(const std::filesystem::path& path) noexcept {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;
  // Mode 0640 gives true; 0600 and 0620 give false.
  return (status.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

}  // namespace zepra::platform
