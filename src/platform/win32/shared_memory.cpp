#include "platform/shared_memory.hpp"

#include <system_error>

#include "platform/win32/wide.hpp"
#include "platform/win32/wincompat.hpp"

namespace zepra::platform {
namespace {

[[noreturn]] void fail(DWORD error, const std::string& what) {
  throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

// The textual SID of the user this process runs as.
std::string current_user_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    fail(::GetLastError(), "cannot read the user's token");
  }
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(token);
    fail(error, "cannot read the user's SID");
  }
  ::CloseHandle(token);
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) {
    fail(::GetLastError(), "cannot write the user's SID");
  }
  std::string sid = win32::to_utf8(text);
  ::LocalFree(text);
  return sid;
}

}  // namespace

std::string user_shared_memory_name(std::string_view name) {
  static const std::string sid = current_user_sid();
  return "Local\\" + std::string(name) + "-" + sid;
}

// A named file mapping backed by the paging file lasts as long as some process
// holds a handle to it, so a holder that ends in any way leaves nothing behind.
SharedMemoryRegion SharedMemoryRegion::open_or_create(std::string_view name, std::size_t size) {
  const std::string text = user_shared_memory_name(name);
  const std::wstring wide_name = win32::to_wide(text);
  bool created = false;
  HANDLE mapping = ::OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, wide_name.c_str());
  if (!mapping) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) fail(error, "cannot open shared memory " + text);
    const auto wide_size = static_cast<unsigned long long>(size);
    mapping = ::CreateFileMappingW(
        INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(wide_size >> 32),
        static_cast<DWORD>(wide_size & 0xffffffffULL), wide_name.c_str());
    if (!mapping) fail(::GetLastError(), "cannot create shared memory " + text);
    // Another process may have created it in the meantime; then it is opened.
    created = ::GetLastError() != ERROR_ALREADY_EXISTS;
  }
  void* view = ::MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  if (!view) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(mapping);
    fail(error, "cannot map shared memory " + text);
  }
  MEMORY_BASIC_INFORMATION info{};
  if (::VirtualQuery(view, &info, sizeof(info)) == 0) {
    const DWORD error = ::GetLastError();
    ::UnmapViewOfFile(view);
    ::CloseHandle(mapping);
    fail(error, "cannot inspect shared memory " + text);
  }
  SharedMemoryRegion region;
  region.view_ = view;
  // A new mapping of the paging file is zero-filled; an opened one reports its
  // size rounded up to whole pages.
  region.size_ = created ? size : static_cast<std::size_t>(info.RegionSize);
  region.handle_ = reinterpret_cast<std::intptr_t>(mapping);
  region.created_ = created;
  region.system_name_ = text;
  return region;
}

void SharedMemoryRegion::reset() noexcept {
  if (view_) ::UnmapViewOfFile(view_);
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  view_ = nullptr;
  size_ = 0;
  handle_ = -1;
}

}  // namespace zepra::platform
