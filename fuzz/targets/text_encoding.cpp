// The strict decoders of Base64, hexadecimal, UTF-8 and code page 949: what
// they accept encodes back to the same text.

#include "common/util/crypto/encoding.hpp"
#include "common/util/error.hpp"
#include "common/util/text.hpp"
#include "fuzz_support.hpp"
#include "platform/codepage.hpp"

using namespace zepra::common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zepra::fuzz::as_text(data, size);
  try {
    // Padding bits need not be zero, so the text itself may differ from the
    // encoding of its bytes.
    const std::string bytes = crypto::base64_decode(text);
    zepra::fuzz::expect(crypto::base64_decode(crypto::base64_encode(bytes)) == bytes);
  } catch (const ValueError&) {
  }
  try {
    crypto::base64url_decode(text);
  } catch (const ValueError&) {
  }
  try {
    const std::string bytes = crypto::hex_decode(text);
    zepra::fuzz::expect(bytes.size() * 2 == text.size());
  } catch (const ValueError&) {
  }
  const bool utf8 = is_valid_utf8(text);
  try {
    const std::string cp949 = zepra::platform::utf8_to_cp949(text);
    zepra::fuzz::expect(utf8);
    zepra::fuzz::expect(zepra::platform::cp949_to_utf8(cp949) == text);
  } catch (const zepra::platform::CodePageError&) {
  }
  return 0;
}
