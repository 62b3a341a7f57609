#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zepra::platform {

// The absolute path of the running executable, links resolved.
std::filesystem::path executable_path();

// The value of an environment variable, or absent when it is not set.
// Values are UTF-8 on every platform.
std::optional<std::string> get_env(const std::string& name);

// The operating system's name as the platform reports it ("Linux", "Windows", "Darwin").
std::string os_name();

}  // namespace zepra::platform
