#include "platform/text_codec.hpp"

#include <cerrno>
#include <string>

#include <iconv.h>

namespace zepra::platform {
namespace {

// Owns an iconv conversion descriptor.
class IconvHandle {
 public:
  IconvHandle(const char* to, const char* from) : handle_(iconv_open(to, from)) {}
  ~IconvHandle() {
    if (valid()) iconv_close(handle_);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;

  bool valid() const noexcept { return handle_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const noexcept { return handle_; }

 private:
  iconv_t handle_;
};

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at `at`, or 0.
std::size_t sequence_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(at + k) < 0x80 || byte(at + k) > 0xBF) return 0;
  }
  return length;
}

// glibc's converter from UTF-8 passes sequences beyond U+10FFFF through (F5
// to F7 leads, F4 90 and above); each such sequence becomes one U+FFFD.
std::string well_formed(std::string text) {
  std::size_t at = 0;
  while (at < text.size() && sequence_length(text, at) > 0) at += sequence_length(text, at);
  if (at == text.size()) return text;
  std::string out = text.substr(0, at);
  while (at < text.size()) {
    if (const std::size_t length = sequence_length(text, at); length > 0) {
      out.append(text, at, length);
      at += length;
      continue;
    }
    out += REPLACEMENT;
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return out;
}

}  // namespace

std::optional<std::string> decode_to_utf8(std::string_view bytes, std::string_view charset) {
  IconvHandle converter("UTF-8", std::string(charset).c_str());
  if (!converter.valid()) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2 + 16);
  char buffer[16384];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* dest = buffer;
    std::size_t dest_left = sizeof buffer;
    const std::size_t result = iconv(converter.get(), &in, &in_left, &dest, &dest_left);
    out.append(buffer, static_cast<std::size_t>(dest - buffer));
    if (result != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    out += REPLACEMENT;
    // A sequence cut off by the end of the input ends it; an invalid one is
    // skipped by its first byte. glibc's CP949 converter may also refuse
    // bytes it has already taken in, leaving nothing to skip.
    if (errno != EILSEQ || in_left == 0) break;
    ++in;
    --in_left;
  }
  return well_formed(std::move(out));
}

}  // namespace zepra::platform
