#pragma once

// Internal to the service calls: typed reads of the fields of an answer's
// value. Each throws the error that the "invalid response body format" line
// names: KeyError "'<key>'" for a missing field, TypeError for another kind.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/data/masked_str.hpp"
#include "common/data/request_value.hpp"

namespace zepra::uploader::detail {

const common::RequestValue& required_field(const common::RequestValue::Map& map,
                                           std::string_view key);
std::string text_field(const common::RequestValue::Map& map, std::string_view key);
std::int64_t integer_field(const common::RequestValue::Map& map, std::string_view key);
bool boolean_field(const common::RequestValue::Map& map, std::string_view key);
// A text or a masked text (a sensitive key of the answer).
common::MaskedStr secret_field(const common::RequestValue::Map& map, std::string_view key);
// The text field `key` holding a build id (`is_valid_build_id`); another
// text is a ValueError that does not quote it.
std::string build_id_field(const common::RequestValue::Map& map, std::string_view key);
const common::RequestValue::Map& map_field(const common::RequestValue::Map& map,
                                           std::string_view key);

// Overwrites the bytes of a text that held a secret in clear.
void wipe(std::string& text) noexcept;
// Overwrites the clear value of a secret owned by the caller, just before it
// goes away.
void wipe(common::MaskedStr& secret) noexcept;

}  // namespace zepra::uploader::detail
