/*
 * Converts environment members to text and back. The throwing conversion and the validity test
 * share one parser, so both accept the same texts, and it compares with what to_string returns, so
 * a new member needs its case there and a place in ALL_ZEPRA_ENVS.
 */
#include "common/data/zepra_env.hpp"

#include <optional>

#include "common/util/error.hpp"
#include "common/util/text.hpp"

namespace zepra::common {
namespace {

std::optional<ZEPRAEnv> parse(std::string_view text) {
  const std::string upper = to_upper_ascii(text);
  // The loop compares with member texts only, so this alias needs a test of its own.
  if (upper == "KOVA9") return ZEPRAEnv::SANDBOX;
  for (ZEPRAEnv env : ALL_ZEPRA_ENVS) {
    if (upper == to_string(env)) return env;
  }
  return std::nullopt;
}

}  // namespace

std::string_view to_string(ZEPRAEnv env) noexcept {
  switch (env) {
    case ZEPRAEnv::DEV:
      return "DEV";
    case ZEPRAEnv::DEV2:
      return "DEV2";
    case ZEPRAEnv::QA:
      return "QA";
    case ZEPRAEnv::QA2:
      return "QA2";
    case ZEPRAEnv::SANDBOX:
      return "SANDBOX";
    case ZEPRAEnv::LIVE:
      return "LIVE";
  }
  // Reached only by a value cast from outside the enumeration.
  return "LIVE";
}

ZEPRAEnv env_from_string(std::string_view text) {
  if (auto env = parse(text)) return *env;
  throw ValueError(std::string(text) + " is not a valid ZEPRAEnv");
}

bool is_valid_env(std::string_view text) noexcept { return parse(text).has_value(); }

}  // namespace zepra::common
