/*
 * Checks the parts of an HTTP request and fills `{name}` tokens in JSON templates with typed
 * values. `HTTPRequestInfo` refuses an unlisted method or an unusable host at construction.
 * `from_template` walks the JSON tree and looks up the tokens' values at once, but text that mixes
 * tokens with other characters is put together only when read, so one object can give both masked
 * and plain output.
 */
#include "common/data/http_request_info.hpp"

#include <algorithm>

#include "common/util/error.hpp"

namespace zepra::common {
namespace {

// An empty string passes only with a non-empty path, so "" with "/v1" is accepted and "" alone is
// not. An empty map or JSON object is refused either way. JSON ends up as one of the same two
// forms, string or map.
std::variant<std::string, OriginMap> checked_host(const HostSpec& host,
                                                  const std::optional<std::string>& path) {
  const bool no_path = !path || path->empty();
  if (const auto* text = std::get_if<std::string>(&host)) {
    if (text->empty() && no_path) throw ValueError("Empty host information");
    return *text;
  }
  if (const auto* map = std::get_if<OriginMap>(&host)) {
    if (map->empty()) throw ValueError("Empty host information");
    return *map;
  }
  const auto& json = std::get<nlohmann::ordered_json>(host);
  if (json.is_string()) {
    if (json.get_ref<const std::string&>().empty() && no_path) {
      throw ValueError("Empty host information");
    }
    return json.get<std::string>();
  }
  if (!json.is_object()) throw ValueError("Unsupported host information type");
  if (json.empty()) throw ValueError("Empty host information");
  OriginMap map;
  for (const auto& [key, value] : json.items()) {
    if (!is_valid_env(key)) throw ValueError("Invalid environment in host information: " + key);
    if (!value.is_string()) throw ValueError("Invalid value in host information: " + value.dump());
    map[env_from_string(key)] = value.get<std::string>();
  }
  return map;
}

}  // namespace

HTTPRequestInfo::HTTPRequestInfo(HTTPRequestFields fields)
    : method_(std::move(fields.method)),
      path_(std::move(fields.path)),
      params_(std::move(fields.params)),
      headers_(std::move(fields.headers)),
      cookies_(std::move(fields.cookies)),
      body_(std::move(fields.body)),
      verify_(fields.verify),
      stream_(fields.stream) {
  if (std::find(VALID_HTTP_METHODS.begin(), VALID_HTTP_METHODS.end(), method_) ==
      VALID_HTTP_METHODS.end()) {
    throw ValueError("Invalid HTTP method: " + method_);
  }
  // Reads `path_` because `fields.path` was moved from in the initialiser list; `fields.host` was
  // not.
  host_ = checked_host(fields.host, path_);
}

// Offsets are half-open: "a{b}c" gives begin 1, end 4 and name "b". An opening brace inside a
// token is part of its name, so "{a{b}" is one token named "a{b", and "{}" has an empty name.
std::vector<TemplateToken> find_tokens(std::string_view text) {
  std::vector<TemplateToken> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '{') {
      ++i;
      continue;
    }
    const std::size_t close = text.find_first_of("}\n", i + 1);
    // With no closing brace or newline left in the text, no later brace can form a token either.
    if (close == std::string_view::npos) break;
    if (text[close] == '\n') {
      // No token starts here; a later brace may still open one.
      ++i;
      continue;
    }
    tokens.push_back({i, close + 1, std::string(text.substr(i + 1, close - i - 1))});
    i = close + 1;
  }
  return tokens;
}

// With a `token_str`, the data must be a non-empty map of token names to values. `substitute`
// relies on this when it reads the map without a test.
FormatMappedData::FormatMappedData(Data data, std::optional<std::string> token_str)
    : data_(std::move(data)), token_str_(std::move(token_str)) {
  if (!token_str_) return;
  const auto* value = std::get_if<RequestValue>(&data_);
  if (value == nullptr || !value->is_map()) {
    const std::string_view type = value                                     ? value->type_name()
                                  : std::holds_alternative<NodeList>(data_) ? "list"
                                                                            : "dict";
    throw TypeError("Data must be dict when token_str is not None but " + std::string(type) +
                    " is given.");
  }
  if (std::get<RequestValue::Map>(value->variant()).empty()) {
    throw ValueError("Data must not be empty when token_str is not None.");
  }
}

