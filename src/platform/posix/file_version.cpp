/*
 * Finds the version block inside a PE or ELF file by walking the headers of a read-only mapping,
 * and checks the root of such a block. The size and the content functions each map the file afresh
 * and locate the block again, so nothing is kept between the two calls. The caller passes the size
 * from the first to the second, and the resulting bytes to query_fixed_file_info, which works on
 * that copy alone. Header reads are checked against the mapped size, so a truncated header yields
 * no value rather than a read past the end.
 */
#include "platform/file_version.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zepra::platform {
namespace {

// Where the version block lies in the file.
struct BlockLocation {
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
};

// The file mapped read-only, with little-endian reads that fail (absent) past
// its end. Mapping instead of reading keeps a start-up from reading the whole
// executable: only the pages of the headers and of the version block are
// touched.
class Bytes {
 public:
  Bytes(const char* data, std::size_t size) : data_(data), size_(size) {}
  // The source is left null and empty, so its destructor unmaps nothing and the mapping is
  // released once.
  Bytes(Bytes&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  Bytes& operator=(Bytes&&) = delete;
  ~Bytes() {
    if (data_ && size_) ::munmap(const_cast<char*>(data_), size_);
  }

  std::size_t size() const noexcept { return size_; }
  template <typename T>
  std::optional<T> read(std::uint64_t offset) const {
    // Comparing the offset first keeps the subtraction from wrapping. In a 10-byte file, a 4-byte
    // read at offset 8 finds 2 bytes left and is absent.
    if (offset > size_ || size_ - offset < sizeof(T)) return std::nullopt;
    T value{};
    // Putting the value together byte by byte works at unaligned offsets and on hosts of either
    // byte order.
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      value |= static_cast<T>(static_cast<unsigned char>(data_[offset + i])) << (8 * i);
    }
    return value;
  }
  // Cuts the view at the end of the file instead of failing, so callers must compare the length
  // too; comparing with a whole string does that.
  std::string_view text(std::uint64_t offset, std::size_t length) const {
    if (offset > size_) return {};
    return std::string_view(data_ + offset, std::min<std::size_t>(length, size_ - offset));
  }

 private:
  const char* data_;
  std::size_t size_;
};

std::optional<Bytes> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  // mmap rejects a length of zero, so an empty file becomes an empty Bytes, in which no block is
  // found.
  if (size == 0) {
    ::close(fd);
    return Bytes(nullptr, 0);
  }
  // The mapping stays valid after the descriptor is closed.
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (data == MAP_FAILED) return std::nullopt;
  return Bytes(static_cast<const char*>(data), size);
}

constexpr std::uint32_t RT_VERSION = 16;
constexpr std::uint32_t SUBDIRECTORY = 0x80000000u;

