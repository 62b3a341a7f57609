// The application settings file (config.json) through the JSON settings base.

#include "common/util/error.hpp"
#include "fuzz_support.hpp"
#include "uploader/config/uploader_local_json_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto file = zepra::fuzz::scratch_file("config.json", zepra::fuzz::as_text(data, size));
  zepra::uploader::UploaderLocalJSONConfig config(zepra::fuzz::scratch_dir());
  try {
    zepra::fuzz::expect(config.load_data(file));
  } catch (const zepra::common::TypeError&) {  // a path setting that is no text
  }
  return 0;
}
