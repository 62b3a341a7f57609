#pragma once

// Internal to the service calls: contracts built once per deployment settings
// object, since their origins come from the settings in use.

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "common/config/deployment_settings.hpp"
#include "common/data/http_request_info.hpp"

namespace zepra::uploader::detail {

class ContractCache {
 public:
  using Builder = std::function<common::HTTPRequestInfo(const common::DeploymentSettings&)>;
  explicit ContractCache(Builder builder) : builder_(std::move(builder)) {}

  // The contract for the settings in use (loaded on first use; a missing file
  // throws DeploymentSettingsError). Settings objects live as long as the
  // process, so their contracts may too.
  const common::HTTPRequestInfo& get() {
    const common::DeploymentSettings& settings = common::deployment_settings();
    std::lock_guard lock(mutex_);
    auto& slot = contracts_[&settings];
    if (!slot) slot = std::make_unique<common::HTTPRequestInfo>(builder_(settings));
    return *slot;
  }

 private:
  Builder builder_;
  std::mutex mutex_;
  std::map<const common::DeploymentSettings*, std::unique_ptr<common::HTTPRequestInfo>> contracts_;
};

}  // namespace zepra::uploader::detail
