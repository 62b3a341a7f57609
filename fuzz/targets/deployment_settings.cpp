// The deployment settings file.

#include "common/config/deployment_settings.hpp"

#include "fuzz_support.hpp"

// Loads each input from one scratch file, overwritten every time; DeploymentSettingsError is an
// accepted refusal, while any other exception escapes and ends the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto file = zepra::fuzz::scratch_file("deployment.json", zepra::fuzz::as_text(data, size));
  try {
    zepra::common::load_deployment_settings_file(file);
  } catch (const zepra::common::DeploymentSettingsError&) {
  }
  return 0;
}
