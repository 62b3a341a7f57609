#include "platform/executable_image.hpp"

#include <system_error>
#include <utility>

#include "platform/win32/process_detail.hpp"
#include "platform/win32/wide.hpp"
#include "platform/win32/wincompat.hpp"

namespace zepra::platform {
namespace {

[[noreturn]] void throw_last_error(const std::string& what) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

ExecutableImage ExecutableImage::open(const std::filesystem::path& path) {
  // Read sharing only: while this handle is open nobody may write, rename or
  // delete the file, and CreateProcessW (which opens it for reading and
  // executing) still can.
  HANDLE file = ::CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    throw_last_error("cannot open " + win32::to_utf8(path.wstring()));
  BY_HANDLE_FILE_INFORMATION info{};
  // CreateFileW also opens devices and pipes, so the type is tested on the handle itself. No
  // object owns the handle yet, hence the explicit close before the throw.
  if (!::GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || ::GetFileType(file) != FILE_TYPE_DISK) {
    ::CloseHandle(file);
    throw std::system_error(ERROR_ACCESS_DENIED, std::system_category(),
                            win32::to_utf8(path.wstring()) + " is not a regular file");
  }
  return ExecutableImage(path, reinterpret_cast<std::intptr_t>(file));
}

void ExecutableImage::reset() const noexcept {
  if (handle_ != -1) ::CloseHandle(as_handle(handle_));
  handle_ = -1;
}

void ExecutableImage::read(const std::function<void(std::string_view chunk)>& sink) const {
  if (handle_ == -1) {
    throw std::system_error(ERROR_INVALID_HANDLE, std::system_category(), "no file held");
  }
  char buffer[1 << 16];
  ULONGLONG offset = 0;
  for (;;) {
    OVERLAPPED at{};
    // Each read names its own position, so a second `read` starts at byte 0 again. Offset
    // 0x100010000 splits into Offset 0x10000 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(offset & 0xffffffffULL);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    if (!::ReadFile(as_handle(handle_), buffer, sizeof buffer, &n, &at)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) return;
      throw_last_error("cannot read " + win32::to_utf8(path_.wstring()));
    }
    if (n == 0) return;
    offset += n;
    // The chunk points into `buffer`, which the next pass overwrites; a sink must copy what it
    // keeps.
    sink(std::string_view(buffer, n));
  }
}

void ExecutableImage::view(const std::function<void(std::string_view bytes)>& consumer) const {
  if (handle_ == -1) {
    throw std::system_error(ERROR_INVALID_HANDLE, std::system_category(), "no file held");
  }
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(as_handle(handle_), &size))
    throw_last_error("cannot stat " + path_.string());
  // Windows cannot map an empty file, so the consumer gets an empty view directly.
  if (size.QuadPart == 0) {
    consumer({});
    return;
  }
  // A read-only view of the held file; the handle's sharing keeps it unchanged.
  HANDLE mapping = ::CreateFileMappingW(as_handle(handle_), nullptr, PAGE_READONLY, 0, 0, nullptr);
  const void* mapped = mapping ? ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
  if (!mapped) {
    if (mapping) ::CloseHandle(mapping);
    consumer(read_all());
    return;
  }
  // Unmaps when `view` is left, also by an exception from `consumer`; the bytes are gone after
  // that.
  struct Unmap {
    HANDLE mapping;
    const void* address;
    ~Unmap() {
      ::UnmapViewOfFile(address);
      ::CloseHandle(mapping);
    }
  } unmap{mapping, mapped};
  // The length comes from the file size because a mapping covers whole pages: with 4096-byte
  // pages, a 5000-byte file occupies 8192 mapped bytes.
  consumer(
      std::string_view(static_cast<const char*>(mapped), static_cast<std::size_t>(size.QuadPart)));
}

ProcessResult ExecutableImage::run(const std::vector<std::string>& argv,
                                   const ProcessOptions& options) const {
  if (handle_ == -1) {
    throw std::system_error(ERROR_INVALID_HANDLE, std::system_category(), "no file held");
  }
  // The handle stays open (no write sharing) until CreateProcessW has mapped
  // the very file that was read. Then it goes: the running image keeps the
  // file from being written, yet the program may move its own file aside (a
  // self-updating updater does).
  return win32_detail::run(argv, options, &path_, [this] { reset(); });
}

}  // namespace zepra::platform
