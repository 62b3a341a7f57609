#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zepra::common {

// ASCII letter case conversions; other bytes are kept as they are.
std::string to_upper_ascii(std::string_view text);
std::string to_lower_ascii(std::string_view text);

// Whether two texts are equal ignoring ASCII letter case.
bool iequals_ascii(std::string_view a, std::string_view b) noexcept;

// `items` joined with `separator`.
std::string join(const std::vector<std::string>& items, std::string_view separator);

// The textual form of a boolean in messages: "True" or "False".
inline std::string_view bool_text(bool value) noexcept { return value ? "True" : "False"; }

// `text` with CR LF and a lone CR each turned into LF.
std::string normalize_line_breaks(std::string_view text);

// The offset of the first byte that does not belong to a well-formed UTF-8
// sequence (no overlong forms, no surrogates, nothing above U+10FFFF), or npos.
std::size_t invalid_utf8_offset(std::string_view text) noexcept;

}  // namespace zepra::common
