// The version resource reader on an executable's bytes (PE or ELF), then the
// root block query on the bytes themselves.

#include <cstring>

#include "fuzz_support.hpp"
#include "platform/file_version.hpp"

using namespace zepra::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto file = zepra::fuzz::scratch_file("program.exe", zepra::fuzz::as_text(data, size));
  if (const std::uint32_t block_size = file_version_info_size(file); block_size > 0) {
    if (const auto block = file_version_info(file, block_size)) {
      if (const auto value = query_fixed_file_info(*block)) {
#if !defined(_WIN32)
        // Windows' own VerQueryValueW (which answers both queries there) may
        // answer from a converted copy beyond the block's bytes; Wine also
        // reads ELF files.
        zepra::fuzz::expect(value->empty() ||
                            (value->data() >= block->data() &&
                             value->data() + value->size() <= block->data() + block->size()));
#endif
      }
    }
  }
  std::vector<std::byte> bytes(size);
  if (size > 0) std::memcpy(bytes.data(), data, size);
  if (const auto value = query_fixed_file_info(bytes)) {
#if !defined(_WIN32)
    zepra::fuzz::expect(value->empty() ||
                        (value->data() >= bytes.data() &&
                         value->data() + value->size() <= bytes.data() + bytes.size()));
#endif
  }
  return 0;
}
