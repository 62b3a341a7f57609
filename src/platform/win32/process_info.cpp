/*
 * Reports facts about the running process, such as its path, arguments and environment. Text is
 * fetched through the wide Windows calls and converted to UTF-8, so characters outside the ANSI
 * code page survive.
 */
#include "platform/process_info.hpp"

// <shellapi.h> needs the declarations of <windows.h> in front of it.
// clang-format off
#include "platform/win32/wincompat.hpp"
#include <shellapi.h>
// clang-format on

#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/win32/wide.hpp"

namespace zepra::platform {

std::filesystem::path executable_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0)
      throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                              "GetModuleFileNameW");
    // A path that does not fit is cut and the call returns the full buffer size, so only a smaller
    // result is complete. The buffer grows from 260 to 520, then 1040 characters.
    if (n < buffer.size()) {
      return std::filesystem::weakly_canonical(
          std::filesystem::path(std::wstring(buffer.data(), n)));
    }
    buffer.resize(buffer.size() * 2);
  }
}

namespace {

// CommandLineToArgvW puts the pointers and the strings in one block, so a single LocalFree
// releases both.
struct LocalFreeDeleter {
  void operator()(LPWSTR* block) const noexcept { ::LocalFree(block); }
};

}  // namespace

std::vector<std::string> main_arguments(int argc, const char* const* argv) {
  int count = 0;
  std::unique_ptr<LPWSTR, LocalFreeDeleter> wide(::CommandLineToArgvW(::GetCommandLineW(), &count));
  std::vector<std::string> out;
  if (!wide) {
    // Without the wide form the narrow arguments are the best there is.
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
    return out;
  }
  for (int i = 0; i < count; ++i) out.push_back(win32::to_utf8(wide.get()[i]));
  return out;
}

std::optional<std::string> get_env(const std::string& name) {
  const std::wstring wide_name = win32::to_wide(name);
  const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  // The size includes the terminating null, so a variable set to an empty string reports 1, and 0
  // means there is none.
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  // The second call counts without the null: for "abc" the size is 4 and `n` is 3.
  value.resize(n);
  return win32::to_utf8(value);
}

void unset_env(const std::string& name) {
  const std::wstring wide_name = win32::to_wide(name);
  // Both the process block (children, GetEnvironmentVariableW) and the C
  // runtime's copy (getenv) forget it.
  ::SetEnvironmentVariableW(wide_name.c_str(), nullptr);
  ::_wputenv_s(wide_name.c_str(), L"");
}

std::string os_name() { return "Windows"; }

long current_process_id() noexcept { return static_cast<long>(::GetCurrentProcessId()); }

std::optional<std::filesystem::path> user_state_directory() {
  const auto local = get_env("LOCALAPPDATA");
  // An empty variable is treated like a missing one, so no caller gets an empty path.
  if (!local || local->empty()) return std::nullopt;
  return std::filesystem::path(win32::to_wide(*local));
}

}  // namespace zepra::platform
