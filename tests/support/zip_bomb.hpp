#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zepra::test {

// Writes a ZIP archive of `entries` deflated files named "<prefix><i>.bin",
// each `mebibytes_per_entry` MiB of zeros, without ever holding or compressing
// that much: one compressed MiB is repeated. Deflate reaches about 1000:1, so
// 4 entries of 1024 MiB make a package of about 4 MiB that expands to 4 GiB.
void write_zip_bomb(const std::filesystem::path& path, const std::string& prefix, int entries,
                    std::uint32_t mebibytes_per_entry);

// `bytes` as one gzip member, the form of a body sent with
// "Content-Encoding: gzip".
std::string gzip(std::string_view bytes);

// A gzip member of `mebibytes` MiB of zeros, made like the ZIP bomb: about
// 1 KiB per MiB, so that 2 MiB of it expand to 2 GiB.
std::string gzip_bomb(std::uint32_t mebibytes);

}  // namespace zepra::test