// The RT_VERSION resource of a PE file: the first name and the first language
// below the version type, as the Windows loader takes it.
std::optional<BlockLocation> locate_pe_block(const Bytes& file) {
  if (file.text(0, 2) != "MZ") return std::nullopt;
  const auto pe = file.read<std::uint32_t>(0x3C);
  if (!pe || file.text(*pe, 4) != std::string_view("PE\0\0", 4)) return std::nullopt;
  const std::uint64_t coff = *pe + 4;
  const auto sections = file.read<std::uint16_t>(coff + 2);
  const auto optional_size = file.read<std::uint16_t>(coff + 16);
  const std::uint64_t optional = coff + 20;
  const auto magic = file.read<std::uint16_t>(optional);
  if (!sections || !optional_size || !magic) return std::nullopt;
  std::uint64_t directories = 0;
  std::uint64_t directory_count_at = 0;
  // PE32 and PE32+ differ in the width of some optional header fields, which puts the data
  // directories 16 bytes later in the second.
  if (*magic == 0x10b) {
    directory_count_at = optional + 92, directories = optional + 96;
  } else if (*magic == 0x20b) {
    directory_count_at = optional + 108, directories = optional + 112;
  } else {
    return std::nullopt;
  }
  const auto directory_count = file.read<std::uint32_t>(directory_count_at);
  // The resource directory has index 2, so at least three entries must be present; each takes 8
  // bytes.
  if (!directory_count || *directory_count < 3) return std::nullopt;
  const auto resource_rva = file.read<std::uint32_t>(directories + 2 * 8);
  if (!resource_rva || *resource_rva == 0) return std::nullopt;

  const std::uint64_t section_table = optional + *optional_size;
  // Turns an address in the loaded image into a file offset through the section that contains it.
  // With a section at address 0x3000 whose raw data starts at 0x1200, 0x3010 becomes 0x1210. The
  // result is not checked against the file size here.
  const auto to_offset = [&](std::uint32_t rva) -> std::optional<std::uint64_t> {
    for (std::uint16_t i = 0; i < *sections; ++i) {
      const std::uint64_t header = section_table + 40ull * i;
      const auto virtual_size = file.read<std::uint32_t>(header + 8);
      const auto address = file.read<std::uint32_t>(header + 12);
      const auto raw_size = file.read<std::uint32_t>(header + 16);
      const auto raw = file.read<std::uint32_t>(header + 20);
      if (!virtual_size || !address || !raw_size || !raw) return std::nullopt;
      // The two sizes can differ either way, as raw data is padded to the file alignment, so the
      // larger one bounds the section.
      const std::uint32_t extent = std::max(*virtual_size, *raw_size);
      if (rva >= *address && rva - *address < extent) return std::uint64_t{*raw} + (rva - *address);
    }
    return std::nullopt;
  };
  const auto root = to_offset(*resource_rva);
  if (!root) return std::nullopt;

  // Returns the OffsetToData of the wanted entry of a resource directory.
  const auto entry = [&](std::uint64_t directory,
                         std::optional<std::uint32_t> id) -> std::optional<std::uint32_t> {
    const auto named = file.read<std::uint16_t>(directory + 12);
    const auto ids = file.read<std::uint16_t>(directory + 14);
    if (!named || !ids) return std::nullopt;
    const unsigned total = unsigned{*named} + *ids;
    for (unsigned i = 0; i < total; ++i) {
      const std::uint64_t at = directory + 16 + 8ull * i;
      const auto name = file.read<std::uint32_t>(at);
      const auto data = file.read<std::uint32_t>(at + 4);
      if (!name || !data) return std::nullopt;
      // Named entries come before those with an id, so an id is compared only from index *named
      // on. Without a wanted id the first entry is taken, whichever kind it is.
      if (!id || (i >= *named && *name == *id)) return data;
    }
    return std::nullopt;
  };
  // The tree has three levels: type, name, language. The high bit marks an offset that leads to
  // another directory, so it must be set on the first two levels and clear on the third, which
  // leads to the data entry. These offsets count from the resource root.
  const auto type = entry(*root, RT_VERSION);
  if (!type || !(*type & SUBDIRECTORY)) return std::nullopt;
  const auto name = entry(*root + (*type & ~SUBDIRECTORY), std::nullopt);
  if (!name || !(*name & SUBDIRECTORY)) return std::nullopt;
  const auto language = entry(*root + (*name & ~SUBDIRECTORY), std::nullopt);
  if (!language || (*language & SUBDIRECTORY)) return std::nullopt;
  const auto data_rva = file.read<std::uint32_t>(*root + *language);
  const auto data_size = file.read<std::uint32_t>(*root + *language + 4);
  if (!data_rva || !data_size) return std::nullopt;
  // Unlike the offsets in the tree, the data entry holds an image address, so it goes through the
  // section table again.
  const auto data = to_offset(*data_rva);
  if (!data || *data > file.size() || file.size() - *data < *data_size) return std::nullopt;
  return BlockLocation{*data, *data_size};
}

