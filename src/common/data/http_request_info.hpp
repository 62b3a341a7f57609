#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/data/request_value.hpp"
#include "common/data/zepra_env.hpp"

namespace zepra::common {

// The HTTP methods a contract may name (exact text, upper case).
inline constexpr std::array<std::string_view, 7> VALID_HTTP_METHODS = {
    "GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"};

// One origin per environment ("https://host", no trailing slash).
using OriginMap = std::map<ZEPRAEnv, std::string>;

// The host of a contract as written by its author: a fixed origin or complete
// URL, one origin per environment, or a JSON value naming either (checked when
// the contract is built).
using HostSpec = std::variant<std::string, OriginMap, nlohmann::ordered_json>;

// The fields of a request contract, in order.
struct HTTPRequestFields {
  std::string method;
  HostSpec host;
  std::optional<std::string> path;
  std::optional<nlohmann::ordered_json> params;
  std::optional<nlohmann::ordered_json> headers;
  std::optional<nlohmann::ordered_json> cookies;
  std::optional<nlohmann::ordered_json> body;
  bool verify = true;
  bool stream = false;
};

// An immutable request contract: how one platform call is made. Templates are
// JSON values whose strings may hold "{name}" tokens, filled per call.
class HTTPRequestInfo {
 public:
  // Checks the fields in this order and throws the first failure:
  //   ValueError "Invalid HTTP method: <method>";
  //   ValueError "Empty host information" (a text host with no host and no
  //     path, or an empty map);
  //   ValueError "Invalid environment in host information: <key>" and
  //   ValueError "Invalid value in host information: <value>" (map entries in
  //     order, the key before the value);
  //   ValueError "Unsupported host information type" (a JSON host that is
  //     neither text nor a map).
  explicit HTTPRequestInfo(HTTPRequestFields fields);

  const std::string& method() const noexcept { return method_; }
  // A text or an `OriginMap`.
  const std::variant<std::string, OriginMap>& host() const noexcept { return host_; }
  const std::optional<std::string>& path() const noexcept { return path_; }
  const std::optional<nlohmann::ordered_json>& params() const noexcept { return params_; }
  const std::optional<nlohmann::ordered_json>& headers() const noexcept { return headers_; }
  const std::optional<nlohmann::ordered_json>& cookies() const noexcept { return cookies_; }
  const std::optional<nlohmann::ordered_json>& body() const noexcept { return body_; }
  bool verify() const noexcept { return verify_; }
  bool stream() const noexcept { return stream_; }

 private:
  std::string method_;
  std::variant<std::string, OriginMap> host_;
  std::optional<std::string> path_;
  std::optional<nlohmann::ordered_json> params_;
  std::optional<nlohmann::ordered_json> headers_;
  std::optional<nlohmann::ordered_json> cookies_;
  std::optional<nlohmann::ordered_json> body_;
  bool verify_;
  bool stream_;
};

// A token of a template string: "{" + name + "}" spanning [begin, end).
struct TemplateToken {
  std::size_t begin;
  std::size_t end;
  std::string name;
};

// The tokens of `text` from left to right, not overlapping: an opening brace,
// the shortest run of characters without a line break, and the next closing
// brace.
std::vector<TemplateToken> find_tokens(std::string_view text);

// One node of a filled template.
//
// A plain node holds a value (a JSON scalar, a `MaskedStr`, or any value from
// the token map), or child nodes for a list or map template. A token-string
// node holds the template string as `token_str` and the map from each of its
// token names to the value (null when the map had none).
class FormatMappedData {
 public:
  using NodeList = std::vector<FormatMappedData>;
  using NodeMap = std::vector<std::pair<std::string, FormatMappedData>>;
  using Data = std::variant<RequestValue, NodeList, NodeMap>;

  // With a `token_str`, `data` must be a non-empty map of token values:
  // otherwise TypeError "Data must be dict when token_str is not None but
  // <type> is given." or ValueError "Data must not be empty when token_str is
  // not None.".
  explicit FormatMappedData(Data data, std::optional<std::string> token_str = std::nullopt);

  // Fills `template_data` from `token_value_map` (absent counts as empty).
  // A string that is one whole token takes that token's value unconverted; a
  // string with other tokens becomes a token-string node; values from the map
  // are never searched for tokens. A JSON kind that is no template fails with
  // TypeError "Invalid template type: one of bool, int, float, str, list, dict
  // or NoneType is expected but <type> is given.".
  static FormatMappedData from_template(const nlohmann::ordered_json& template_data,
                                        const std::optional<TokenValueMap>& token_value_map = {});

  const Data& original_data() const noexcept { return data_; }
  const std::optional<std::string>& token_str() const noexcept { return token_str_; }

  // The data as stored; for a token-string node, the substituted string.
  Data get_data(bool masked = false) const;

  // Plain JSON, recursively; `MaskedStr` values masked when `masked`, else
  // clear. A token-string node gives its substituted string.
  nlohmann::ordered_json to_json(bool masked = false) const;

 private:
  std::string substitute(bool masked) const;

  Data data_;
  std::optional<std::string> token_str_;
};

}  // namespace zepra::common
