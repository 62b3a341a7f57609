#include "uploader/util/parse/yaml_value.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <optional>
#include <string_view>

#include "common/util/crypto/encoding.hpp"
#include "common/util/text.hpp"
#include "uploader/util/parse/errors.hpp"

namespace zepra::uploader::parse {
namespace {

constexpr std::string_view STANDARD_TAG_PREFIX = "tag:yaml.org,2002:";

bool is_null_text(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// Absent means "not a boolean", as opposed to false. The match is exact: "y", "n" and "tRUE" are
// no booleans.
std::optional<bool> bool_from_text(std::string_view text) {
  static constexpr std::array<std::string_view, 9> TRUE_FORMS = {
      "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  static constexpr std::array<std::string_view, 9> FALSE_FORMS = {
      "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  for (auto form : TRUE_FORMS) {
    if (text == form) return true;
  }
  for (auto form : FALSE_FORMS) {
    if (text == form) return false;
  }
  return std::nullopt;
}

// True for an empty text as well, so "0x" passes the character test and is only turned down by
// digits_value.
bool all_of(std::string_view text, std::string_view allowed) {
  return text.find_first_not_of(allowed) == std::string_view::npos;
}

constexpr unsigned long long MAX_MAGNITUDE = std::numeric_limits<unsigned long long>::max();

// Digits (and "_") in `base` to a magnitude, MAX_MAGNITUDE when larger;
// absent when empty.
std::optional<unsigned long long> digits_value(std::string_view text, int base) {
  // from_chars would stop at "_", so the digits are collected first: "1_000" becomes "1000".
  std::string digits;
  for (char c : text) {
    if (c != '_') digits += c;
  }
  if (digits.empty()) return std::nullopt;
  unsigned long long value = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // On overflow from_chars still moves past all matching digits, so a number that is too large
  // gets through here and saturates on the next line.
  if (end != digits.data() + digits.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) return MAX_MAGNITUDE;
  if (error != std::errc()) return std::nullopt;
  return value;
}

// The int forms of the YAML 1.1 type repository.
std::optional<long long> int_from_text(std::string_view text) {
  // The sign is cut off first and applied last, so all bases work on a magnitude. The prefix tests
  // go before the octal one because they start with "0", too.
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  std::optional<unsigned long long> magnitude;
  // "0b101" gives 5. The prefixes are lower case only: "0X1F" falls through to the octal branch,
  // where "X" rules it out.
  if (body.starts_with("0b")) {
    if (!all_of(body.substr(2), "01_")) return std::nullopt;
    magnitude = digits_value(body.substr(2), 2);
  } else if (body.starts_with("0x")) {
    if (!all_of(body.substr(2), "0123456789abcdefABCDEF_")) return std::nullopt;
    magnitude = digits_value(body.substr(2), 16);
  } else if (body == "0") {
    magnitude = 0;
  } else if (body.front() == '0') {
    // "010" is 8, while "08" is no integer and so stays text when plain.
    if (!all_of(body.substr(1), "01234567_")) return std::nullopt;
    // "0_" and the like match the octal form and are 0.
    magnitude =
        all_of(body, "0_") ? std::optional<unsigned long long>(0) : digits_value(body.substr(1), 8);
  } else if (body.front() >= '1' && body.front() <= '9') {
    if (body.find(':') == std::string_view::npos) {
      if (!all_of(body, "0123456789_")) return std::nullopt;
      magnitude = digits_value(body, 10);
    } else {
      // Base 60: the first part [1-9][0-9_]*, then ":" parts of one or two
      // digits, the two-digit ones below 60.
      unsigned long long value = 0;
      // "1:30:15" runs as 1, then 1 * 60 + 30 = 90, then 90 * 60 + 15 = 5415.
      std::size_t start = 0;
      bool first = true;
      // The "<=" admits one more round after a trailing colon, whose empty part then rejects "1:".
      while (start <= body.size()) {
        const std::size_t colon = body.find(':', start);
        const std::string_view part = body.substr(
            start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        std::optional<unsigned long long> digit_value;
        if (first) {
          if (!all_of(part, "0123456789_")) return std::nullopt;
          digit_value = digits_value(part, 10);
        } else {
          if (part.empty() || part.size() > 2 || !all_of(part, "0123456789")) return std::nullopt;
          // "1:59" is a number, "1:60" is not.
          if (part.size() == 2 && part[0] > '5') return std::nullopt;
          digit_value = digits_value(part, 10);
        }
        if (!digit_value) return std::nullopt;
        // Tested before multiplying, as unsigned arithmetic would wrap silently. Once at
        // MAX_MAGNITUDE the value stays there, since that is above any limit divided by 60.
        value =
            value > (MAX_MAGNITUDE - *digit_value) / 60 ? MAX_MAGNITUDE : value * 60 + *digit_value;
        first = false;
        if (colon == std::string_view::npos) break;
        start = colon + 1;
      }
      magnitude = value;
    }
  } else {
    return std::nullopt;
  }
  if (!magnitude) return std::nullopt;
  // A whole number is one at any size; beyond 64 bits it saturates.
  constexpr auto max = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  // The magnitude of the lowest long long is max + 1. It takes the saturating path and still comes
  // out exact, without a negation that would overflow.
  if (negative) {
    return *magnitude > max ? std::numeric_limits<long long>::min()
                            : -static_cast<long long>(*magnitude);
  }
  return *magnitude > max ? std::numeric_limits<long long>::max()
                          : static_cast<long long>(*magnitude);
}

std::string describe_mark(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  // A node without a position in a text gets a message without one.
  if (mark.is_null()) return "";
  return " (line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) +
         ")";
}

[[noreturn]] void bad_tag(const YAML::Node& node, const std::string& what) {
  throw YAMLError(what + describe_mark(node));
}

// Length of the well-formed UTF-8 sequence at the front of `text`, 0 if none.
std::size_t sequence_length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return 1;
  const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                            : 0;
  if (length == 0 || length > text.size()) return 0;
  return common::is_valid_utf8(text.substr(0, length)) ? length : 0;
}

// yaml-cpp resolves the escapes "\N" and "\_" to the single bytes 0x85 and
// 0xA0 instead of the UTF-8 of U+0085 and U+00A0. The file itself is valid
// UTF-8, so such a byte outside a sequence can only come from them.
std::string with_escapes_in_utf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Whole sequences are copied first, so the 0xA0 inside C3 A0 ("à") stays as it is, while a
    // lone 0xA0 becomes C2 A0.
    const std::size_t length = sequence_length(std::string_view(text).substr(i));
    if (length > 0) {
      out.append(text, i, length);
      i += length;
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == 0x85 || byte == 0xA0) out += '\xC2';
    out += text[i];
    ++i;
  }
  return out;
}

YamlValue scalar_value(YamlValue::Kind kind, const std::string& text) {
  YamlValue value;
  value.kind = kind;
  value.text = with_escapes_in_utf8(text);
  return value;
}

// An empty plain scalar ends at the null test. "1.5" fails all three tests and is kept as text.
YamlValue resolve_plain(const std::string& text) {
  if (is_null_text(text)) return {};
  if (auto boolean = bool_from_text(text)) {
    YamlValue value = scalar_value(YamlValue::Kind::BOOLEAN, text);
    value.boolean = *boolean;
    return value;
  }
  if (auto integer = int_from_text(text)) {
    YamlValue value = scalar_value(YamlValue::Kind::INTEGER, text);
    value.integer = *integer;
    return value;
  }
  return scalar_value(YamlValue::Kind::OTHER_SCALAR, text);
}

YamlValue resolve_tagged_scalar(const YAML::Node& node, std::string_view name, bool quote) {
  const std::string& text = node.Scalar();
  // Built up front for all error messages below, so that none of them can show the text when
  // `quote` is false.
  const std::string shown = quote ? "'" + text + "'" : "the value";
  // These kinds are handed on as text; their content is not parsed here.
  if (name == "str" || name == "float" || name == "timestamp" || name == "binary") {
    return scalar_value(YamlValue::Kind::OTHER_SCALAR, text);
  }
  if (name == "null") {
    if (!is_null_text(text)) bad_tag(node, shown + " is not a valid !!null value");
    return {};
  }
  if (name == "bool") {
    const auto boolean = bool_from_text(text);
    if (!boolean) bad_tag(node, shown + " is not a valid !!bool value");
    YamlValue value = scalar_value(YamlValue::Kind::BOOLEAN, text);
    value.boolean = *boolean;
    return value;
  }
  if (name == "int") {
    const auto integer = int_from_text(text);
    if (!integer) bad_tag(node, shown + " is not a valid !!int value");
    YamlValue value = scalar_value(YamlValue::Kind::INTEGER, text);
    value.integer = *integer;
    return value;
  }
  // Also reached by a collection tag on a scalar, such as "!!map x". bad_tag does not return, so
  // no value is needed after it.
  bad_tag(node, "could not determine a constructor for the tag '!!" + std::string(name) + "'");
}

}  // namespace

