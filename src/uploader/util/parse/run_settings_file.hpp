#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include <yaml-cpp/yaml.h>

namespace zepra::uploader::parse {

// A run settings file holds a few lines; a larger file is refused unread.
inline constexpr std::size_t MAX_RUN_SETTINGS_FILE_SIZE = 256 * 1024;

// Reads a run settings file: a regular file of at most
// MAX_RUN_SETTINGS_FILE_SIZE bytes, then `parse_run_settings_text`.
//
// Fails with OSError when the file cannot be opened or read (also for a
// directory, a FIFO, a device or a socket), ValueError when it is too large,
// and as `parse_run_settings_text` does.
YAML::Node read_run_settings_file(const std::filesystem::path& path);

// Reads the bytes of a run settings file: UTF-8 (a leading byte-order mark is
// skipped), one YAML document of plain data with standard tags only, within
// the bounds of `YamlLimits`. CR LF and a lone CR are line breaks. An empty
// file (or one holding only comments or a null) gives an empty mapping.
//
// Fails with UnicodeDecodeError for bytes that are not UTF-8, YAMLError for
// text that is not one YAML document, is beyond the bounds, uses a tag outside
// the standard set or merges something else than mappings, and TypeError when
// the document is not a mapping.
YAML::Node parse_run_settings_text(std::string_view bytes);

// The section `name` of a file's mapping; an absent or null section gives an
// empty mapping. Fails with TypeError when the section is not a mapping.
YAML::Node get_section(const YAML::Node& file, std::string_view name);

// The value under `key` in `mapping` (keys match exactly; of repeated keys
// the last wins); a null node when absent. Keys merged in with "<<" count as
// YAML 1.1 merges them: the mapping's own keys win over merged ones.
YAML::Node get_entry(const YAML::Node& mapping, std::string_view key);

}  // namespace zepra::uploader::parse
