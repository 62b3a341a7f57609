#include "uploader/util/updater/package_extractor.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include "common/util/pause_point.hpp"
#include "common/util/utf8_path.hpp"

namespace zepra::uploader::updater {
namespace {

namespace fs = std::filesystem;

struct ReadFree {
  void operator()(archive* a) const noexcept { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const noexcept { archive_write_free(a); }
};
using ReadPtr = std::unique_ptr<archive, ReadFree>;
using WritePtr = std::unique_ptr<archive, WriteFree>;

// The one place where libarchive's status codes and messages become errors.
// Writing to disk can fail for the system's reasons (a full disk): then the
// system's error follows libarchive's text.
[[noreturn]] void throw_archive_error(archive* a, const std::string& what,
                                      bool name_os_error = false) {
  const char* text = a ? archive_error_string(a) : nullptr;
  std::string message = what + ": " + (text ? text : "unknown libarchive failure");
  const int error = a ? archive_errno(a) : 0;
  if (name_os_error && error > 0) message += " (" + std::string(std::strerror(error)) + ")";
  throw ArchiveError(message);
}

std::uint32_t little_endian(const unsigned char* bytes, int count) {
  std::uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// The number of entries that a ZIP archive's end of central directory
// declares (its ZIP64 form too), read before anything is unpacked; absent
// when the file has no such record (libarchive then refuses it).
std::optional<std::uint64_t> declared_entry_count(const fs::path& archive_path) {
  std::ifstream in(archive_path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // The record is 22 bytes and its comment at most 65535.
  constexpr std::streamoff RECORD = 22;
  const std::streamoff tail = std::min<std::streamoff>(size, RECORD + 65535);
  if (tail < RECORD) return std::nullopt;
  std::vector<unsigned char> bytes(static_cast<std::size_t>(tail));
  in.seekg(size - tail);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), tail)) return std::nullopt;
  for (std::streamoff at = tail - RECORD; at >= 0; --at) {
    const unsigned char* record = bytes.data() + at;
    if (little_endian(record, 4) != 0x06054b50) continue;
    const std::uint32_t entries = little_endian(record + 10, 2);
    if (entries != 0xFFFF) return entries;
    // ZIP64: the locator before the record gives the place of the larger record.
    if (at < 20 || little_endian(record - 20, 4) != 0x07064b50) return std::nullopt;
    const std::uint64_t offset = little_endian(record - 20 + 8, 4) |
                                 (std::uint64_t{little_endian(record - 20 + 12, 4)} << 32);
    unsigned char zip64[40];
    if (offset > static_cast<std::uint64_t>(size)) return std::nullopt;
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in.read(reinterpret_cast<char*>(zip64), sizeof zip64)) return std::nullopt;
    if (little_endian(zip64, 4) != 0x06064b50) return std::nullopt;
    return little_endian(zip64 + 32, 4) | (std::uint64_t{little_endian(zip64 + 36, 4)} << 32);
  }
  return std::nullopt;
}

bool is_drive_prefix(std::string_view part) {
  return part.size() >= 2 && part[1] == ':' &&
         ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

std::string entry_name(archive_entry* entry) {
  if (const char* utf8 = archive_entry_pathname_utf8(entry)) return utf8;
  if (const char* raw = archive_entry_pathname(entry)) return raw;
  return {};
}

void set_destination(archive_entry* entry, const fs::path& target) {
#if defined(_WIN32)
  archive_entry_copy_pathname_w(entry, target.wstring().c_str());
#else
  archive_entry_copy_pathname(entry, target.c_str());
#endif
}

}  // namespace

fs::path safe_entry_path(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\' || is_drive_prefix(name)) {
    return {};
  }
  fs::path out;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = name.find_first_of("/\\", start);
    const std::string_view part = std::string_view(name).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    if (part == "..") return {};
    // A ":" names a drive or an alternate data stream on Windows.
    if (part.find(':') != std::string_view::npos) return {};
    if (!part.empty() && part != ".") out /= fs::path(std::u8string(part.begin(), part.end()));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

ExtractReport extract_zip_package(const fs::path& archive_path, const fs::path& destination,
                                  const ExtractLimits& limits) {
  // Too many entries are refused before the first is written.
  if (const auto declared = declared_entry_count(archive_path);
      declared && *declared > limits.max_entries) {
    throw ArchiveError("archive holds more than " + std::to_string(limits.max_entries) +
                       " entries (it declares " + std::to_string(*declared) + ")");
  }
  ReadPtr reader(archive_read_new());
  if (!reader) throw ArchiveError("cannot create archive reader");
  archive_read_support_format_zip(reader.get());
#if defined(_WIN32)
  const int opened =
      archive_read_open_filename_w(reader.get(), archive_path.wstring().c_str(), 1 << 16);
#else
  const int opened = archive_read_open_filename(reader.get(), archive_path.c_str(), 1 << 16);
#endif
  if (opened != ARCHIVE_OK)
    throw_archive_error(reader.get(), "cannot open " + common::path_to_utf8(archive_path));

  WritePtr writer(archive_write_disk_new());
  if (!writer) throw ArchiveError("cannot create archive writer");
  archive_write_disk_set_options(writer.get(),
                                 ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_PERM);

  // Targets are absolute paths built from checked names below a destination
  // without links of its own, so that the symlink check can look at every part.
  std::error_code ec;
  const fs::path root = fs::canonical(destination, ec);
  if (ec)
    throw ArchiveError("cannot use destination " + common::path_to_utf8(destination) + ": " +
                       ec.message());
  ExtractReport report;
  std::uint64_t entries = 0;
  std::uint64_t declared_total = 0;
  std::uint64_t written_total = 0;
  const auto too_large = [&] {
    return ArchiveError("archive content is larger than " + std::to_string(limits.max_total_bytes) +
                        " bytes");
  };
  // What the archive has delivered so far: the reader's position in the file.
  const auto expanding_too_far = [&] {
    const la_int64_t position = archive_filter_bytes(reader.get(), -1);
    const std::uint64_t read = position > 0 ? static_cast<std::uint64_t>(position) : 0;
    return written_total > limits.expansion_allowance + limits.max_expansion_ratio * read;
  };
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN)
      throw_archive_error(reader.get(), "cannot read " + common::path_to_utf8(archive_path));
    if (++entries > limits.max_entries) {
      throw ArchiveError("archive holds more than " + std::to_string(limits.max_entries) +
                         " entries");
    }
    const std::string name = entry_name(entry);
    const fs::path relative = safe_entry_path(name);
    const auto type = archive_entry_filetype(entry);
    const bool plain = type == AE_IFREG || type == AE_IFDIR;
    if (relative.empty() || !plain || archive_entry_hardlink(entry) ||
        archive_entry_symlink(entry)) {
      report.skipped.push_back(name);
      continue;
    }
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
      declared_total += static_cast<std::uint64_t>(archive_entry_size(entry));
      if (declared_total > limits.max_total_bytes) throw too_large();
    }
    set_destination(entry, root / relative);
    // Modes from the archive are trusted only as far as "executable or not";
    // no set-id, sticky or world-writable bits.
    const bool executable = type == AE_IFDIR || (archive_entry_perm(entry) & 0111) != 0;
    archive_entry_set_perm(entry, executable ? 0755 : 0644);
    archive_entry_set_uid(entry, 0);
    archive_entry_set_gid(entry, 0);

    // Without a size libarchive never pads a file to what the archive claims:
    // a stopped write would otherwise extend it to that size, which Windows
    // allocates on disk (Linux keeps it sparse).
    if (type == AE_IFREG) archive_entry_unset_size(entry);
    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
      throw_archive_error(writer.get(), "cannot write " + name, true);
    }
    if (type == AE_IFREG) {
      // The declared size may lie; the cap also counts what really comes out.
      for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int data = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (data == ARCHIVE_EOF) break;
        if (data < ARCHIVE_WARN) throw_archive_error(reader.get(), "cannot read " + name);
        written_total += size;
        if (written_total > limits.max_total_bytes) throw too_large();
        if (expanding_too_far()) {
          throw ArchiveError("archive expands more than " +
                             std::to_string(limits.max_expansion_ratio) + " times (at " + name +
                             ")");
        }
        // A failed write (a full disk) is only a warning to libarchive, which
        // would then pad the file to its declared size with zeros.
        if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_OK) {
          throw_archive_error(writer.get(), "cannot write " + name, true);
        }
      }
    }
    // Also strict: the last write of a file may fail only when it is closed.
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_OK) {
      throw_archive_error(writer.get(), "cannot write " + name, true);
    }
    ++report.extracted;
    if (type == AE_IFREG) common::pause_point("updater.file-unpacked");
  }
  if (archive_write_close(writer.get()) < ARCHIVE_WARN) {
    throw_archive_error(writer.get(), "cannot finish extraction", true);
  }
  return report;
}

}  // namespace zepra::uploader::updater
