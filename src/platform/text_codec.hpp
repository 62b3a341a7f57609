#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zepra::platform {

// Decodes `bytes` written in the character set `charset` (an IANA or common
// name such as "utf-8", "euc-kr", "windows-1252", "cp949"; letter case ignored)
// into UTF-8. Bytes that are not valid in that set become U+FFFD. Absent when
// the platform knows no such character set.
std::optional<std::string> decode_to_utf8(std::string_view bytes, std::string_view charset);

}  // namespace zepra::platform
