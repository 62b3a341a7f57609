#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zepra::common {

// Fails with OSError "'<operation_name>' only supports <platforms> but current
// platform is <current_platform>" (the allowed names joined by ", ") unless
// `platforms` is empty or holds `current_platform` exactly.
void check_supported_platform(std::string_view operation_name,
                              const std::vector<std::string>& platforms,
                              std::string_view current_platform);

// Same check against the operating system's name as `platform::os_name()`
// reports it ("Linux", "Windows", "Darwin").
void check_supported_platform(std::string_view operation_name,
                              const std::vector<std::string>& platforms);

// Wraps `operation` so that every call first runs `check_supported_platform`
// with `operation_name` and `platforms`; when the check fails the operation
// does not run. With no `platforms` every call runs unchecked.
template <class Operation>
auto supported_platform(std::string operation_name, std::vector<std::string> platforms,
                        Operation operation) {
  return [name = std::move(operation_name), platforms = std::move(platforms),
          operation = std::move(operation)](auto&&... args) mutable -> decltype(auto) {
    if (!platforms.empty()) check_supported_platform(name, platforms);
    return std::invoke(operation, std::forward<decltype(args)>(args)...);
  };
}

}  // namespace zepra::common
