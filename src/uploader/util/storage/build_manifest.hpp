#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/util/error.hpp"

namespace zepra::uploader::storage {

// The manifest `<build id>.manifest.json` that a build's upload stores last:
// every file with what its object holds, so that the next build of the game
// can copy what did not change (delta uploads).
//
// Format 2 (written now):
//   {"format": 2, "build_id": "B1", "part_size": 8388608, "multipart_threshold": 16777216,
//    "files": [
//      {"path": "a.txt", "size": 3, "sha256": "<64 hex>", "md5": "<32 hex>", "etag": "<32 hex>"},
//      {"path": "Game.pak", "size": 20971520, "sha256": "<64 hex>", "etag": "<32 hex>-3",
//       "part_size": 8388608, "parts": [{"md5": "<32 hex>", "sha256": "<64 hex>"}, ...]}],
//    "file_count": 2, "total_size": 20971523}
// A single object carries the MD5 of its bytes, a multipart one its part size
// and each part's MD5 and SHA-256 in part order; both the SHA-256 of the
// whole file. Format 1 (no "format" member) has only path, size, ETag and a
// multipart file's part size: it names the files but gives nothing to reuse.
inline constexpr int MANIFEST_FORMAT = 2;

struct ManifestPart {
  std::string md5;     // lower-case hex
  std::string sha256;  // lower-case hex
};

// One file of a build as its object holds it.
struct ManifestFile {
  // The path relative to the source directory ("/" separators): the key
  // after "<build id>/".
  std::string key;
  std::uint64_t size = 0;
  // The storage's ETag of the object, without quotes, lower case.
  std::string etag;
  // The SHA-256 of the whole file; empty in format 1.
  std::string sha256;
  // The MD5 of a single object's bytes; empty for a multipart one and in
  // format 1.
  std::string md5;
  // The size of a multipart object's parts but the last, 0 for a single one.
  std::uint64_t part_size = 0;
  // A multipart object's parts in order; empty in format 1.
  std::vector<ManifestPart> parts;

  bool has_digests() const noexcept { return !sha256.empty(); }
};

struct BuildManifest {
  int format = MANIFEST_FORMAT;
  std::string build_id;
  std::uint64_t part_size = 0;
  std::uint64_t multipart_threshold = 0;
  std::vector<ManifestFile> files;  // in key order
};

// Bounds of a manifest read from the storage: it is outside input.
struct ManifestLimits {
  std::size_t max_bytes = 64ull << 20;
  std::size_t max_files = 1'000'000;
  // Keys as the source directory allows them, without the build's prefix.
  std::size_t max_key_bytes = 1024 - 129;
  std::uint64_t max_file_bytes = 5ull << 40;
};

// The manifest as JSON text, format 2; `manifest.files` must be in key order.
std::string write_manifest(const BuildManifest& manifest);

// Reads the manifest of `build_id` from `text`. Refused with ValueError,
// whose text says what is wrong (naming the file where one is): text longer
// than `limits.max_bytes`, no JSON object, nesting deeper than the format's,
// a format other than 1 and 2, another build id, a member of the wrong type,
// more files than `limits.max_files`, a path that is not a key the source
// directory could hold (not UTF-8, a ".", ".." or empty part, a refused
// name, longer than `limits.max_key_bytes`), two files of one path, a size
// above `limits.max_file_bytes`, digests that are not lower-case hex of
// their length, an ETag that is neither an MD5 nor the multipart form, a
// part size outside 1 byte to 5 GiB, a part count that does not cover the
// size, or counts and totals that do not add up. Files come back in key
// order.
BuildManifest read_manifest(std::string_view text, std::string_view build_id,
                            const ManifestLimits& limits = {});

}  // namespace zepra::uploader::storage
