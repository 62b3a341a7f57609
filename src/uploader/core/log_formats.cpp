/*
 * Builds the uploader's log-format table at the first call, through a lambda that runs once, and
 * gives every caller a reference to that one object.
 */
#include "uploader/core/log_formats.hpp"

#include "common/log/log_setting.hpp"

namespace zepra::uploader {

const common::Json& DEFAULT_LOG_FORMATS() {
  static const common::Json formats = [] {
    using common::log::CommonLogKey;
    // Makes one entry; entries differ only in these two flags, so ERROR with (true, false) has the
    // exception but no stack.
    const auto entry = [](bool exc_info, bool stack_info) {
      common::Json out = common::Json::object();
      out[std::string(CommonLogKey::FORMAT_STR)] = common::log::DEFAULT_LOG_FORMAT_STR;
      out[std::string(CommonLogKey::EXC_INFO)] = exc_info;
      out[std::string(CommonLogKey::STACK_INFO)] = stack_info;
      out[std::string(CommonLogKey::STACK_TRACE_FILTER)] = {"pytrellon", "pytrellon-common",
                                                            "uploader"};
      return out;
    };
    common::Json out = common::Json::object();
    out[std::string(CommonLogKey::DEFAULT)] = entry(false, false);
    out["ERROR"] = entry(true, false);
    out["CRITICAL"] = entry(true, true);
    return out;
  }();
  return formats;
}

}  // namespace zepra::uploader
