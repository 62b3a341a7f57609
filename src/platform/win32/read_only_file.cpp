/*
 * Reads files by offset and gathers the facts that identify them and show changes. Facts come from
 * an open handle and not from a path, so those of a ReadOnlyFile describe the very file it reads,
 * even if the name has since passed to another file.
 */
#include "platform/read_only_file.hpp"

#include <system_error>

#include "platform/win32/no_follow.hpp"
#include "platform/win32/wide.hpp"
#include "platform/win32/wincompat.hpp"

namespace zepra::platform {

namespace {

// Others may write, rename or delete the file while it is open here, so its facts can change
// between two calls.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

FileFacts facts_of(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "cannot read the facts of a file");
  }
  FileFacts facts;
  // Volume serial number and file index together identify the file. Each 64-bit value here is
  // joined from two halves: a high part of 1 and a low part of 5 make 4294967301.
  facts.identity = {info.dwVolumeSerialNumber,
                    (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  facts.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  facts.modified = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
      info.ftLastWriteTime.dwLowDateTime);
  // ChangeTime: the last change of data or attributes, which no API sets.
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "cannot read the facts of a file");
  }
  facts.changed = basic.ChangeTime.QuadPart;
  // Folders, reparse points such as symbolic links, and devices are not regular. The handle's type
  // also rules out pipes and consoles.
  facts.regular =
      (info.dwFileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0 &&
      ::GetFileType(file) == FILE_TYPE_DISK;
  return facts;
}

}  // namespace

FileFacts file_facts_no_follow(const std::filesystem::path& path) {
  // Attributes only; a link at the name is refused by the open.
  const OsHandle handle =
      win32::open_no_follow(path, FILE_READ_ATTRIBUTES, SHARE_ALL, OPEN_EXISTING);
  return facts_of(reinterpret_cast<HANDLE>(handle.get()));
}

ReadOnlyFile ReadOnlyFile::open(const std::filesystem::path& path) {
  ReadOnlyFile opened{win32::open_no_follow(path, GENERIC_READ, SHARE_ALL, OPEN_EXISTING)};
  // Checked on the opened handle, so the answer cannot concern a different file that held the name
  // earlier.
  if (!opened.facts().regular) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "not a regular file: " + win32::to_utf8(path.wstring()));
  }
  return opened;
}

FileFacts ReadOnlyFile::facts() const { return facts_of(reinterpret_cast<HANDLE>(handle_.get())); }

// Returns fewer bytes than asked only when the file ends first. With 10 bytes in the file, offset
// 8 and length 5, the first pass reads 2, the next finds the end, and the result is 2.
std::size_t ReadOnlyFile::read_at(std::uint64_t offset, void* buffer, std::size_t length) const {
  const auto file = reinterpret_cast<HANDLE>(handle_.get());
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < length) {
    // The offset goes with each read (the handle has no position of its
    // own that threads could share).
    const std::uint64_t at = offset + done;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    const std::size_t left = length - done;
    const DWORD piece = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    DWORD got = 0;
    if (!::ReadFile(file, out + done, piece, &got, &where)) {
      const DWORD error = ::GetLastError();
      // A read with an explicit offset at or past the end fails with this code, which is a normal
      // finish here.
      if (error == ERROR_HANDLE_EOF) break;
      throw std::system_error(static_cast<int>(error), std::system_category(),
                              "cannot read a file");
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

}  // namespace zepra::platform
