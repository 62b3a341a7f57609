#include "uploader/data/uploader_protocol_data.hpp"

#include <array>
#include <map>
#include <utility>

#include "common/util/error.hpp"
#include "common/util/text.hpp"
#include "uploader/core/constants.hpp"
#include "uploader/data/uploader_gui_args.hpp"

namespace zepra::uploader {
namespace {

using common::ZEPRAEnv;

// Schemes are compared whole, so "zeprauploader" does not catch the longer names and the order is
// free. Entries must be lower case, because split_url lowers the scheme it finds.
constexpr std::array<std::pair<std::string_view, ZEPRAEnv>, 6> SCHEMES = {{
    {"zeprauploaderdev", ZEPRAEnv::DEV},
    {"zeprauploaderdev2", ZEPRAEnv::DEV2},
    {"zeprauploaderqa", ZEPRAEnv::QA},
    {"zeprauploaderqa2", ZEPRAEnv::QA2},
    {"zeprauploaderkova9", ZEPRAEnv::SANDBOX},
    {"zeprauploader", ZEPRAEnv::LIVE},
}};

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Gives 0 to 15, or -1 for a character that is no hex digit; unquote_plus tests for -1 before it
// calculates.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The URL split by the generic syntax, as far as the launch URL needs it.
struct SplitUrl {
  std::string scheme;  // lower case, empty when there is none
  std::string authority;
  std::string path;
  std::string query;
};

SplitUrl split_url(std::string_view input) {
  // As URL splitters do: leading blanks and control characters go, and so do
  // tabs and line breaks anywhere.
  std::size_t start = 0;
  while (start < input.size() && static_cast<unsigned char>(input[start]) <= 0x20) ++start;
  // The views below point into this copy, so it must live until the parts are copied into the
  // result.
  std::string url;
  url.reserve(input.size() - start);
  for (const char c : input.substr(start)) {
    if (c != '\t' && c != '\r' && c != '\n') url += c;
  }

  SplitUrl split;
  std::string_view rest(url);
  const auto colon = rest.find(':');
  // A scheme needs a letter first and then letters, digits, "+", "-" or ".". Otherwise nothing is
  // cut off: "1a:b" stays whole as the path and the scheme stays empty, which from_protocol_url
  // refuses.
  if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(rest[0])) {
    bool valid = true;
    for (const char c : rest.substr(0, colon)) {
      if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') {
        valid = false;
        break;
      }
    }
    if (valid) {
      for (const char c : rest.substr(0, colon)) split.scheme += ascii_lower(c);
      rest.remove_prefix(colon + 1);
    }
  }
  // The authority ends at the first "/", "?" or "#". With none of them it takes the whole rest,
  // and path and query stay empty.
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?#");
    split.authority = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    const bool open = split.authority.find('[') != std::string::npos;
    const bool close = split.authority.find(']') != std::string::npos;
    // The text leaves out the authority, since that holds the access key.
    if (open != close) throw common::ValueError("Invalid IPv6 URL");
  }
  // The fragment goes before the query is looked for, so a "?" inside it does not count:
  // "/t/5?a=1#x?b=2" gives the query "a=1".
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    split.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  split.path = std::string(rest);
  return split;
}

// The query's names with their first non-empty value, decoded.
std::map<std::string, std::string, std::less<>> parse_query(std::string_view query) {
  std::map<std::string, std::string, std::less<>> values;
  std::size_t pos = 0;
  while (pos <= query.size()) {
    const auto amp = query.find('&', pos);
    const std::string_view piece =
        query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    // One past the end stops the loop after the last piece. A trailing "&" still gives one empty
    // piece, which the test for "=" drops.
    pos = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos || eq + 1 == piece.size()) continue;
    // Names and values are decoded after the cut at "&" and "=", so "%26" and "%3D" stay data.
    // try_emplace keeps the first value, and empty ones were skipped before: "a=&a=5&a=6" gives 5.
    values.try_emplace(unquote_plus(piece.substr(0, eq)), unquote_plus(piece.substr(eq + 1)));
  }
  return values;
}

}  // namespace

std::string unquote_plus(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return common::replace_invalid_utf8(bytes);
}

UploaderProtocolData UploaderProtocolData::from_protocol_url(std::string_view url) {
  if (url.size() > MAX_PROTOCOL_URL_LENGTH) {
    throw common::ValueError("Invalid protocol URL: longer than " +
                             std::to_string(MAX_PROTOCOL_URL_LENGTH) + " bytes");
  }
  const SplitUrl split = split_url(common::replace_invalid_utf8(url));

  std::optional<ZEPRAEnv> env;
  for (const auto& [scheme, member] : SCHEMES) {
    if (split.scheme == scheme) env = member;
  }
  if (!env) throw common::ValueError("Invalid protocol scheme format: " + split.scheme);

  std::vector<std::string_view> segments;
  std::string_view path(split.path);
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (!segment.empty()) segments.push_back(segment);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (segments.size() < 2) {
    throw common::ValueError("Invalid protocol scheme format: " + split.scheme +
                             " (missing required fields)");
  }

  const auto query = parse_query(split.query);
  auto value_of = [&](std::string_view name) -> std::optional<std::string> {
    const auto found = query.find(name);
    if (found == query.end()) return std::nullopt;
    return found->second;
  };
  std::optional<common::ZEPRAUserRefreshToken> refresh_token;
  if (auto text = value_of("refresh_token")) refresh_token.emplace(std::move(*text));
  return UploaderProtocolData(Fields{
      *env,
      common::MaskedStr(split.authority),
      common::ZEPRAUserAccessToken(std::string(segments[0])),
      std::string(segments[1]),
      value_of("lang_cd").value_or(std::string(DEFAULT_LANGUAGE_CODE)),
      value_of("nation_cd").value_or(std::string(DEFAULT_NATION_CODE)),
      value_of("build_id"),
      std::move(refresh_token),
  });
}

common::Json UploaderProtocolData::to_json(bool masked) const {
  auto secret = [masked](const common::MaskedStr& text) {
    return masked ? text.masked_value() : text.value();
  };
  common::Json json = common::Json::object();
  json["env"] = std::string(common::to_string(fields_.env));
  json["access_key"] = secret(fields_.access_key);
  json["access_token"] = secret(fields_.access_token);
  json["game_id"] = fields_.game_id;
  json["language_code"] = fields_.language_code;
  json["nation_code"] = fields_.nation_code;
  // An absent build id or refresh token keeps its key with null, so the set of keys is the same
  // for all records.
  json["build_id"] = fields_.build_id ? common::Json(*fields_.build_id) : common::Json(nullptr);
  json["refresh_token"] =
      fields_.refresh_token ? common::Json(secret(*fields_.refresh_token)) : common::Json(nullptr);
  return json;
}

UploaderGUIArgs UploaderGUIArgs::from_protocol_url(
    std::string_view url, std::optional<std::filesystem::path> app_config) {
  try {
    return UploaderGUIArgs(UploaderProtocolData::from_protocol_url(url), std::nullopt,
                           std::move(app_config));
  } catch (const common::ValueError& error) {
    return UploaderGUIArgs(std::nullopt, std::string(error.what()), std::move(app_config));
  }
}

}  // namespace zepra::uploader
