// The YAML 1.1 resolution of one scalar: the first byte picks the tag, the
// rest is the scalar's text as yaml-cpp gives it.

#include <array>

#include "fuzz_support.hpp"
#include "uploader/util/parse/errors.hpp"
#include "uploader/util/parse/yaml_value.hpp"

using namespace zepra::uploader::parse;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const std::array<const char*, 10> TAGS = {"?",
                                                   "!",
                                                   "tag:yaml.org,2002:int",
                                                   "tag:yaml.org,2002:bool",
                                                   "tag:yaml.org,2002:null",
                                                   "tag:yaml.org,2002:str",
                                                   "tag:yaml.org,2002:float",
                                                   "tag:yaml.org,2002:merge",
                                                   "!local",
                                                   "tag:yaml.org,2002:seq"};
  YAML::Node node(std::string(zepra::fuzz::as_text(data + 1, size - 1)));
  node.SetTag(TAGS[data[0] % TAGS.size()]);
  try {
    const YamlValue value = resolve_yaml_value(node);
    // Escapes come out as UTF-8: a scalar of valid UTF-8 stays valid.
    if (is_whole_text(node.Scalar()))
      zepra::fuzz::expect(is_whole_text(value.text) || value.text.empty());
    check_yaml_document(node);
  } catch (const YAMLError&) {
  }
  return 0;
}
