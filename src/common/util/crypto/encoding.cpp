/*
 * Turns byte strings into Base64 or hex text and back, with no state beyond constant tables. Both
 * Base64 decoders run one shared routine and differ only in the lookup table they hand it, which
 * is built at compile time from the alphabet string. Decoding checks the length first and then the
 * characters, and throws ValueError on a bad one, so a caller never receives a partial result.
 */
#include "common/util/crypto/encoding.hpp"

#include <array>
#include <cstdint>

#include "common/util/error.hpp"

namespace zepra::common::crypto {
namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Lies outside the real values 0 to 63, so one comparison tells a foreign character from a decoded
// one.
constexpr std::uint8_t kInvalid = 0xFF;

// Inverts an alphabet: the entry at a character's code is its six-bit value. The table covers all
// 256 byte values, so no range check is needed before a lookup. Unused entries must be marked,
// because zero is the value of 'A'.
constexpr std::array<std::uint8_t, 256> make_table(std::string_view alphabet) {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto kStandardTable = make_table(kStandardAlphabet);
constexpr auto kUrlTable = make_table(kUrlAlphabet);

std::string decode(std::string_view text, const std::array<std::uint8_t, 256>& table) {
  if (text.size() % 4 != 0) {
    throw ValueError("Invalid Base64: the length " + std::to_string(text.size()) +
                     " is not a multiple of 4");
  }
  // At most two pad characters are set aside; a third stays among the data and fails the table
  // lookup.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const std::size_t data_chars = text.size() - pad;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_chars; ++i) {
    const std::uint8_t value = table[static_cast<unsigned char>(text[i])];
    if (value == kInvalid) {
      throw ValueError("Invalid Base64: unexpected character at position " + std::to_string(i));
    }
    // Six bits come in per character and a byte goes out once eight are there. For "TQ==", 19 and
    // 16 make 1232 in 12 bits; 1232 >> 4 is 77, 'M'.
    accumulator = (accumulator << 6) | value;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((accumulator >> bits) & 0xFF));
    }
  }
  // A last quantum of one data character ("x===") carries no whole byte.
  if (data_chars % 4 == 1) throw ValueError("Invalid Base64: a truncated last group");
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n =
        (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
        (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
        static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kStandardAlphabet[(n >> 18) & 63]);
    out.push_back(kStandardAlphabet[(n >> 12) & 63]);
    out.push_back(kStandardAlphabet[(n >> 6) & 63]);
    out.push_back(kStandardAlphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The one or two bytes left fill the top of a 24-bit group, with zeros below: "M" becomes
    // "TQ==" and "Ma" becomes "TWE=".
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(kStandardAlphabet[(n >> 18) & 63]);
    out.push_back(kStandardAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kStandardAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string base64_decode(std::string_view text) { return decode(text, kStandardTable); }

std::string base64url_decode(std::string_view text) { return decode(text, kUrlTable); }

std::string hex_encode(std::string_view bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // A plain char may be negative, which would spoil the shift and the index.
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
  return out;
}

std::string hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) {
    throw ValueError("Invalid hex: the length " + std::to_string(text.size()) + " is odd");
  }
  const auto digit = [&](std::size_t i) -> int {
    const char c = text[i];
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw ValueError("Invalid hex: not a hex digit at position " + std::to_string(i));
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // The first digit is the high half: "4d" gives 4 * 16 + 13 = 77.
    out.push_back(static_cast<char>((digit(i) << 4) | digit(i + 1)));
  }
  return out;
}

}  // namespace zepra::common::crypto
