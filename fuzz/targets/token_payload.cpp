// The expiry read from an access token's payload.

#include "common/data/zepra_token.hpp"
#include "fuzz_support.hpp"

using namespace zepra::common;

// Feeds arbitrary text to the expiry reader and to a token; neither may throw, and the token must
// always print masked.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(zepra::fuzz::as_text(data, size));
  detail::read_expire_time(text);
  const ZEPRAUserAccessToken token(text);
  token.is_expired();
  zepra::fuzz::expect(token.to_string() == "********");
  return 0;
}
