#pragma once

#include <filesystem>
#include <string_view>

#include <yaml-cpp/yaml.h>

namespace zepra::uploader::parse {

// Reads a run settings file: UTF-8 (a leading byte-order mark is skipped),
// one YAML document of plain data with standard tags only. An empty file (or
// one holding only comments or a null) gives an empty mapping.
//
// Fails with OSError when the file cannot be opened or read (also for a
// directory), UnicodeDecodeError for bytes that are not UTF-8, YAMLError for
// text that is not one YAML document or uses a tag outside the standard set,
// and TypeError when the document is not a mapping.
YAML::Node read_run_settings_file(const std::filesystem::path& path);

// The section `name` of a file's mapping; an absent or null section gives an
// empty mapping. Fails with TypeError when the section is not a mapping.
YAML::Node get_section(const YAML::Node& file, std::string_view name);

// The value under `key` in `mapping` (keys match exactly; of repeated keys
// the last wins); a null node when absent.
YAML::Node get_entry(const YAML::Node& mapping, std::string_view key);

}  // namespace zepra::uploader::parse
