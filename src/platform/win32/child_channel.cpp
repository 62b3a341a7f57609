#include "platform/child_channel.hpp"

#include <charconv>
#include <cstdint>

#include "platform/process_info.hpp"
#include "platform/win32/wincompat.hpp"

namespace zepra::platform {

std::optional<ChannelWriter> ChannelWriter::from_environment(const std::string& variable) {
  const std::optional<std::string> text = get_env(variable);
  if (!text || text->empty()) return std::nullopt;
  unset_env(variable);
  const std::string_view value(*text);
  std::uintptr_t number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  const auto handle = reinterpret_cast<HANDLE>(number);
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
  const auto file = reinterpret_cast<HANDLE>(handle_.get());
  while (!data.empty()) {
    const DWORD piece = data.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(file, data.data(), piece, &written, nullptr)) {
      return {static_cast<int>(::GetLastError()), std::system_category()};
    }
    if (written == 0) return {ERROR_WRITE_FAULT, std::system_category()};
    data.remove_prefix(written);
  }
  return {};
}

}  // namespace zepra::platform
