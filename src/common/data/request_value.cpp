/*
 * Converts between JSON and a variant that can also carry MaskedStr secrets. The JSON constructor
 * builds the tree recursively and produces no MaskedStr itself, so secrets enter through the other
 * constructors. On the way out, to_json and to_text take the masked flag and hand it down through
 * lists and maps, so one call treats the whole tree alike. The name functions supply the type
 * words for messages.
 */
#include "common/data/request_value.hpp"

#include "common/util/text.hpp"

namespace zepra::common {

RequestValue::RequestValue(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::boolean:
      value_ = value.get<bool>();
      break;
    case nlohmann::ordered_json::value_t::number_integer:
      value_ = value.get<std::int64_t>();
      break;
    case nlohmann::ordered_json::value_t::number_unsigned:
      value_ = static_cast<std::int64_t>(value.get<std::uint64_t>());
      break;
    case nlohmann::ordered_json::value_t::number_float:
      value_ = value.get<double>();
      break;
    case nlohmann::ordered_json::value_t::string:
      value_ = value.get<std::string>();
      break;
    case nlohmann::ordered_json::value_t::array: {
      List list;
      for (const auto& item : value) list.emplace_back(item);
      value_ = std::move(list);
      break;
    }
    case nlohmann::ordered_json::value_t::object: {
      Map map;
      for (const auto& [key, item] : value.items()) map.emplace_back(key, RequestValue(item));
      value_ = std::move(map);
      break;
    }
    // Null lands here, and so do the binary and discarded kinds, which have no alternative in the
    // variant.
    default:
      value_ = nullptr;
  }
}

nlohmann::ordered_json RequestValue::to_json(bool masked) const {
  return std::visit(
      [masked](const auto& value) -> nlohmann::ordered_json {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, MaskedStr>) {
          return masked ? value.masked_value() : value.value();
        } else if constexpr (std::is_same_v<T, List>) {
          auto out = nlohmann::ordered_json::array();
          for (const auto& item : value) out.push_back(item.to_json(masked));
          return out;
        } else if constexpr (std::is_same_v<T, Map>) {
          auto out = nlohmann::ordered_json::object();
          // The map is a vector and may hold a key twice. Assigning by key lets the last entry win
          // while the first keeps its place: a=1, b=2, a=3 gives {"a":3,"b":2}, in line with
          // find_value.
          for (const auto& [key, item] : value) out[key] = item.to_json(masked);
          return out;
        } else {
          return value;
        }
      },
      value_);
}

std::string RequestValue::to_text(bool masked) const {
  return std::visit(
      [this, masked](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return "None";
        } else if constexpr (std::is_same_v<T, bool>) {
          return std::string(bool_text(value));
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(value);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return value;
        } else if constexpr (std::is_same_v<T, MaskedStr>) {
          return masked ? value.masked_value() : value.value();
        } else {
          // Floats, lists and maps use JSON spelling, so the text of a value depends on where it
          // stands: null alone is None, but a list of null and true gives [null,true]. Strings
          // likewise gain quotes inside a list.
          return to_json(masked).dump();
        }
      },
      value_);
}

// The names are picked by variant index, so they must stay in the order of the alternatives of
// Variant; a new alternative needs its name at the same position.
std::string_view RequestValue::type_name() const noexcept {
  static constexpr std::string_view NAMES[] = {"NoneType", "bool",      "int",  "float",
                                               "str",      "MaskedStr", "list", "dict"};
  return NAMES[value_.index()];
}

// Scans to the end on purpose, since a later entry overrides an earlier one. The pointer refers
// into the map and lasts only as long as that entry stays in place. A null pointer means the key
// is absent, which differs from a pointer to a null value.
const RequestValue* find_value(const RequestValue::Map& map, std::string_view key) noexcept {
  const RequestValue* found = nullptr;
  for (const auto& [name, value] : map) {
    if (name == key) found = &value;
  }
  return found;
}

std::string_view json_type_name(const nlohmann::ordered_json& value) noexcept {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::null:
      return "NoneType";
    case nlohmann::ordered_json::value_t::boolean:
      return "bool";
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned:
      return "int";
    case nlohmann::ordered_json::value_t::number_float:
      return "float";
    case nlohmann::ordered_json::value_t::string:
      return "str";
    case nlohmann::ordered_json::value_t::array:
      return "list";
    case nlohmann::ordered_json::value_t::object:
      return "dict";
    case nlohmann::ordered_json::value_t::binary:
      return "bytes";
    default:
      return "discarded";
  }
}

}  // namespace zepra::common
