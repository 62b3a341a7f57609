// The run settings reader on the bytes of a file, then the section readers.

#include "common/util/error.hpp"
#include "fuzz_support.hpp"
#include "uploader/util/parse/run_settings_file.hpp"
#include "uploader/util/parse/uploader_cli_args_parser.hpp"
#include "uploader/util/parse/yaml_value.hpp"

using namespace zepra::uploader::parse;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  YAML::Node sections[4];
  try {
    const YAML::Node file = parse_run_settings_text(zepra::fuzz::as_text(data, size));
    const char* names[] = {"build_info", "credential", "display_setting", "option"};
    for (int i = 0; i < 4; ++i) sections[i] = get_section(file, names[i]);
  } catch (const zepra::common::Error&) {
    return 0;  // every refusal is one of ours
  }
  const CommandLineValues none;
  const ParseContext context{"/", "/"};
  std::vector<std::string> invalid;
  const auto build = detail::_parse_build_info_section(sections[0], none, context, invalid);
  const auto credential = detail::_parse_credential_section(sections[1], none, invalid);
  detail::_parse_display_setting_section(sections[2], none);
  zepra::fuzz::expect(detail::_parse_option_section(sections[3], none) >= 0);
  // What the file gives reaches the engine's command line whole.
  for (const auto* text : {build.game_id ? &*build.game_id : nullptr,
                           build.description ? &*build.description : nullptr,
                           credential.user_id ? &*credential.user_id : nullptr}) {
    if (text) zepra::fuzz::expect(is_whole_text(*text));
  }
  if (credential.password) zepra::fuzz::expect(is_whole_text(credential.password->value()));
  return 0;
}
