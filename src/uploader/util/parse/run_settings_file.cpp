#include "uploader/util/parse/run_settings_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/util/text.hpp"
#include "common/util/utf8_path.hpp"
#include "uploader/util/parse/errors.hpp"
#include "uploader/util/parse/yaml_limits.hpp"
#include "uploader/util/parse/yaml_value.hpp"

namespace zepra::uploader::parse {
namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
// U+FFFF, a noncharacter that YAML does not allow in a file either: it stands
// in for every character that YAML does not allow (NUL, which yaml-cpp cuts
// plain scalars at, among them), so that the value holding one is refused
// whole.
constexpr std::string_view STAND_IN = "\xEF\xBF\xBF";

std::string read_bytes(const std::filesystem::path& path) {
  std::string shown = common::path_to_utf8(path);
  shown.insert(shown.begin(), '\'');
  shown.push_back('\'');
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  // An ifstream opens a directory on POSIX and fails only on reading, and it
  // waits on a FIFO until someone writes; only regular files are read.
  if (std::filesystem::is_directory(status)) {
    throw common::OSError("cannot read " + shown + ": Is a directory");
  }
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    throw common::OSError("cannot read " + shown + ": not a regular file");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw common::OSError("cannot open " + shown + ": " + std::strerror(errno));
  // Read a chunk at a time, up to one byte over the limit: a file of a few
  // lines costs a few lines.
  std::string bytes;
  char chunk[4096];
  while (bytes.size() <= MAX_RUN_SETTINGS_FILE_SIZE) {
    in.read(chunk, sizeof chunk);
    bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (!in) break;
  }
  if (in.bad()) throw common::OSError("cannot read " + shown + ": " + std::strerror(errno));
  if (bytes.size() > MAX_RUN_SETTINGS_FILE_SIZE) {
    throw common::ValueError(shown + " is larger than " +
                             std::to_string(MAX_RUN_SETTINGS_FILE_SIZE / 1024) +
                             " KiB; a run settings file holds a few lines");
  }
  return bytes;
}

// The one place where yaml-cpp's failures become ours.
template <typename Call>
auto translating_yaml_errors(Call&& call) {
  try {
    return call();
  } catch (const YAML::Exception& error) {
    std::string message = error.msg;
    if (!error.mark.is_null()) {
      message = "error at line " + std::to_string(error.mark.line + 1) + ", column " +
                std::to_string(error.mark.column + 1) + ": " + message;
    }
    throw YAMLError(message);
  }
}

// Where a character that YAML does not allow is first seen.
struct Unacceptable {
  std::size_t line = 0;  // from 1
  std::size_t column = 0;
  char32_t code = 0;
};

// The text as YAML 1.1 reads it, for yaml-cpp:
//  - line breaks: CR LF, a lone CR, NEL (U+0085), LS (U+2028) and PS
//    (U+2029) are one break each (yaml-cpp knows only LF and CR LF);
//  - characters outside YAML's printable set (C0 controls other than tab, LF
//    and CR; DEL; C1 controls other than NEL; U+FFFE and U+FFFF) become
//    `STAND_IN`, and the first one is kept in `first`.
// `text` is well-formed UTF-8.
std::string normalised(std::string_view text, std::optional<Unacceptable>& first) {
  std::string out;
  out.reserve(text.size());
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    const std::string_view unit = text.substr(i, length);
    char32_t code = byte;
    if (length == 2) code = ((byte & 0x1F) << 6) | (static_cast<unsigned char>(unit[1]) & 0x3F);
    if (length == 3) {
      code = ((byte & 0x0F) << 12) | ((static_cast<unsigned char>(unit[1]) & 0x3F) << 6) |
             (static_cast<unsigned char>(unit[2]) & 0x3F);
    }
    const bool crlf = code == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
    if (crlf) length = 2;
    i += length;
    if (code == '\n' || code == '\r' || code == 0x85 || code == 0x2028 || code == 0x2029) {
      out += '\n';
      ++line;
      column = 1;
      continue;
    }
    const bool allowed =
        code == '\t' || (code >= 0x20 && code != 0x7F && !(code >= 0x80 && code <= 0x9F) &&
                         code != 0xFFFE && code != 0xFFFF);
    if (allowed) {
      out.append(unit);
    } else {
      if (!first) first = Unacceptable{line, column, code};
      out.append(STAND_IN);
    }
    ++column;
  }
  return out;
}

// Whether a value of `node` holds `STAND_IN` (a key that holds one does not
// count: no item is read from it).
bool holds_stand_in(const YAML::Node& node) {
  if (node.IsScalar()) return node.Scalar().find(STAND_IN) != std::string::npos;
  if (node.IsMap()) {
    for (const auto& entry : node) {
      if (holds_stand_in(entry.second)) return true;
    }
  } else if (node.IsSequence()) {
    for (const auto& item : node) {
      if (holds_stand_in(item)) return true;
    }
  }
  return false;
}