YamlValue resolve_yaml_value(const YAML::Node& node, bool quote_values) {
  // Has to come first: yaml-cpp can throw when asked for the tag of a node from a failed lookup. A
  // null node returns before its tag is looked at.
  if (!node.IsDefined() || node.IsNull()) return {};
  const std::string& tag = node.Tag();
  const bool standard = tag.starts_with(STANDARD_TAG_PREFIX);
  // A view into the tag string that the node holds, valid as long as the node is.
  const std::string_view name =
      standard ? std::string_view(tag).substr(STANDARD_TAG_PREFIX.size()) : std::string_view();
  // yaml-cpp gives plain scalars the tag "?" and quoted ones "!". A local tag such as "!x" is
  // refused.
  if (!tag.empty() && tag != "?" && tag != "!" && !standard) {
    bad_tag(node, "could not determine a constructor for the tag '" + tag + "'");
  }
  if (node.IsMap() || node.IsSequence()) {
    const bool is_map = node.IsMap();
    if (standard) {
      // The tag must suit the shape: "!!set" fits a mapping, "!!seq" on a mapping fails.
      const bool fits = is_map ? (name == "map" || name == "set")
                               : (name == "seq" || name == "omap" || name == "pairs");
      if (!fits) {
        bad_tag(node, "could not determine a constructor for the tag '!!" + std::string(name) +
                          "' on a " + (is_map ? "mapping" : "sequence"));
      }
    }
    YamlValue value;
    value.kind = is_map ? YamlValue::Kind::MAPPING : YamlValue::Kind::SEQUENCE;
    return value;
  }
  if (standard) return resolve_tagged_scalar(node, name, quote_values);
  // "!" marks a quoted scalar (or an explicit non-specific tag): always text.
  if (tag == "!") return scalar_value(YamlValue::Kind::OTHER_SCALAR, node.Scalar());
  return resolve_plain(node.Scalar());
}

