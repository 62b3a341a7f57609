/*
 * Keeps one process-wide map from key to shared settings object, which lookups and registrations
 * both reach through a single accessor.
 */
#include "common/core/abstract_execution_context.hpp"

namespace zepra::common {

std::map<std::string, std::shared_ptr<AbstractConfig>, std::less<>>&
AbstractExecutionContext::registry() {
  // Never destroyed: settings may still be read while the process ends.
  static auto* configs = new std::map<std::string, std::shared_ptr<AbstractConfig>, std::less<>>();
  return *configs;
}

std::shared_ptr<AbstractConfig> AbstractExecutionContext::get_config(std::string_view key) {
  const auto& configs = registry();
  // The transparent comparator lets find take the string_view without building a string.
  const auto it = configs.find(key);
  return it != configs.end() ? it->second : nullptr;
}

// Callers still holding a replaced object keep it alive.
void AbstractExecutionContext::_set_config(std::string_view key,
                                           std::shared_ptr<AbstractConfig> config) {
  registry()[std::string(key)] = std::move(config);
}

}  // namespace zepra::common
