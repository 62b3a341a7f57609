#include "platform/executable_image.hpp"

#include <memory>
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

// Reads `file` from its start to its end, handing each piece to `piece`.
void read_pieces(HANDLE file, const std::filesystem::path& path,
                 const std::function<void(std::string_view chunk)>& piece) {
  constexpr DWORD PIECE = DWORD{1} << 20;
  const std::unique_ptr<char[]> buffer(new char[PIECE]);
  ULONGLONG offset = 0;
  for (;;) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xffffffffULL);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    if (!::ReadFile(file, buffer.get(), PIECE, &n, &at)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) return;
      throw_last_error("cannot read " + win32::to_utf8(path.wstring()));
    }
    if (n == 0) return;
    offset += n;
    piece(std::string_view(buffer.get(), n));
  }
}

}  // namespace

ExecutableImage ExecutableImage::open(const std::filesystem::path& path, const Observer& observe) {
  // Read sharing only: while this handle is open nobody may write, rename or
  // delete the file, and CreateProcessW (which opens it for reading and
  // executing) still can.
  HANDLE file = ::CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    throw_last_error("cannot open " + win32::to_utf8(path.wstring()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || ::GetFileType(file) != FILE_TYPE_DISK) {
    ::CloseHandle(file);
    throw std::system_error(ERROR_ACCESS_DENIED, std::system_category(),
                            win32::to_utf8(path.wstring()) + " is not a regular file");
  }
  ExecutableImage image(path, reinterpret_cast<std::intptr_t>(file));
  // One read through the held file: its sharing keeps the bytes as they are
  // read until the process has been created.
  if (observe) read_pieces(file, path, observe);
  return image;
}

void ExecutableImage::reset() const noexcept {
  if (handle_ != -1) ::CloseHandle(as_handle(handle_));
  handle_ = -1;
}

void ExecutableImage::read(const std::function<void(std::string_view chunk)>& sink) const {
  if (handle_ == -1) {
    throw std::system_error(ERROR_INVALID_HANDLE, std::system_category(), "no file held");
  }
  read_pieces(as_handle(handle_), path_, sink);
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
