#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zepra::common {

// The JSON value type of settings files and settings dumps; members keep the
// order in which they were read or inserted.
using Json = nlohmann::ordered_json;

// The kind of a JSON value as messages name it: "NoneType", "bool", "int",
// "float", "str", "list" or "dict".
std::string json_kind_name(const Json& value);

// Whether a settings value counts as set: null, false, zero, "" and empty
// containers do not; everything else does.
bool json_truthy(const Json& value) noexcept;

}  // namespace zepra::common