// The ".zepra_version" section of an ELF file (little-endian, 32 or 64 bits).
std::optional<BlockLocation> locate_elf_block(const Bytes& file) {
  if (file.text(0, 4) !=
      "\x7f"
      "ELF")
    return std::nullopt;
  const auto klass = file.read<std::uint8_t>(4);
  const auto endian = file.read<std::uint8_t>(5);
  if (!klass || !endian || *endian != 1) return std::nullopt;
  const bool wide = *klass == 2;
  if (!wide && *klass != 1) return std::nullopt;
  // Offsets and sizes are 8 bytes wide in a 64-bit ELF file and 4 bytes in a 32-bit one; both come
  // back as 64 bits.
  const auto read_word = [&](std::uint64_t at) -> std::optional<std::uint64_t> {
    if (wide) return file.read<std::uint64_t>(at);
    const auto value = file.read<std::uint32_t>(at);
    return value ? std::optional<std::uint64_t>(*value) : std::nullopt;
  };
  const auto section_offset = read_word(wide ? 0x28 : 0x20);
  const auto entry_size = file.read<std::uint16_t>(wide ? 0x3A : 0x2E);
  const auto count = file.read<std::uint16_t>(wide ? 0x3C : 0x30);
  const auto names_index = file.read<std::uint16_t>(wide ? 0x3E : 0x32);
  // The section names lie in a section of their own, whose index must be within the table. This
  // also rules out a count of zero.
  if (!section_offset || !entry_size || !count || !names_index || *names_index >= *count) {
    return std::nullopt;
  }
  const auto header = [&](unsigned i) { return *section_offset + std::uint64_t{*entry_size} * i; };
  const auto offset_of = [&](unsigned i) { return read_word(header(i) + (wide ? 0x18 : 0x10)); };
  const auto size_of = [&](unsigned i) { return read_word(header(i) + (wide ? 0x20 : 0x14)); };
  const auto names = offset_of(*names_index);
  if (!names) return std::nullopt;
  // The terminator is part of the comparison, so a section whose name merely begins with this text
  // does not match.
  constexpr std::string_view wanted(".zepra_version\0", 15);
  for (unsigned i = 0; i < *count; ++i) {
    const auto name = file.read<std::uint32_t>(header(i));
    if (!name || file.text(*names + *name, wanted.size()) != wanted) continue;
    const auto offset = offset_of(i);
    const auto size = size_of(i);
    // The size must fit the 32 bits of BlockLocation. A matching section with bad bounds ends the
    // search; later sections are not tried.
    if (!offset || !size || *size > 0xFFFFFFFFu || *offset > file.size() ||
        file.size() - *offset < *size) {
      return std::nullopt;
    }
    return BlockLocation{*offset, static_cast<std::uint32_t>(*size)};
  }
  return std::nullopt;
}

std::optional<BlockLocation> locate_block(const Bytes& file) {
  if (auto pe = locate_pe_block(file)) return pe;
  return locate_elf_block(file);
}

}  // namespace

std::uint32_t file_version_info_size(const std::filesystem::path& path) {
  const auto file = read_file(path);
  if (!file) return 0;
  const auto block = locate_block(*file);
  return block ? block->size : 0;
}

std::optional<std::vector<std::byte>> file_version_info(const std::filesystem::path& path,
                                                        std::uint32_t size) {
  const auto file = read_file(path);
  if (!file) return std::nullopt;
  const auto block = locate_block(*file);
  // The file may have changed since its size was asked for. A block that is now smaller is
  // refused; of a larger one, the first `size` bytes are returned.
  if (!block || block->size < size) return std::nullopt;
  const std::string_view bytes = file->text(block->offset, size);
  if (bytes.size() != size) return std::nullopt;
  std::vector<std::byte> out(size);
  std::memcpy(out.data(), bytes.data(), size);
  return out;
}

std::optional<std::span<const std::byte>> query_fixed_file_info(
    const std::vector<std::byte>& block) {
  // VS_VERSIONINFO: wLength, wValueLength, wType, the UTF-16 key
  // "VS_VERSION_INFO" with its terminator, padding to 32 bits, then the value.
  const auto word = [&](std::size_t at) -> std::optional<std::uint16_t> {
    if (at + 2 > block.size()) return std::nullopt;
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(block[at]) |
                                      (std::to_integer<unsigned>(block[at + 1]) << 8));
  };
  const auto length = word(0);
  const auto value_length = word(2);
  // The block may be longer than its root states, but not shorter.
  if (!length || !value_length || *length > block.size()) return std::nullopt;
  constexpr std::u16string_view key = u"VS_VERSION_INFO";
  std::size_t at = 6;
  for (char16_t c : key) {
    const auto unit = word(at);
    if (!unit || *unit != c) return std::nullopt;
    at += 2;
  }
  const auto terminator = word(at);
  if (!terminator || *terminator != 0) return std::nullopt;
  // The value starts at the next multiple of 4 after the terminator. The 15 key characters fill
  // bytes 6 to 35 and the terminator 36 and 37, so 38 is rounded up to 40.
  at = (at + 2 + 3) & ~std::size_t{3};
  // The value must end within the root's stated length, which keeps the span inside `block`. The
  // span points into `block` and is valid only while that vector is alive and unchanged.
  if (at + *value_length > *length) return std::nullopt;
  return std::span<const std::byte>(block.data() + at, *value_length);
}

}  // namespace zepra::platform