std::string hex_code(char32_t code) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out = "#x";
  for (int shift = 12; shift >= 0; shift -= 4) out += DIGITS[(code >> shift) & 0xF];
  return out;
}

}  // namespace

YAML::Node parse_run_settings_text(std::string_view bytes) {
  if (bytes.starts_with(BYTE_ORDER_MARK)) bytes.remove_prefix(BYTE_ORDER_MARK.size());
  if (const std::size_t offset = common::invalid_utf8_offset(bytes);
      offset != std::string_view::npos) {
    throw UnicodeDecodeError("'utf-8' codec can't decode byte at position " +
                             std::to_string(offset) + ": invalid UTF-8");
  }
  std::optional<Unacceptable> unacceptable;
  const std::string text = normalised(bytes, unacceptable);
  // Bounds first: nothing builds yaml-cpp's node graph from a text beyond them.
  const std::size_t documents = translating_yaml_errors([&] { return check_yaml_limits(text); });
  if (documents > 1) {
    throw YAMLError("expected a single document in the file, but found " +
                    std::to_string(documents));
  }
  const YAML::Node root = translating_yaml_errors([&] { return YAML::Load(text); });
  // A character YAML does not allow: the value that holds it is an invalid
  // item; anywhere else (a comment, after the last line) the file is refused.
  if (unacceptable && !holds_stand_in(root)) {
    throw YAMLError("error at line " + std::to_string(unacceptable->line) + ", column " +
                    std::to_string(unacceptable->column) + ": unacceptable character " +
                    hex_code(unacceptable->code) + ": special characters are not allowed");
  }
  if (!root.IsDefined() || root.IsNull()) return YAML::Node(YAML::NodeType::Map);
  // Document order, so that the first bad tag is reported; the credential
  // section's values are never quoted in the message.
  resolve_yaml_value(root);
  if (root.IsMap()) {
    for (const auto& entry : root) {
      check_yaml_document(entry.first);
      const bool secret = entry.first.IsScalar() && entry.first.Scalar() == "credential";
      check_yaml_document(entry.second, !secret);
      if (is_merge_key(entry.first)) check_merge_value(entry.second);
    }
  } else {
    check_yaml_document(root);
  }
  if (!root.IsMap()) {
    throw common::TypeError("the file must hold a mapping of sections, not a " +
                            std::string(kind_name(resolve_yaml_value(root).kind)));
  }
  return root;
}

YAML::Node read_run_settings_file(const std::filesystem::path& path) {
  return parse_run_settings_text(read_bytes(path));
}

namespace {

// The value under `key` in `mapping` or its merged mappings, if any.
//
// Never assign one YAML::Node to another that refers to a node: yaml-cpp then
// rebinds the referred node itself, which changes the document (and can make
// a cycle of it). Nodes here are only constructed (`emplace`).
std::optional<YAML::Node> find_entry(const YAML::Node& mapping, std::string_view key) {
  if (!mapping.IsMap()) return std::nullopt;
  std::optional<YAML::Node> found;
  std::vector<YAML::Node> merged;
  for (const auto& entry : mapping) {
    if (is_merge_key(entry.first)) {
      merged.push_back(entry.second);
    } else if (entry.first.IsScalar() && entry.first.Scalar() == key) {
      found.emplace(entry.second);
    }
  }
  if (found) return found;
  // The keys merged in: a later "<<" wins over an earlier one, and within one
  // list of mappings the first that has the key. The document check made sure
  // that no alias leads back here.
  for (auto source = merged.rbegin(); source != merged.rend(); ++source) {
    if (source->IsMap()) {
      if (auto in_source = find_entry(*source, key)) return in_source;
    } else if (source->IsSequence()) {
      for (const auto& item : *source) {
        if (auto in_item = find_entry(item, key)) return in_item;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

YAML::Node get_entry(const YAML::Node& mapping, std::string_view key) {
  return find_entry(mapping, key).value_or(YAML::Node());
}

YAML::Node get_section(const YAML::Node& file, std::string_view name) {
  const YAML::Node section = get_entry(file, name);
  const YamlValue value = resolve_yaml_value(section);
  if (value.kind == YamlValue::Kind::NULL_VALUE) return YAML::Node(YAML::NodeType::Map);
  if (value.kind != YamlValue::Kind::MAPPING) {
    throw common::TypeError("section '" + std::string(name) +
                            "' must be a mapping of keys, not a " + kind_name(value.kind));
  }
  return section;
}

}  // namespace zepra::uploader::parse
