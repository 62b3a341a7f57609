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
    // skipped by its first byte.
    if (errno == EINVAL) break;
    ++in;
    --in_left;
  }
  return out;
}

}  // namespace zepra::platform
