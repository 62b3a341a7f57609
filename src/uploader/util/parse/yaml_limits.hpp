#pragma once

#include <cstddef>
#include <string_view>

namespace zepra::uploader::parse {

// Bounds of a YAML text that is read into yaml-cpp's node graph. Every node
// counts as often as aliases repeat it, so the count bounds the work of any
// walk through the graph, too.
struct YamlLimits {
  std::size_t max_depth = 32;
  std::size_t max_nodes = 10000;
};

// Checks `text` (UTF-8 without a byte-order mark) with yaml-cpp's event
// parser, before anything builds a node graph from it: nesting depth, node
// count with aliases expanded, aliases that refer to a node that holds them
// (a cycle), and quoted scalars that the text ends inside. Returns the number
// of documents. Fails with YAMLError for a text beyond the limits; yaml-cpp's
// own parser errors pass through as YAML::Exception.
std::size_t check_yaml_limits(std::string_view text, const YamlLimits& limits = {});

}  // namespace zepra::uploader::parse
