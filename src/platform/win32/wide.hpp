#pragma once

// UTF-8 <-> UTF-16 conversions for the Windows implementations.

#include <string>
#include <string_view>

namespace zepra::platform::win32 {

std::wstring to_wide(std::string_view text);
std::string to_utf8(std::wstring_view text);

}  // namespace zepra::platform::win32
