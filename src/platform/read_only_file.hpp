#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "platform/os_handle.hpp"

namespace zepra::platform {

// Which file an open file or a directory entry is: the device (volume) and the
// file's number on it (st_dev and st_ino on POSIX, the volume serial number
// and the file index on Windows). Two names of one file (hard links) share it.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// What a file is and holds, as the system tells it.
struct FileFacts {
  FileIdentity identity;
  std::uint64_t size = 0;
  // The last modification in the system's units (nanoseconds since 1970 on
  // POSIX, 100-nanosecond ticks since 1601 on Windows): for comparing, not
  // for showing.
  std::int64_t modified = 0;
  // The last change of the file's data or status, in the same units. No
  // program can set it: a file made in another's place (which may get the
  // freed number, `identity`, again) or given another one's times shows a
  // new one.
  std::int64_t changed = 0;
  bool regular = false;  // a regular file (not a folder, device, pipe, socket)
};

// The facts of the file at `path`, following no symbolic link (or, on
// Windows, other reparse point) at the last part of the path: such a link is
// refused with std::errc::too_many_symbolic_link_levels. Meant for files (on
// Windows a folder does not open). Fails with std::system_error naming the
// path.
FileFacts file_facts_no_follow(const std::filesystem::path& path);

// A regular file open for reading, for code that must read exactly the file
// it checked: the last part of the path is never followed when it is a
// symbolic link (or another reparse point), and the facts come from the open
// file itself, so that a name swapped after the open changes nothing that is
// read. Reads are positional and may come from several threads at once.
//
// Move-only; the file is closed on destruction.
class ReadOnlyFile {
 public:
  // Opens `path` for reading. A link at its last part is refused with
  // std::errc::too_many_symbolic_link_levels, anything that is no regular
  // file (a folder, a FIFO, a device) with std::errc::invalid_argument; a
  // FIFO never blocks the open. Fails with std::system_error naming the path.
  static ReadOnlyFile open(const std::filesystem::path& path);

  // The facts of the open file, now. Fails with std::system_error.
  FileFacts facts() const;

  // Reads up to `length` bytes at `offset` into `buffer`; gives the bytes
  // read, fewer than `length` only at the end of the file. Fails with
  // std::system_error.
  std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t length) const;

 private:
  explicit ReadOnlyFile(OsHandle handle) noexcept : handle_(std::move(handle)) {}

  OsHandle handle_;
};

}  // namespace zepra::platform
