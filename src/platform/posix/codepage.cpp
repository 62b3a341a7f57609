#include "platform/codepage.hpp"

#include <cerrno>
#include <cstring>

#include <iconv.h>

namespace zepra::platform {
namespace {

// glibc names Windows code page 949 "CP949" (the Unified Hangul Code).
constexpr const char* kCp949 = "CP949";
constexpr const char* kUtf8 = "UTF-8";

// Owns one iconv conversion descriptor.
class IconvHandle {
 public:
  IconvHandle(const char* to, const char* from) : cd_(::iconv_open(to, from)) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) {
      throw CodePageError(std::string("Code page conversion from ") + from + " to " + to +
                          " is not available: " + std::strerror(errno));
    }
  }
  ~IconvHandle() { ::iconv_close(cd_); }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;

  iconv_t get() const noexcept { return cd_; }

 private:
  iconv_t cd_;
};

// Converts all of `input`; a character without a code in the target (EILSEQ
// on glibc, which never substitutes without //TRANSLIT) or a cut sequence
// (EINVAL) fails the whole conversion.
std::string convert(std::string_view input, const char* to, const char* from, const char* failure) {
  IconvHandle handle(to, from);
  std::string out(input.size() * 2 + 8, '\0');
  // iconv takes a non-const input pointer but does not write through it.
  char* in_ptr = const_cast<char*>(input.data());
  std::size_t in_left = input.size();
  std::size_t used = 0;
  for (;;) {
    char* out_ptr = out.data() + used;
    std::size_t out_left = out.size() - used;
    const std::size_t rc =
        ::iconv(handle.get(), in_left ? &in_ptr : nullptr, &in_left, &out_ptr, &out_left);
    used = out.size() - out_left;
    if (rc != static_cast<std::size_t>(-1)) {
      if (in_left == 0) break;
      continue;
    }
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    const std::size_t offset = input.size() - in_left;
    throw CodePageError(std::string(failure) + " at byte " + std::to_string(offset));
  }
  out.resize(used);
  return out;
}

}  // namespace

std::string utf8_to_cp949(std::string_view text) {
  return convert(text, kCp949, kUtf8, "Text cannot be encoded in code page 949");
}

std::string cp949_to_utf8(std::string_view bytes) {
  return convert(bytes, kUtf8, kCp949, "Bytes are not valid in code page 949");
}

}  // namespace zepra::platform
