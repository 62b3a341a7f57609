// Response body decoding: a Content-Type line, a line break, then the body.

#include "common/util/crypto/encoding.hpp"
#include "common/util/http_request/http_request.hpp"
#include "common/util/text.hpp"
#include "fuzz_support.hpp"
#include "platform/text_codec.hpp"

// Cuts the input at its first line break and requires valid UTF-8 from decode_response_text
// whatever the bytes. Without a line break, the whole input is the body and the content type is
// empty. The body is also decoded as cp949, where no result is accepted but invalid UTF-8 is not.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = zepra::fuzz::as_text(data, size);
  const std::size_t line_end = input.find('\n');
  const std::string_view content_type =
      line_end == std::string_view::npos ? std::string_view() : input.substr(0, line_end);
  const std::string_view body =
      line_end == std::string_view::npos ? input : input.substr(line_end + 1);
  const std::string text = zepra::common::decode_response_text(body, content_type);
  zepra::fuzz::expect(zepra::common::is_valid_utf8(text));
  if (const auto decoded = zepra::platform::decode_to_utf8(body, "cp949")) {
    zepra::fuzz::expect(zepra::common::is_valid_utf8(*decoded));
  }
  return 0;
}
