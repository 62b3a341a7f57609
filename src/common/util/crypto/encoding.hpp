#pragma once

#include <string>
#include <string_view>

namespace zepra::common::crypto {

// Byte strings travel as std::string; these helpers turn them into texts and
// back. Every decoder fails with ValueError on input it does not accept.

// Base64 with the standard alphabet and "=" pad characters, on one line.
std::string base64_encode(std::string_view bytes);

// Decodes standard Base64. The length must be a multiple of four, "=" may only
// end the text (at most two), and no other character than the alphabet's may
// occur: no line breaks or spaces.
std::string base64_decode(std::string_view text);

// Decodes Base64 with the URL- and file-name-safe alphabet ("-" and "_" in
// place of "+" and "/"), with the same rules as `base64_decode`.
std::string base64url_decode(std::string_view text);

// Two lower-case hexadecimal digits per byte.
std::string hex_encode(std::string_view bytes);

// Reads hexadecimal digits of either case; fails on an odd length or any
// other character.
std::string hex_decode(std::string_view text);

}  // namespace zepra::common::crypto
