#include "platform/append_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace zepra::platform {

AppendFile AppendFile::open(const std::filesystem::path& path) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int error = errno;
    // O_NOFOLLOW answers ELOOP for a link at the last part of the path.
    throw std::system_error(error, std::generic_category(), "cannot open " + path.string());
  }
  // The umask may take bits away, never add any: a new file is 0600 or less.
  // A file that existed keeps its mode.
  OsHandle handle(fd);
  return AppendFile(std::move(handle));
}

std::error_code AppendFile::write_all(std::string_view data) noexcept {
  return handle_.write_all(data);
}

}  // namespace zepra::platform
