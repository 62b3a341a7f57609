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

// UTF-8 by Unicode's table of well-formed byte sequences: no overlong forms,
// no surrogates, nothing above U+10FFFF. The one decoder of the project; the
// forms below are its three uses.
//
// The offset of the first byte that does not belong to a well-formed
// sequence, or npos.
std::size_t invalid_utf8_offset(std::string_view text) noexcept;
// Whether all of `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text) noexcept;
// `text` with each maximal ill-formed part replaced by one U+FFFD: a lead
// byte with the continuation bytes that fit it so far counts as one part, and
// decoding goes on at the first byte that does not fit.
std::string replace_invalid_utf8(std::string_view text);

// `text` from outside (a file name, a server's message, an id) made safe to
// log or print on one line: invalid UTF-8 as in `replace_invalid_utf8`, and
// every character that could forge a line or drive a terminal written as an
// escape instead: "\n", "\r", "\t", "\xHH" for the other C0 controls and
// DEL, "\uHHHH" for the C1 controls, the line and paragraph separators and
// the bidirectional controls. Other text, backslashes included, is kept.
std::string escape_control_characters(std::string_view text);

}  // namespace zepra::common