bool is_merge_key(const YAML::Node& node) {
  // A quoted "<<" carries the tag "!" and is an ordinary key.
  return node.IsScalar() && node.Tag() == "?" && node.Scalar() == "<<";
}

void check_merge_value(const YAML::Node& value) {
  bool mergeable = value.IsMap() || value.IsSequence();
  if (value.IsSequence()) {
    // An empty list passes, as there is nothing to merge; a list inside the list does not.
    for (const auto& item : value) mergeable = mergeable && item.IsMap();
  }
  if (!mergeable) bad_tag(value, "expected a mapping or list of mappings for merging");
}

void check_yaml_document(const YAML::Node& node, bool quote_values) {
  // The result is dropped; the call is made for its exception.
  resolve_yaml_value(node, quote_values);
  if (node.IsMap()) {
    for (const auto& entry : node) {
      // Keys are walked as well, since a YAML key may itself be a collection.
      check_yaml_document(entry.first, quote_values);
      check_yaml_document(entry.second, quote_values);
      if (is_merge_key(entry.first)) check_merge_value(entry.second);
    }
  } else if (node.IsSequence()) {
    for (const auto& item : node) check_yaml_document(item, quote_values);
  }
}

bool is_whole_text(std::string_view text) {
  return common::is_valid_utf8(text) && text.find('\0') == std::string_view::npos &&
         text.find("\xEF\xBF\xBF") == std::string_view::npos;
}

const char* kind_name(YamlValue::Kind kind) noexcept {
  switch (kind) {
    case YamlValue::Kind::NULL_VALUE:
      return "null";
    case YamlValue::Kind::BOOLEAN:
      return "boolean";
    case YamlValue::Kind::INTEGER:
      return "integer";
    case YamlValue::Kind::OTHER_SCALAR:
      return "scalar";
    case YamlValue::Kind::SEQUENCE:
      return "sequence";
    case YamlValue::Kind::MAPPING:
      return "mapping";
  }
  // Reached only by a value outside the enumeration.
  return "scalar";
}

}  // namespace zepra::uploader::parse
