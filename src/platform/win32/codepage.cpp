/*
 * Converts text between UTF-8 and code page 949, going through UTF-16 because the Windows
 * converters only translate to or from wide text. Each conversion runs twice, once to measure and
 * once to fill a string of that size, and a failure in either pass throws CodePageError with the
 * caller's message. Decoding chains the two helpers; encoding makes its own second step, since it
 * must also detect characters that the code page lacks.
 */
#include "platform/codepage.hpp"

#include "platform/win32/wincompat.hpp"

namespace zepra::platform {
namespace {

constexpr UINT kCp949 = 949;

// MB_ERR_INVALID_CHARS makes an invalid sequence fail instead of turning into
// U+FFFD, so that nothing is replaced silently.
std::wstring to_wide(UINT code_page, std::string_view bytes, const char* failure) {
  // The converter returns 0 for a zero length, which the check below would take for a failure.
  if (bytes.empty()) return {};
  const int size = static_cast<int>(bytes.size());
  // With an explicit length no terminator is counted, so n is the exact result size: the two UTF-8
  // bytes C3 A9 give n = 1.
  const int n =
      ::MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
  if (n <= 0) throw CodePageError(failure);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  if (::MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), size, out.data(), n) !=
      n) {
    throw CodePageError(failure);
  }
  return out;
}

std::string from_wide_utf8(std::wstring_view text, const char* failure) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  // An unpaired surrogate makes the call fail. The last two arguments must be null for CP_UTF8.
  const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, nullptr, 0,
                                      nullptr, nullptr);
  if (n <= 0) throw CodePageError(failure);
  std::string out(static_cast<std::size_t>(n), '\0');
  if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, out.data(), n,
                            nullptr, nullptr) != n) {
    throw CodePageError(failure);
  }
  return out;
}

}  // namespace

std::string utf8_to_cp949(std::string_view text) {
  constexpr const char* kFailure = "Text cannot be encoded in code page 949";
  const std::wstring wide = to_wide(CP_UTF8, text, kFailure);
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  // Without WC_NO_BEST_FIT_CHARS a character could map to a look-alike; with
  // it, any character lacking a code sets `used_default` and fails the call.
  BOOL used_default = FALSE;
  const int n = ::WideCharToMultiByte(kCp949, WC_NO_BEST_FIT_CHARS, wide.data(), size, nullptr, 0,
                                      nullptr, &used_default);
  // A substituted character still yields a positive count, so the flag has to be checked as well.
  if (n <= 0 || used_default) throw CodePageError(kFailure);
  std::string out(static_cast<std::size_t>(n), '\0');
  if (::WideCharToMultiByte(kCp949, WC_NO_BEST_FIT_CHARS, wide.data(), size, out.data(), n, nullptr,
                            &used_default) != n ||
      used_default) {
    throw CodePageError(kFailure);
  }
  return out;
}

std::string cp949_to_utf8(std::string_view bytes) {
  constexpr const char* kFailure = "Bytes are not valid in code page 949";
  return from_wide_utf8(to_wide(kCp949, bytes, kFailure), kFailure);
}

}  // namespace zepra::platform
