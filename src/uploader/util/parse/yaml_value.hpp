#pragma once

#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

namespace zepra::uploader::parse {

// A YAML node as YAML 1.1 plain data sees it. yaml-cpp leaves scalars as text;
// the resolution of plain scalars to null, booleans and whole numbers is ours.
struct YamlValue {
  enum class Kind {
    // A missing key, an empty value, "~" or null/Null/NULL (plain).
    NULL_VALUE,
    // true/false, yes/no, on/off in lower, capitalised or upper case (plain).
    BOOLEAN,
    // A whole number in YAML 1.1 form: decimal, 0b binary, 0 octal, 0x hex,
    // base 60 ("1:30"), "_" allowed between digits; one beyond 64 bits
    // saturates at the limit of its sign.
    INTEGER,
    // Every other scalar: any quoted scalar, plain text, floats, dates.
    OTHER_SCALAR,
    SEQUENCE,
    MAPPING,
  };

  Kind kind = Kind::NULL_VALUE;
  bool boolean = false;   // BOOLEAN
  long long integer = 0;  // INTEGER
  // The scalar as written in the file (without quotes, escapes resolved to
  // UTF-8); empty for null and collections.
  std::string text;

  bool is_scalar() const noexcept {
    return kind == Kind::BOOLEAN || kind == Kind::INTEGER || kind == Kind::OTHER_SCALAR;
  }
};

// Resolves one node (not its children). An explicit standard tag decides the
// kind ("!!str 5" is text, "!!int '5'" the number 5); a non-specific "!" tag or
// quotes make text. Fails with YAMLError for a tag outside the standard set or
// a scalar that its explicit "!!int", "!!bool" or "!!null" tag does not fit;
// the message quotes the scalar only when `quote_values` is set (a value that
// may be a secret is written "the value").
YamlValue resolve_yaml_value(const YAML::Node& node, bool quote_values = true);

// Whether `node` is the merge key "<<" (plain, without a tag).
bool is_merge_key(const YAML::Node& node);

// Resolves `node` and every node below it, so that a document with a bad tag
// fails as a whole (see `resolve_yaml_value`), and checks that every merge key
// merges a mapping or a list of mappings. The walk follows aliases, so the
// node graph must be free of cycles and bounded (`check_yaml_limits`).
void check_yaml_document(const YAML::Node& node, bool quote_values = true);

// Fails with YAMLError unless `value`, the value of a merge key, is a mapping
// or a list of mappings.
void check_merge_value(const YAML::Node& value);

// Whether a scalar's text can reach a command line whole: valid UTF-8 without
// NUL (nor U+FFFF, which stands in for a NUL byte of the file).
bool is_whole_text(std::string_view text);

// The name of a kind for messages: "null", "boolean", "integer", "scalar",
// "sequence", "mapping".
const char* kind_name(YamlValue::Kind kind) noexcept;

}  // namespace zepra::uploader::parse
