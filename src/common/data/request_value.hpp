#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/data/masked_str.hpp"

namespace zepra::common {

// A value a caller hands to a request: a JSON value that may hold `MaskedStr`
// secrets at any depth. Maps keep their insertion order.
class RequestValue {
 public:
  using List = std::vector<RequestValue>;
  using Map = std::vector<std::pair<std::string, RequestValue>>;
  using Variant =
      std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, MaskedStr, List, Map>;

  RequestValue() : value_(nullptr) {}
  RequestValue(std::nullptr_t) : value_(nullptr) {}
  RequestValue(bool value) : value_(value) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) RequestValue(T value)
      : value_(static_cast<std::int64_t>(value)) {}
  RequestValue(double value) : value_(value) {}
  RequestValue(std::string value) : value_(std::move(value)) {}
  RequestValue(std::string_view value) : value_(std::string(value)) {}
  RequestValue(const char* value) : value_(std::string(value)) {}
  RequestValue(MaskedStr value) : value_(std::move(value)) {}
  RequestValue(List value) : value_(std::move(value)) {}
  RequestValue(Map value) : value_(std::move(value)) {}
  // Takes a JSON value as it is (no secrets in it).
  RequestValue(const nlohmann::ordered_json& value);

  const Variant& variant() const noexcept { return value_; }
  bool is_null() const noexcept { return std::holds_alternative<std::nullptr_t>(value_); }
  bool is_map() const noexcept { return std::holds_alternative<Map>(value_); }

  // Plain JSON: every `MaskedStr` becomes its masked value when `masked`, else
  // its clear value.
  nlohmann::ordered_json to_json(bool masked = false) const;

  // The textual form inside a longer text: a string itself, an integer in
  // decimal, a boolean "True"/"False", null "None", a `MaskedStr` masked or
  // clear, a float, list or map as its JSON text.
  std::string to_text(bool masked = false) const;

  // The kind's name in failure messages: "NoneType", "bool", "int", "float",
  // "str", "MaskedStr", "list" or "dict".
  std::string_view type_name() const noexcept;

  friend bool operator==(const RequestValue& a, const RequestValue& b) = default;

 private:
  Variant value_;
};

// Values of the tokens of a template, by token name.
using TokenValueMap = RequestValue::Map;

// The value of `key` in `map` (the last entry of that key), or null when absent.
const RequestValue* find_value(const RequestValue::Map& map, std::string_view key) noexcept;

// The JSON kind's name in failure messages, as `RequestValue::type_name` names them.
std::string_view json_type_name(const nlohmann::ordered_json& value) noexcept;

}  // namespace zepra::common
