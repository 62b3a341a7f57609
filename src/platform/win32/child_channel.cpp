/*
 * Takes over a pipe or file handle whose number an environment variable holds, and writes to it.
 * The variable is read and removed first, then the number is checked, and only a handle that
 * passes gets an owner.
 */
#include "platform/child_channel.hpp"

#include <charconv>
#include <cstdint>

#include "platform/process_info.hpp"
#include "platform/win32/wincompat.hpp"

namespace zepra::platform {

std::optional<ChannelWriter> ChannelWriter::from_environment(const std::string& variable) {
  const std::optional<std::string> text = get_env(variable);
  if (!text || text->empty()) return std::nullopt;
  // Removed before the checks, so a bad value throws once and a later call finds nothing.
  unset_env(variable);
  const std::string_view value(*text);
  std::uintptr_t number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  const auto handle = reinterpret_cast<HANDLE>(number);
  // The whole text must be a nonzero decimal number: "12x" parses as 12 but stops before the x, so
  // the system is not asked.
  const DWORD type = error == std::errc() && end == value.data() + value.size() && number != 0
                         ? ::GetFileType(handle)
                         : FILE_TYPE_UNKNOWN;
  if (type != FILE_TYPE_PIPE && type != FILE_TYPE_DISK) {
    throw std::system_error(ERROR_INVALID_HANDLE, std::system_category(),
                            variable + " names no open pipe or file");
  }
  // Ours alone: a program this one starts does not inherit it.
  ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
  return ChannelWriter(OsHandle(static_cast<std::intptr_t>(number)));
}

std::error_code ChannelWriter::write_all(std::string_view data) noexcept {
  return handle_.write_all(data);
}

}  // namespace zepra::platform
