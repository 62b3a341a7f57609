#include "platform/text_codec.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

#include "platform/win32/wide.hpp"
#include "platform/win32/wincompat.hpp"

namespace zepra::platform {
namespace {

// Character set names and their Windows code pages.
constexpr std::array<std::pair<std::string_view, UINT>, 24> CODE_PAGES = {{
    {"utf-8", 65001},       {"utf8", 65001},        {"ascii", 20127},
    {"us-ascii", 20127},    {"iso-8859-1", 28591},  {"latin1", 28591},
    {"iso-8859-2", 28592},  {"iso-8859-5", 28595},  {"iso-8859-15", 28605},
    {"windows-1250", 1250}, {"windows-1251", 1251}, {"windows-1252", 1252},
    {"windows-1253", 1253}, {"windows-1254", 1254}, {"euc-kr", 949},
    {"cp949", 949},         {"uhc", 949},           {"ks_c_5601-1987", 949},
    {"shift_jis", 932},     {"euc-jp", 20932},      {"gb2312", 936},
    {"gbk", 936},           {"gb18030", 54936},     {"big5", 950},
}};

std::optional<UINT> code_page_of(std::string_view charset) {
  std::string name(charset);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [known, page] : CODE_PAGES) {
    if (known == name) return page;
  }
  return std::nullopt;
}

// Appends the decoded `bytes` to `out`; false, with `out` unchanged, when they
// are not a valid sequence of `page`.
bool decode_strict(UINT page, std::string_view bytes, std::wstring& out) {
  const int size = static_cast<int>(bytes.size());
  const int n = ::MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
  if (n <= 0) return false;
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(n));
  if (::MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes.data(), size, out.data() + at, n) !=
      n) {
    out.resize(at);
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> decode_to_utf8(std::string_view bytes, std::string_view charset) {
  const auto page = code_page_of(charset);
  if (!page || !::IsValidCodePage(*page)) return std::nullopt;
  if (bytes.empty()) return std::string();
  std::wstring wide;
  if (decode_strict(*page, bytes, wide)) return win32::to_utf8(wide);
  // Without MB_ERR_INVALID_CHARS the system maps invalid bytes to a code page's
  // default character or to private-use characters, not to U+FFFD. So the text
  // is decoded one character at a time (the shortest valid sequence, at most
  // four bytes), and a byte that starts none becomes U+FFFD.
  wide.clear();
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t length = 1;
    const std::size_t longest = std::min<std::size_t>(4, bytes.size() - i);
    while (length <= longest && !decode_strict(*page, bytes.substr(i, length), wide)) ++length;
    if (length > longest) {
      wide.push_back(L'\xFFFD');
      length = 1;
    }
    i += length;
  }
  return win32::to_utf8(wide);
}

}  // namespace zepra::platform
