// The platform's exception file list as the engine reads it: the JSON
// document, then every pattern matched against a few paths (the matching is a
// loop over pattern and path, which must stay bounded by their lengths).

#include "uploader/util/storage/exception_filelist.hpp"

#include <nlohmann/json.hpp>

#include "common/util/error.hpp"
#include "fuzz_support.hpp"

using namespace zepra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto document = nlohmann::ordered_json::parse(fuzz::as_text(data, size), nullptr, false);
  if (document.is_discarded()) return 0;
  uploader::storage::ExceptionFileList list;
  try {
    list = uploader::storage::read_exception_filelist(document);
  } catch (const common::ValueError&) {  // what the engine reports as an unreadable list
    return 0;
  }
  std::vector<uploader::storage::SourceFile> files(4);
  files[0].key = "Game.exe";
  files[1].key = "Saved/Logs/run.log";
  files[2].key = "bin/x64/DRM_Core.dll";
  files[3].key = std::string(200, 'a') + "/" + std::string(200, '*');
  const auto refused = uploader::storage::find_refused_file(list, files);
  if (refused) {
    fuzz::expect(uploader::storage::exception_pattern_matches(refused->pattern, refused->key));
  }
  return 0;
}
