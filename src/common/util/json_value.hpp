#pragma once

#include <string>
#include <string_view>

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

// Levels of nesting at most in JSON that comes from outside (the platform's
// answers, the payload of its tokens), which nest a few.
inline constexpr int MAX_JSON_DEPTH = 64;

// Parses `text` as `Json::parse` does (its parse errors quote the text), but
// refuses with ValueError, before it builds them, more than `MAX_JSON_DEPTH`
// levels of nesting: a deeper text (a few hundred KiB of "[") would exhaust
// the stack in the parser and in every walk of the value.
Json parse_bounded_json(std::string_view text);

}  // namespace zepra::common
