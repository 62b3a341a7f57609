// Template substitution: the input is a JSON template; its tokens are filled
// from a fixed map with a clear and a masked value.

#include <nlohmann/json.hpp>

#include "common/data/http_request_info.hpp"
#include "common/util/error.hpp"
#include "fuzz_support.hpp"

using namespace zepra::common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zepra::fuzz::as_text(data, size);
  find_tokens(text);
  nlohmann::ordered_json template_data = nlohmann::ordered_json::parse(text, nullptr, false);
  if (template_data.is_discarded()) template_data = std::string(text);
  const TokenValueMap tokens = {{"game", RequestValue("G{game}")},
                                {"password", RequestValue(MaskedStr("clear-secret"))},
                                {"n", RequestValue(nlohmann::ordered_json(5))}};
  try {
    const FormatMappedData filled = FormatMappedData::from_template(template_data, tokens);
    const std::string masked =
        filled.to_json(true).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    filled.to_json(false);
    // The clear secret never shows in the masked form, unless the template
    // itself wrote it (a "\u001c" escape in the dump ends in "c").
    if (text.find("lear-secret") == std::string_view::npos) {
      zepra::fuzz::expect(masked.find("clear-secret") == std::string::npos);
    }
  } catch (const TypeError&) {
  } catch (const ValueError&) {
  }
  return 0;
}
