#include "platform/codepage.hpp"

#include <optional>

#include "platform/win32/wincompat.hpp"

namespace zepra::platform {
namespace {

constexpr UINT kCp949 = 949;

// MB_ERR_INVALID_CHARS makes an invalid sequence fail instead of turning into
// U+FFFD, so that nothing is replaced silently.
std::optional<std::wstring> to_wide(UINT code_page, std::string_view bytes) {
  if (bytes.empty()) return std::wstring();
  const int size = static_cast<int>(bytes.size());
  const int n =
      ::MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  if (::MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), size, out.data(), n) !=
      n) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> from_wide(UINT code_page, std::wstring_view text) {
  if (text.empty()) return std::string();
  const int size = static_cast<int>(text.size());
  // UTF-8: WC_ERR_INVALID_CHARS refuses unpaired surrogates. CP949: without
  // WC_NO_BEST_FIT_CHARS a character could map to a look-alike; with it, any
  // character lacking a code sets `used_default`.
  const DWORD flags = code_page == CP_UTF8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  BOOL used_default = FALSE;
  BOOL* used = code_page == CP_UTF8 ? nullptr : &used_default;
  const int n =
      ::WideCharToMultiByte(code_page, flags, text.data(), size, nullptr, 0, nullptr, used);
  if (n <= 0 || used_default) return std::nullopt;
  std::string out(static_cast<std::size_t>(n), '\0');
  if (::WideCharToMultiByte(code_page, flags, text.data(), size, out.data(), n, nullptr, used) !=
          n ||
      used_default) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> convert(UINT from, UINT to, std::string_view bytes) {
  const auto wide = to_wide(from, bytes);
  if (!wide) return std::nullopt;
  return from_wide(to, *wide);
}

// Bytes of the character that starts with `lead` in code page `from`.
std::size_t character_length(UINT from, unsigned char lead) {
  if (lead < 0x80) return 1;
  if (from != CP_UTF8) return 2;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

// Converts `bytes` whole, or fails naming the offset of the first character
// that does not convert on its own (as iconv reports it on POSIX).
std::string convert_or_throw(UINT from, UINT to, std::string_view bytes, const char* failure) {
  if (auto out = convert(from, to, bytes)) return *std::move(out);
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const std::size_t length = character_length(from, static_cast<unsigned char>(bytes[offset]));
    if (!convert(from, to, bytes.substr(offset, length))) break;
    offset += length;
  }
  throw CodePageError(std::string(failure) + " at byte " + std::to_string(offset));
}

}  // namespace

std::string utf8_to_cp949(std::string_view text) {
  return convert_or_throw(CP_UTF8, kCp949, text, "Text cannot be encoded in code page 949");
}

std::string cp949_to_utf8(std::string_view bytes) {
  return convert_or_throw(kCp949, CP_UTF8, bytes, "Bytes are not valid in code page 949");
}

}  // namespace zepra::platform
