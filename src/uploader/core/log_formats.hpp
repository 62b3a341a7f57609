#pragma once

#include "common/util/json_value.hpp"

namespace zepra::uploader {

// The uploader's default log-format map: every level the default format with
// the filter "pytrellon", "pytrellon-common", "uploader"; ERROR adds the
// exception being handled, CRITICAL the exception and the filtered call stack.
const common::Json& DEFAULT_LOG_FORMATS();

}  // namespace zepra::uploader
