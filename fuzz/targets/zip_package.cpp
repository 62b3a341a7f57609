// The package extractor on a whole archive, with small caps, into a scratch
// folder: a refusal is an ArchiveError, and nothing lands outside the folder.

#include "fuzz_support.hpp"
#include "uploader/util/updater/package_extractor.hpp"

using namespace zepra::uploader::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  const fs::path archive =
      zepra::fuzz::scratch_file("package.zip", zepra::fuzz::as_text(data, size));
  const fs::path destination = zepra::fuzz::scratch_dir() / "out" / "inner";
  fs::remove_all(zepra::fuzz::scratch_dir() / "out");
  fs::create_directories(destination);
  try {
    extract_zip_package(archive, destination, {.max_total_bytes = 1 << 20, .max_entries = 64});
  } catch (const ArchiveError&) {
  }
  // Only the destination may have been written to.
  for (const auto& entry : fs::directory_iterator(zepra::fuzz::scratch_dir() / "out")) {
    zepra::fuzz::expect(entry.path().filename() == "inner");
  }
  return 0;
}
