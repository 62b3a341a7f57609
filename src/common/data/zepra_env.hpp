#pragma once

#include <array>
#include <string>
#include <string_view>

namespace zepra::common {

// The platform's deployment environments. A member's text is its name.
enum class ZEPRAEnv { DEV, DEV2, QA, QA2, SANDBOX, LIVE };

inline constexpr std::array<ZEPRAEnv, 6> ALL_ZEPRA_ENVS = {
    ZEPRAEnv::DEV, ZEPRAEnv::DEV2, ZEPRAEnv::QA, ZEPRAEnv::QA2, ZEPRAEnv::SANDBOX, ZEPRAEnv::LIVE};

// The member's text ("DEV", ..., "LIVE").
std::string_view to_string(ZEPRAEnv env) noexcept;

// Converts a text, ignoring letter case; "KOVA9" in any case is SANDBOX. Any
// other text fails with ValueError "<value> is not a valid ZEPRAEnv".
ZEPRAEnv env_from_string(std::string_view text);

// Whether `env_from_string` accepts the text.
bool is_valid_env(std::string_view text) noexcept;

}  // namespace zepra::common
