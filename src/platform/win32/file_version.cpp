/*
 * Reads a file's version resource in steps: ask for the size, load a block of that size, then find
 * the fixed information inside it.
 */
#include "platform/file_version.hpp"

#include "platform/win32/wincompat.hpp"

namespace zepra::platform {

std::uint32_t file_version_info_size(const std::filesystem::path& path) {
  DWORD handle = 0;
  return ::GetFileVersionInfoSizeW(path.c_str(), &handle);
}

std::optional<std::vector<std::byte>> file_version_info(const std::filesystem::path& path,
                                                        std::uint32_t size) {
  std::vector<std::byte> block(size);
  if (!::GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return std::nullopt;
  return block;
}

// The span points into `block`, so it is valid only while that vector lives unchanged. nullopt
// means the query failed; an empty span means it succeeded without a value.
std::optional<std::span<const std::byte>> query_fixed_file_info(
    const std::vector<std::byte>& block) {
  void* value = nullptr;
  UINT length = 0;
  // VerQueryValueW takes a non-const block; it only reads it.
  if (!::VerQueryValueW(const_cast<std::byte*>(block.data()), L"\\", &value, &length)) {
    return std::nullopt;
  }
  if (!value) return std::span<const std::byte>();
  return std::span<const std::byte>(static_cast<const std::byte*>(value), length);
}

}  // namespace zepra::platform
