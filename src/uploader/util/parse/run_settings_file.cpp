#include "uploader/util/parse/run_settings_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/util/utf8_path.hpp"
#include "uploader/util/parse/errors.hpp"
#include "uploader/util/parse/yaml_value.hpp"

namespace zepra::uploader::parse {
namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

std::string read_bytes(const std::filesystem::path& path) {
  const std::string shown = "'" + common::path_to_utf8(path) + "'";
  std::error_code error;
  // An ifstream opens a directory on POSIX and fails only on reading; say so
  // plainly instead.
  if (std::filesystem::is_directory(path, error)) {
    throw common::OSError("cannot read " + shown + ": Is a directory");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw common::OSError("cannot open " + shown + ": " + std::strerror(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw common::OSError("cannot read " + shown + ": " + std::strerror(errno));
  return bytes;
}

// Offset of the first byte that does not start a well-formed UTF-8 sequence
// (no overlong forms, no surrogates, nothing above U+10FFFF), or npos.
std::size_t invalid_utf8_offset(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned char lead = bytes[i];
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return i;
    }
    if (i + length > size) return i;
    if (bytes[i + 1] < low || bytes[i + 1] > high) return i;
    for (std::size_t k = 2; k < length; ++k) {
      if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) return i;
    }
    i += length;
  }
  return std::string_view::npos;
}

// The one place where yaml-cpp's failures become ours.
std::vector<YAML::Node> load_documents(const std::string& text) {
  try {
    return YAML::LoadAll(text);
  } catch (const YAML::Exception& error) {
    std::string message = error.msg;
    if (!error.mark.is_null()) {
      message = "error at line " + std::to_string(error.mark.line + 1) + ", column " +
                std::to_string(error.mark.column + 1) + ": " + message;
    }
    throw YAMLError(message);
  }
}

}  // namespace

YAML::Node read_run_settings_file(const std::filesystem::path& path) {
  std::string text = read_bytes(path);
  if (std::string_view(text).starts_with(BYTE_ORDER_MARK)) text.erase(0, BYTE_ORDER_MARK.size());
  if (const std::size_t offset = invalid_utf8_offset(text); offset != std::string_view::npos) {
    throw UnicodeDecodeError("'utf-8' codec can't decode byte at position " +
                             std::to_string(offset) + ": invalid UTF-8");
  }
  const std::vector<YAML::Node> documents = load_documents(text);
  if (documents.size() > 1) {
    throw YAMLError("expected a single document in the file, but found " +
                    std::to_string(documents.size()));
  }
  if (documents.empty() || documents.front().IsNull()) return YAML::Node(YAML::NodeType::Map);
  const YAML::Node& root = documents.front();
  // Document order, so that the first bad tag is reported; the credential
  // section's values are never quoted in the message.
  resolve_yaml_value(root);
  if (root.IsMap()) {
    for (const auto& entry : root) {
      check_yaml_tags(entry.first);
      const bool secret = entry.first.IsScalar() && entry.first.Scalar() == "credential";
      check_yaml_tags(entry.second, !secret);
    }
  } else {
    check_yaml_tags(root);
  }
  if (!root.IsMap()) {
    throw common::TypeError("the file must hold a mapping of sections, not a " +
                            std::string(kind_name(resolve_yaml_value(root).kind)));
  }
  return root;
}

YAML::Node get_entry(const YAML::Node& mapping, std::string_view key) {
  YAML::Node found;
  if (!mapping.IsMap()) return found;
  for (const auto& entry : mapping) {
    if (entry.first.IsScalar() && entry.first.Scalar() == key) found.reset(entry.second);
  }
  return found;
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
