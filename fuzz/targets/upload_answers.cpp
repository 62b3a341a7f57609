// The answers of the upload service calls, read as the calls read them: the
// response handler with the calls' sensitive keys, then the launch, register
// and continue-check records and the product metadata from the value.
//
// A fuzzer cannot forge the key exchange, so an answer may carry the plain
// forms instead: "trivial_ack_plain" (K) and "registry_info_plain" (the JSON
// credentials) are encrypted here, as the service would, before reading.

#include <optional>

#include "common/util/crypto/cipher.hpp"
#include "common/util/error.hpp"
#include "common/util/http_request/response_handler.hpp"
#include "fuzz_support.hpp"
#include "uploader/data/product_meta.hpp"
#include "uploader/data/upload_data.hpp"
#include "uploader/util/request/build_upload_calls.hpp"
#include "uploader/util/request/response_fields.hpp"

using namespace zepra;
using common::RequestValue;

namespace {

const common::crypto::RsaKeyPair& key_pair() {
  static const common::crypto::RsaKeyPair pair = common::crypto::rsa_2048_generate_key_pair();
  return pair;
}

// `map` with the plain forms of the key exchange encrypted in place.
RequestValue::Map with_key_exchange(RequestValue::Map map) {
  const auto text = [&](std::string_view name) -> std::optional<std::string> {
    const RequestValue* found = common::find_value(map, name);
    const auto* string = found ? std::get_if<std::string>(&found->variant()) : nullptr;
    return string ? std::optional<std::string>(*string) : std::nullopt;
  };
  const std::optional<std::string> k = text("trivial_ack_plain");
  if (!k) return map;
  const std::optional<std::string> info = text("registry_info_plain");
  map.emplace_back(
      "trivial_ack",
      RequestValue(common::MaskedStr(common::crypto::rsa_2048_encrypt(*k, key_pair().public_key))));
  if (info) {
    map.emplace_back("registry_info",
                     RequestValue(common::MaskedStr(common::crypto::aes_cbc_encrypt(
                         *info, common::MaskedStr(*k), k->substr(0, 16)))));
  }
  return map;
}

template <typename Read>
void read_quietly(Read&& read) {
  try {
    read();
  } catch (const std::exception&) {  // what the calls log as an unreadable answer
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::as_text(data, size);
  static const common::SensitiveKeys sensitive = {
      {"access_key"}, {"trivial_ack"}, {"registry_info"}};
  common::ZumbraResponse handled;
  try {
    handled = common::handle_zumbra_api_code_message_value("fuzz", 200, body, sensitive);
  } catch (const common::ValueError&) {  // a code that is no integer; the retry executor's
    return 0;
  }
  if (!handled.value) return 0;
  read_quietly([&] { uploader::ProductMeta::from_json(handled.value->to_json()); });
  const auto* value = std::get_if<RequestValue::Map>(&handled.value->variant());
  if (value == nullptr) return 0;

  read_quietly([&] {
    const uploader::LaunchUploadData record{
        .access_key = uploader::detail::secret_field(*value, "access_key"),
        .protocol = uploader::detail::text_field(*value, "protocol"),
        .group_id = uploader::detail::text_field(*value, "group_id")};
    record.to_log_text();
  });
  read_quietly([&] {
    const RequestValue::Map exchanged = with_key_exchange(*value);
    uploader::RegisterUploadData record{
        .build_id = uploader::detail::build_id_field(exchanged, "build_id"),
        .build_version = uploader::detail::integer_field(exchanged, "build_version")};
    record.s3_info = uploader::decrypt_remote_storage_s3_info(exchanged, key_pair().private_key);
    record.to_log_text();
  });
  read_quietly([&] {
    fuzz::expect(uploader::is_valid_build_id(uploader::detail::build_id_field(*value, "build_id")));
  });
  read_quietly([&] {
    uploader::upload_status_from_text(uploader::detail::text_field(*value, "upload_status"));
    const RequestValue::Map& detail = uploader::detail::map_field(*value, "detail");
    uploader::decrypt_remote_storage_s3_info(with_key_exchange(detail), key_pair().private_key);
  });
  return 0;
}
