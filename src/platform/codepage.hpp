#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace zepra::platform {

// A text that the target code page cannot represent, or bytes that are not a
// valid sequence of the source encoding.
class CodePageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Encodes the UTF-8 `text` in Windows code page 949 (the Korean code page, a
// superset of ASCII). Fails with CodePageError when `text` is not valid UTF-8
// or holds a character that code page 949 has no code for; nothing is
// replaced or dropped.
std::string utf8_to_cp949(std::string_view text);

// Decodes code page 949 `bytes` to UTF-8. Fails with CodePageError when the
// bytes are not a valid code page 949 sequence.
std::string cp949_to_utf8(std::string_view bytes);

}  // namespace zepra::platform
