#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/config/local_config.hpp"

namespace zepra::common {

// The process-wide registry of settings objects by key, shared by this base and
// every derived execution context. It is used through class-level operations
// only; contexts are never instantiated. Not locked: a context fills it on its
// start-up thread and only reads it afterwards.
class AbstractExecutionContext {
 public:
  // The settings object registered under `key`, or null.
  static std::shared_ptr<AbstractConfig> get_config(std::string_view key);

  // The object under `key` as `T`, or null when there is none or it is no `T`.
  template <typename T>
  static std::shared_ptr<T> get_config_as(std::string_view key) {
    return std::dynamic_pointer_cast<T>(get_config(key));
  }

 protected:
  AbstractExecutionContext() = default;

  // Registers `config` under `key`, replacing any earlier object.
  static void _set_config(std::string_view key, std::shared_ptr<AbstractConfig> config);

 private:
  static std::map<std::string, std::shared_ptr<AbstractConfig>, std::less<>>& registry();
};

}  // namespace zepra::common
