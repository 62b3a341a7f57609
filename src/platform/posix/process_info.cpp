/*
 * Answers questions about the running process from /proc, the environment and uname. Paths taken
 * from the environment count only when they start with a slash; a relative or empty one is treated
 * as unset.
 */
#include "platform/process_info.hpp"

#include <cstdlib>
#include <system_error>
#include <vector>

#include <sys/utsname.h>
#include <unistd.h>

namespace zepra::platform {

std::filesystem::path executable_path() {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) throw std::system_error(errno, std::generic_category(), "readlink /proc/self/exe");
    // readlink cuts a long target short without an error, so a result that fills the buffer may be
    // incomplete and is read again with twice the room: 4096 bytes, then 8192. It adds no
    // terminating null, hence the explicit length.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      std::string path(buffer.data(), static_cast<std::size_t>(n));
      // Started from a held copy (ExecutableImage::run): the file it was
      // copied from, as the starter named it.
      if (path.starts_with("/memfd:")) {
        const char* held = std::getenv(HELD_IMAGE_PATH_VARIABLE.data());
        if (held && held[0] == '/') return std::filesystem::path(held);
      }
      return std::filesystem::path(path);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::vector<std::string> main_arguments(int argc, const char* const* argv) {
  std::vector<std::string> out;
  // A null entry becomes an empty string, since std::string must not be built from null.
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
  return out;
}

std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // A variable set to nothing gives an empty string, not nullopt.
  if (!value) return std::nullopt;
  return std::string(value);
}

void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

long current_process_id() noexcept { return static_cast<long>(::getpid()); }

std::optional<std::filesystem::path> user_state_directory() {
  if (const auto state = get_env("XDG_STATE_HOME"); state && state->starts_with('/')) {
    return std::filesystem::path(*state);
  }
  if (const auto home = get_env("HOME"); home && home->starts_with('/')) {
    return std::filesystem::path(*home) / ".local" / "state";
  }
  return std::nullopt;
}

std::string os_name() {
  struct utsname info {};
  if (::uname(&info) != 0) return "Linux";
  return info.sysname;
}

}  // namespace zepra::platform
