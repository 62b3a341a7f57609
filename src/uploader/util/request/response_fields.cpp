/*
 * Reads single fields out of a decoded answer map, strictly by kind, and wipes buffers that held
 * secrets. The typed readers all go through `required_field`, which throws for a missing key, and
 * then ask the variant for one exact alternative. Any other kind ends in `wrong_kind`, so nothing
 * is converted on the way.
 */
#include "uploader/util/request/response_fields.hpp"

#include <openssl/crypto.h>

#include "common/util/error.hpp"
#include "uploader/data/upload_data.hpp"

namespace zepra::uploader::detail {
namespace {

// Names the key and the two kinds but not the value, so the contents of an answer stay out of the
// error text. It does not return, which is why the readers need no return after calling it.
[[noreturn]] void wrong_kind(std::string_view key, std::string_view expected,
                             const common::RequestValue& value) {
  throw common::TypeError("'" + std::string(key) + "' must be " + std::string(expected) + ", not " +
                          std::string(value.type_name()));
}

}  // namespace

// The reference points into the caller's map, so it is good only as long as that map lives
// unchanged.
const common::RequestValue& required_field(const common::RequestValue::Map& map,
                                           std::string_view key) {
  const common::RequestValue* value = common::find_value(map, key);
  if (value == nullptr) throw common::KeyError("'" + std::string(key) + "'");
  return *value;
}

std::string text_field(const common::RequestValue::Map& map, std::string_view key) {
  const common::RequestValue& value = required_field(map, key);
  // Only a plain text matches. A masked one is a different alternative and is refused here;
  // `secret_field` takes both.
  if (const auto* text = std::get_if<std::string>(&value.variant())) return *text;
  wrong_kind(key, "str", value);
}

std::int64_t integer_field(const common::RequestValue::Map& map, std::string_view key) {
  const common::RequestValue& value = required_field(map, key);
  // The alternative must be the integer itself, so a text "5" or a true is a TypeError.
  if (const auto* number = std::get_if<std::int64_t>(&value.variant())) return *number;
  wrong_kind(key, "int", value);
}

bool boolean_field(const common::RequestValue::Map& map, std::string_view key) {
  const common::RequestValue& value = required_field(map, key);
  if (const auto* flag = std::get_if<bool>(&value.variant())) return *flag;
  wrong_kind(key, "bool", value);
}

common::MaskedStr secret_field(const common::RequestValue::Map& map, std::string_view key) {
  const common::RequestValue& value = required_field(map, key);
  if (const auto* masked = std::get_if<common::MaskedStr>(&value.variant())) {
    // A new masked text is built from the clear value, so the caller has an object of its own to
    // pass to `wipe`.
    return common::MaskedStr(masked->value());
  }
  if (const auto* text = std::get_if<std::string>(&value.variant())) {
    return common::MaskedStr(*text);
  }
  wrong_kind(key, "str", value);
}

std::string build_id_field(const common::RequestValue::Map& map, std::string_view key) {
  std::string text = text_field(map, key);
  if (!is_valid_build_id(text)) {
    // The message gives the length and the accepted alphabet in place of the text.
    throw common::ValueError("'" + std::string(key) + "' is not a build id (" +
                             std::to_string(text.size()) +
                             " characters; 1 to 128 of A-Z, a-z, 0-9, - and _ are taken)");
  }
  return text;
}

const common::RequestValue::Map& map_field(const common::RequestValue::Map& map,
                                           std::string_view key) {
  const common::RequestValue& value = required_field(map, key);
  if (const auto* inner = std::get_if<common::RequestValue::Map>(&value.variant())) return *inner;
  wrong_kind(key, "dict", value);
}

void wipe(std::string& text) noexcept {
  // `OPENSSL_cleanse` is used because a plain memset on a buffer about to be freed may be
  // optimised away. The length of the text does not change.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

void wipe(common::MaskedStr& secret) noexcept {
  // The object is the caller's own and not const; only its buffer is reused.
  wipe(const_cast<std::string&>(secret.value()));
}

}  // namespace zepra::uploader::detail