namespace {

FormatMappedData convert(const nlohmann::ordered_json& node, const TokenValueMap& values) {
  using value_t = nlohmann::ordered_json::value_t;
  switch (node.type()) {
    case value_t::null:
    case value_t::boolean:
    case value_t::number_integer:
    case value_t::number_unsigned:
    case value_t::number_float:
      return FormatMappedData(RequestValue(node));
    case value_t::string: {
      const auto& text = node.get_ref<const std::string&>();
      const auto tokens = find_tokens(text);
      if (tokens.empty()) return FormatMappedData(RequestValue(text));
      // A string that is exactly one token takes the value itself and keeps its type: "{n}" with
      // the number 5 gives 5, not "5". An unknown name gives a default `RequestValue`.
      if (tokens.size() == 1 && tokens[0].begin == 0 && tokens[0].end == text.size()) {
        const RequestValue* value = find_value(values, tokens[0].name);
        return FormatMappedData(value ? *value : RequestValue());
      }
      // Each name is entered once, so "{a}/{b}/{a}" holds two entries beside the original text.
      RequestValue::Map names;
      for (const auto& token : tokens) {
        if (find_value(names, token.name)) continue;
        const RequestValue* value = find_value(values, token.name);
        names.emplace_back(token.name, value ? *value : RequestValue());
      }
      return FormatMappedData(RequestValue(std::move(names)), text);
    }
    case value_t::array: {
      FormatMappedData::NodeList list;
      list.reserve(node.size());
      for (const auto& item : node) list.push_back(convert(item, values));
      return FormatMappedData(std::move(list));
    }
    case value_t::object: {
      FormatMappedData::NodeMap map;
      map.reserve(node.size());
      // Only the values are converted; a token in a key stays as written.
      for (const auto& [key, item] : node.items()) map.emplace_back(key, convert(item, values));
      return FormatMappedData(std::move(map));
    }
    default:
      throw TypeError("Unsupported type for template: " + std::string(json_type_name(node)));
  }
}

}  // namespace

FormatMappedData FormatMappedData::from_template(
    const nlohmann::ordered_json& template_data,
    const std::optional<TokenValueMap>& token_value_map) {
  // Catches these types at the top level; a binary value nested deeper is refused by the default
  // case of `convert`.
  if (template_data.is_binary() || template_data.is_discarded()) {
    throw TypeError(
        "Invalid template type: one of bool, int, float, str, list, dict or NoneType is expected "
        "but " +
        std::string(json_type_name(template_data)) + " is given.");
  }
  static const TokenValueMap EMPTY;
  return convert(template_data, token_value_map ? *token_value_map : EMPTY);
}

// Requires `token_str_` to be set. For "a{b}c" with "X" for `b`, it appends "a", then "X", moves
// `done` to 4 and finally appends "c", giving "aXc".
std::string FormatMappedData::substitute(bool masked) const {
  const auto& names = std::get<RequestValue::Map>(std::get<RequestValue>(data_).variant());
  const std::string& text = *token_str_;
  // One pass over the template: substituted values are never searched again.
  std::string out;
  std::size_t done = 0;
  for (const auto& token : find_tokens(text)) {
    out.append(text, done, token.begin - done);
    const RequestValue* value = find_value(names, token.name);
    // `from_template` enters every name it finds, so "None" is for objects constructed directly
    // with an incomplete map.
    out += value ? value->to_text(masked) : "None";
    done = token.end;
  }
  out.append(text, done);
  return out;
}

FormatMappedData::Data FormatMappedData::get_data(bool masked) const {
  // `masked` matters only for text with tokens; other data is returned as a copy of what is held.
  if (token_str_) return RequestValue(substitute(masked));
  return data_;
}

nlohmann::ordered_json FormatMappedData::to_json(bool masked) const {
  if (token_str_) return substitute(masked);
  return std::visit(
      [masked](const auto& data) -> nlohmann::ordered_json {
        using T = std::decay_t<decltype(data)>;
        if constexpr (std::is_same_v<T, RequestValue>) {
          return data.to_json(masked);
        } else if constexpr (std::is_same_v<T, NodeList>) {
          // Starting from an explicit array makes an empty list come out as [] and not as null;
          // the object branch does the same for {}.
          auto out = nlohmann::ordered_json::array();
          for (const auto& item : data) out.push_back(item.to_json(masked));
          return out;
        } else {
          auto out = nlohmann::ordered_json::object();
          for (const auto& [key, item] : data) out[key] = item.to_json(masked);
          return out;
        }
      },
      data_);
}

}  // namespace zepra::common
