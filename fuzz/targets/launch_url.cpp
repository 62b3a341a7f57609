// The graphical uploader's launch URL: a record or a refusal, and the record's
// texts are UTF-8 with the key and the tokens masked in its masked form.

#include "common/util/crypto/encoding.hpp"
#include "common/util/text.hpp"
#include "fuzz_support.hpp"
#include "uploader/data/uploader_gui_args.hpp"
#include "uploader/data/uploader_protocol_data.hpp"

using namespace zepra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url = fuzz::as_text(data, size);
  fuzz::expect(common::is_valid_utf8(common::replace_invalid_utf8(url)));
  fuzz::expect(common::is_valid_utf8(uploader::unquote_plus(url)));
  const uploader::UploaderGUIArgs args = uploader::UploaderGUIArgs::from_protocol_url(url);
  fuzz::expect(args.protocol_data().has_value() != args.parse_fail_reason().has_value());
  if (!args.protocol_data()) return 0;
  const uploader::UploaderProtocolData& record = *args.protocol_data();
  for (const std::string* text : {&record.game_id(), &record.language_code(), &record.nation_code(),
                                  &record.access_key().value()}) {
    fuzz::expect(common::is_valid_utf8(*text));
  }
  const common::Json masked = record.to_json(true);
  fuzz::expect(masked.at("access_key").get<std::string>() == "********");
  fuzz::expect(masked.at("access_token").get<std::string>() == "********");
  record.to_json(false).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  return 0;
}
