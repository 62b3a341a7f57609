/*
 * Names the kind of a JSON value, judges whether it counts as set, and parses text under a nesting
 * limit. The first two switch on the value's type tag; the third hands the parser a callback that
 * stops it by throwing.
 */
#include "common/util/json_value.hpp"

#include "common/util/error.hpp"

namespace zepra::common {

std::string json_kind_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "NoneType";
    case Json::value_t::boolean:
      return "bool";
    // The parser stores non-negative integers as unsigned and negative ones as signed, so both
    // tags share one name.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::string:
      return "str";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "dict";
    case Json::value_t::binary:
      return "bytes";
    case Json::value_t::discarded:
      break;
  }
  return "NoneType";
}

bool json_truthy(const Json& value) noexcept {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return !value.empty();
    case Json::value_t::null:
    case Json::value_t::discarded:
      break;
  }
  return false;
}

Json parse_bounded_json(std::string_view text) {
  return Json::parse(text, [](int depth, Json::parse_event_t, Json&) {
    // The depth counts the containers already open, so the outermost bracket reports 0; a bracket
    // opened inside 64 others reports 64 and throws.
    if (depth >= MAX_JSON_DEPTH) {
      throw ValueError("JSON nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
    }
    return true;
  });
}

}  // namespace zepra::common
