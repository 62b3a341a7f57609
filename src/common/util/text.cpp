#include "common/util/text.hpp"

#include <algorithm>

namespace zepra::common {
namespace {
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string to_upper_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), upper);
  return out;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  // The sizes are compared first because std::equal reads as many bytes from `b` as `a` holds.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

namespace {

// The bytes from `at` that start a well-formed sequence (one at least, the
// lead, even when it starts none) and whether they complete it.
struct Utf8Step {
  std::size_t length;
  bool complete;
};

Utf8Step utf8_step(std::string_view text, std::size_t at) noexcept {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {1, true};
  std::size_t need = 0;
  unsigned char low = 0x80;  // the second byte's range; the later ones are 80..BF
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead == 0xE0) {
    need = 2, low = 0xA0;  // no overlong three-byte forms
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    need = 2;
  } else if (lead == 0xED) {
    need = 2, high = 0x9F;  // no surrogates
  } else if (lead == 0xF0) {
    need = 3, low = 0x90;  // no overlong four-byte forms
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    need = 3;
  } else if (lead == 0xF4) {
    need = 3, high = 0x8F;  // nothing past U+10FFFF
  } else {
    return {1, false};
  }
  std::size_t length = 1;
  while (length <= need && at + length < text.size()) {
    const auto next = static_cast<unsigned char>(text[at + length]);
    if (next < low || next > high) break;
    low = 0x80, high = 0xBF;
    ++length;
  }
  return {length, length == need + 1};
}

}  // namespace

std::size_t invalid_utf8_offset(std::string_view text) noexcept {
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Step step = utf8_step(text, at);
    if (!step.complete) return at;
    at += step.length;
  }
  return std::string_view::npos;
}

bool is_valid_utf8(std::string_view text) noexcept {
  return invalid_utf8_offset(text) == std::string_view::npos;
}

std::string replace_invalid_utf8(std::string_view text) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Step step = utf8_step(text, at);
    if (step.complete) {
      out.append(text.substr(at, step.length));
    } else {
      out.append(REPLACEMENT);
    }
    at += step.length;
  }
  return out;
}

std::string escape_control_characters(std::string_view text) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  const std::string valid = replace_invalid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t at = 0; at < valid.size();) {
    const std::size_t length = utf8_step(valid, at).length;
    const auto lead = static_cast<unsigned char>(valid[at]);
    char32_t code = lead;
    if (length == 2)
      code = ((lead & 0x1F) << 6) | (static_cast<unsigned char>(valid[at + 1]) & 0x3F);
    if (length == 3) {
      code = ((lead & 0x0F) << 12) | ((static_cast<unsigned char>(valid[at + 1]) & 0x3F) << 6) |
             (static_cast<unsigned char>(valid[at + 2]) & 0x3F);
    }
    const bool bidi = (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
    if (code == '\n') {
      out += "\\n";
    } else if (code == '\r') {
      out += "\\r";
    } else if (code == '\t') {
      out += "\\t";
    } else if (code < 0x20 || code == 0x7F) {
      out += "\\x";
      out += DIGITS[code >> 4];
      out += DIGITS[code & 0xF];
    } else if ((code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029 || bidi) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += DIGITS[(code >> shift) & 0xF];
    } else {
      out.append(valid, at, length);
    }
    at += length;
  }
  return out;
}

std::string normalize_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Skipping the LF of a pair keeps CR LF from becoming two breaks.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace zepra::common
