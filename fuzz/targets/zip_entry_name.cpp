// The entry-name check of the package extractor: whatever the name, the path
// stays below the destination.

#include "fuzz_support.hpp"
#include "uploader/util/updater/package_extractor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path path =
      zepra::uploader::updater::safe_entry_path(std::string(zepra::fuzz::as_text(data, size)));
  if (path.empty()) return 0;
  zepra::fuzz::expect(path.is_relative() && !path.has_root_name() && !path.has_root_directory());
  for (const auto& part : path) {
    zepra::fuzz::expect(part != ".." && part != "." && !part.empty());
    zepra::fuzz::expect(part.string().find_first_of("/\\:") == std::string::npos);
  }
  return 0;
}
