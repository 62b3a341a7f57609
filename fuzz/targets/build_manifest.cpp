// The previous build's manifest as a delta upload reads it from the
// storage: refused with ValueError or read whole; what is read is written
// again and reads back the same.

#include "uploader/util/storage/build_manifest.hpp"

#include "common/util/error.hpp"
#include "fuzz_support.hpp"

using namespace zepra;
namespace storage = zepra::uploader::storage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  storage::ManifestLimits limits;
  limits.max_bytes = 1 << 20;
  limits.max_files = 1000;
  storage::BuildManifest manifest;
  try {
    manifest = storage::read_manifest(fuzz::as_text(data, size), "B1", limits);
  } catch (const common::ValueError&) {  // a full upload, with the reason
    return 0;
  }
  fuzz::expect(manifest.build_id == "B1");
  fuzz::expect(manifest.files.size() <= limits.max_files);
  if (manifest.format != storage::MANIFEST_FORMAT) return 0;
  const storage::BuildManifest again =
      storage::read_manifest(storage::write_manifest(manifest), "B1", limits);
  fuzz::expect(again.files.size() == manifest.files.size());
  for (std::size_t i = 0; i < again.files.size(); ++i) {
    fuzz::expect(again.files[i].key == manifest.files[i].key);
    fuzz::expect(again.files[i].sha256 == manifest.files[i].sha256);
    fuzz::expect(again.files[i].parts.size() == manifest.files[i].parts.size());
  }
  return 0;
}
