/*
 * Builds archives that are small on disk and huge when unpacked, and compresses ordinary bytes as
 * gzip. One MiB of zeros is deflated once; both bomb writers repeat that piece, close the stream
 * with an empty final block and work out the checksum of the whole from the piece's own. The ZIP
 * structures are written by hand: each local header goes out with its data, while the central
 * directory grows in memory and follows at the end.
 */
#include "support/zip_bomb.hpp"

#include <fstream>
#include <stdexcept>
#include <vector>

#include <zlib.h>

namespace zepra::test {
namespace {

constexpr std::uint32_t MIB = 1u << 20;

// Low byte first, as ZIP and the gzip trailer need: 0x0314 becomes the bytes 14 03.
void put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

// One MiB of zeros as raw deflate blocks that end on a full flush: the
// blocks neither refer back nor end the stream, so copies can follow each
// other.
std::string deflated_mebibyte() {
  z_stream stream{};
  // Negative window bits give raw deflate without header or trailer, the form that a ZIP entry
  // holds and that fits between a hand-made gzip header and trailer.
  if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::vector<unsigned char> zeros(MIB, 0);
  // Zeros shrink to about a thousandth, so this buffer cannot fill up and one deflate call takes
  // the whole input.
  std::vector<unsigned char> out(MIB);
  stream.next_in = zeros.data();
  stream.avail_in = MIB;
  stream.next_out = out.data();
  stream.avail_out = MIB;
  const int rc = deflate(&stream, Z_FULL_FLUSH);
  const std::size_t size = MIB - stream.avail_out;
  deflateEnd(&stream);
  if (rc != Z_OK || stream.avail_in != 0) throw std::runtime_error("deflate failed");
  return std::string(reinterpret_cast<const char*>(out.data()), size);
}

}  // namespace

void write_zip_bomb(const std::filesystem::path& path, const std::string& prefix, int entries,
                    std::uint32_t mebibytes_per_entry) {
  const std::string piece = deflated_mebibyte();
  // A last, empty block with the final bit set ends each stream.
  const std::string end_block("\x03\x00", 2);
  const std::vector<unsigned char> zeros(MIB, 0);
  const uLong piece_crc = crc32(0L, zeros.data(), MIB);
  uLong crc = crc32(0L, Z_NULL, 0);
  // Joins two checksums knowing only the length of the second run, so the zeros are not hashed
  // again. With 0 rounds the CRC stays that of empty data.
  for (std::uint32_t i = 0; i < mebibytes_per_entry; ++i) crc = crc32_combine(crc, piece_crc, MIB);
  const auto compressed =
      static_cast<std::uint32_t>(piece.size() * mebibytes_per_entry + end_block.size());
  // The size fields have 32 bits: 1024 MiB gives 2^30, and 4095 MiB is the most that fits, as 4096
  // would wrap to 0.
  const std::uint32_t uncompressed = mebibytes_per_entry * MIB;

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string central;
  std::uint32_t offset = 0;
  for (int e = 0; e < entries; ++e) {
    const std::string name = prefix + std::to_string(e) + ".bin";
    std::string local;
    put32(local, 0x04034b50);
    put16(local, 20);    // version needed
    put16(local, 0);     // flags
    put16(local, 8);     // deflate
    put16(local, 0);     // time
    put16(local, 0x21);  // date: 1980-01-01
    put32(local, static_cast<std::uint32_t>(crc));
    // Checksum and sizes are known before the data is written, so they stand in the local header
    // and no data descriptor follows the entry.
    put32(local, compressed);
    put32(local, uncompressed);
    put16(local, static_cast<std::uint32_t>(name.size()));
    put16(local, 0);  // extra
    local += name;
    out << local;
    for (std::uint32_t i = 0; i < mebibytes_per_entry; ++i) out << piece;
    out << end_block;

    put32(central, 0x02014b50);
    put16(central, 0x0314);  // made by: Unix, 2.0
    put16(central, 20);
    put16(central, 0);
    put16(central, 8);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, static_cast<std::uint32_t>(crc));
    put32(central, compressed);
    put32(central, uncompressed);
    put16(central, static_cast<std::uint32_t>(name.size()));
    put16(central, 0);               // extra
    put16(central, 0);               // comment
    put16(central, 0);               // disk
    put16(central, 0);               // internal attributes
    put32(central, 0100644u << 16);  // external attributes: a plain file
    // Where this entry's local header starts; offset moves past the header and its data only
    // afterwards.
    put32(central, offset);
    central += name;
    offset += static_cast<std::uint32_t>(local.size()) + compressed;
  }
  std::string end;
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  // Entries on this disk and in total, equal for a single-file archive. The fields have 16 bits,
  // so 65535 is the limit.
  put16(end, static_cast<std::uint32_t>(entries));
  put16(end, static_cast<std::uint32_t>(entries));
  put32(end, static_cast<std::uint32_t>(central.size()));
  // After the loop offset counts the bytes of all entries, which is where the central directory
  // starts.
  put32(end, offset);
  put16(end, 0);
  out << central << end;
  // Stream errors stick, so this one check also reports a failed open or an earlier failed write.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string gzip(std::string_view bytes) {
  z_stream stream{};
  // Window bits 15 + 16: a gzip header and trailer around the deflate data.
  if (deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound allows for the gzip wrapper once the stream is set up, so a single Z_FINISH call
  // has room to end the stream, also for empty input.
  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  out.resize(out.size() - stream.avail_out);
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

std::string gzip_bomb(std::uint32_t mebibytes) {
  const std::string piece = deflated_mebibyte();
  const std::vector<unsigned char> zeros(MIB, 0);
  const uLong piece_crc = crc32(0L, zeros.data(), MIB);
  uLong crc = crc32(0L, Z_NULL, 0);
  for (std::uint32_t i = 0; i < mebibytes; ++i) crc = crc32_combine(crc, piece_crc, MIB);
  // Header: magic, deflate, no flags, no time, no extra flags, unknown system.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  out.reserve(out.size() + piece.size() * mebibytes + 10);
  for (std::uint32_t i = 0; i < mebibytes; ++i) out += piece;
  out += std::string("\x03\x00", 2);  // a last, empty block ends the stream
  put32(out, static_cast<std::uint32_t>(crc));
  // The trailer stores the size modulo 2^32: 2048 MiB gives 0x80000000, and 4096 MiB would give 0.
  put32(out, static_cast<std::uint32_t>(static_cast<std::uint64_t>(mebibytes) * MIB));
  return out;
}

}  // namespace zepra::test
