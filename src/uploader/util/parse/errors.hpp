#pragma once

#include "common/util/error.hpp"

namespace zepra::uploader::parse {

// The error macro needs an unqualified base name.
using common::ValueError;

// A run settings file that is not valid YAML plain data (yaml-cpp's parser
// errors are translated to it in one place, with 1-based line and column).
ZEPRA_DEFINE_ERROR_KIND(YAMLError, ValueError);
// A run settings file whose bytes are not UTF-8.
ZEPRA_DEFINE_ERROR_KIND(UnicodeDecodeError, ValueError);

}  // namespace zepra::uploader::parse
