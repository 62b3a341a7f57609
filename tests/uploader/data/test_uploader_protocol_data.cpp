/*
 * Feeds launch URLs to the parser and compares the resulting record, or the failure text, with
 * what is expected. The scheme gives the environment, the authority the access key, the first two
 * non-empty path segments the access token and the game, and the query the optional values.
 * UploaderProtocolData throws on a refused URL, while UploaderGUIArgs catches the same failure and
 * keeps its text. The later tests check that neither failure texts nor the masked JSON give away
 * keys or tokens.
 */
#include <string>

#include <gtest/gtest.h>

#include "common/util/error.hpp"
#include "uploader/data/uploader_gui_args.hpp"
#include "uploader/data/uploader_protocol_data.hpp"

namespace zepra::uploader {
namespace {

using common::Json;
using common::ZEPRAEnv;

// The fields of a parsed record as JSON in clear, or the failure text.
struct UrlCase {
  std::string name;
  std::string url;
  Json expected;  // null when the URL is refused
  // Read only when the expected record is null, and then compared as a whole.
  std::string failure;
};

// The defaults are those of the parser, so a case names only what its URL sets: without a query
// the language is "ko", the nation "KR", and build and refresh token are null, not empty strings.
Json record(ZEPRAEnv env, std::string key, std::string token, std::string game,
            std::string lang = "ko", std::string nation = "KR", Json build = nullptr,
            Json refresh = nullptr) {
  return Json{{"env", std::string(common::to_string(env))},
              {"access_key", key},
              {"access_token", token},
              {"game_id", game},
              {"language_code", lang},
              {"nation_code", nation},
              {"build_id", build},
              {"refresh_token", refresh}};
}

TEST(UploaderProtocolData, ParsesValidAndRefusesHostileUrls) {
  // Long, but still below the limit of 32767 bytes, so the value must come through uncut.
  const std::string long_value(20000, 'a');
  // Only the query is decoded: "a+b" becomes "a b" and "a%2Bb" becomes "a+b", while "T%2B" in the
  // path stays as it is. Bytes that are no UTF-8 are replaced: %C3%28 gives one replacement
  // character and "(", and %ED%A0%80 gives three. Empty path segments are skipped, but an empty
  // authority is kept as an empty access key. A refusal names the scheme only if it is well
  // formed; "zepra_uploader" is not, so nothing follows the colon.
  const std::vector<UrlCase> cases = {
      {"plain", "zeprauploader://K/T/G", record(ZEPRAEnv::LIVE, "K", "T", "G"), ""},
      {"every scheme: dev", "zeprauploaderdev://K/T/G", record(ZEPRAEnv::DEV, "K", "T", "G"), ""},
      {"dev2", "zeprauploaderdev2://K/T/G", record(ZEPRAEnv::DEV2, "K", "T", "G"), ""},
      {"qa2", "zeprauploaderqa2://K/T/G", record(ZEPRAEnv::QA2, "K", "T", "G"), ""},
      {"kova9", "zeprauploaderkova9://K/T/G", record(ZEPRAEnv::SANDBOX, "K", "T", "G"), ""},
      {"scheme in capitals", "ZEPRAUPLOADERQA://K/T/G", record(ZEPRAEnv::QA, "K", "T", "G"), ""},
      {"all query values",
       "zeprauploader://K/T/G?lang_cd=en&nation_cd=US&build_id=b1&refresh_token=R&other=x#frag",
       record(ZEPRAEnv::LIVE, "K", "T", "G", "en", "US", "b1", "R"), ""},
      {"empty segments and extra ones", "zeprauploader://K//T//G/extra",
       record(ZEPRAEnv::LIVE, "K", "T", "G"), ""},
      {"authority unchanged", "zeprauploader://u%40x:pw@host:99/T/G",
       record(ZEPRAEnv::LIVE, "u%40x:pw@host:99", "T", "G"), ""},
      {"path not decoded", "zeprauploader://K/T%2B/G%20X",
       record(ZEPRAEnv::LIVE, "K", "T%2B", "G%20X"), ""},
      {"first of repeated names, empty values dropped",
       "zeprauploader://K/T/G?lang_cd=en&lang_cd=fr&nation_cd=&build_id=&refresh_token",
       record(ZEPRAEnv::LIVE, "K", "T", "G", "en"), ""},
      {"empty value does not hide a later one", "zeprauploader://K/T/G?lang_cd=&lang_cd=fr",
       record(ZEPRAEnv::LIVE, "K", "T", "G", "fr"), ""},
      {"plus and escapes", "zeprauploader://K/T/G?refresh_token=a+b&build_id=a%2Bb",
       record(ZEPRAEnv::LIVE, "K", "T", "G", "ko", "KR", "a+b", "a b"), ""},
      {"broken escapes stay, bad UTF-8 is replaced",
       "zeprauploader://K/T/G?build_id=%zz%4&lang_cd=%C3%28&nation_cd=%ED%A0%80",
       record(ZEPRAEnv::LIVE, "K", "T", "G", "\xEF\xBF\xBD(",
              "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "%zz%4"),
       ""},
      {"raw bytes that are no UTF-8", "zeprauploader://K/T\xff/G\xc3",
       record(ZEPRAEnv::LIVE, "K", "T\xEF\xBF\xBD", "G\xEF\xBF\xBD"), ""},
      {"tabs and line breaks removed, leading blanks cut", "  zeprauploader://K/T/\nG\r\n",
       record(ZEPRAEnv::LIVE, "K", "T", "G"), ""},
      {"very long value", "zeprauploader://K/T/G?build_id=" + long_value,
       record(ZEPRAEnv::LIVE, "K", "T", "G", "ko", "KR", long_value), ""},
      {"empty authority", "zeprauploader:///T/G", record(ZEPRAEnv::LIVE, "", "T", "G"), ""},

      {"unknown scheme", "zeprauploadersandbox://K/T/G", nullptr,
       "Invalid protocol scheme format: zeprauploadersandbox"},
      {"no scheme", "K/T/G", nullptr, "Invalid protocol scheme format: "},
      {"empty", "", nullptr, "Invalid protocol scheme format: "},
      {"scheme with a bad character", "zepra_uploader://K/T/G", nullptr,
       "Invalid protocol scheme format: "},
      {"one segment", "zeprauploader://K/T?build_id=b", nullptr,
       "Invalid protocol scheme format: zeprauploader (missing required fields)"},
      {"no path", "zeprauploaderqa://K", nullptr,
       "Invalid protocol scheme format: zeprauploaderqa (missing required fields)"},
      {"unmatched bracket", "zeprauploader://[K/T/G", nullptr, "Invalid IPv6 URL"},
      {"too long", "zeprauploader://K/T/G?x=" + std::string(MAX_PROTOCOL_URL_LENGTH, 'x'), nullptr,
       "Invalid protocol URL: longer than 32767 bytes"},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused URL is tried through both entry points, which must agree on the text.
    if (c.expected.is_null()) {
      try {
        UploaderProtocolData::from_protocol_url(c.url);
        // Without this line a URL that is wrongly accepted would pass unnoticed, since no
        // exception reaches the check below.
        ADD_FAILURE() << "accepted";
      } catch (const common::ValueError& error) {
        EXPECT_EQ(std::string(error.what()), c.failure);
      }
      // This entry point does not throw: it holds no data and gives the reason instead.
      const UploaderGUIArgs args = UploaderGUIArgs::from_protocol_url(c.url);
      EXPECT_FALSE(args.protocol_data());
      EXPECT_EQ(args.parse_fail_reason(), c.failure);
    } else {
      const auto data = UploaderProtocolData::from_protocol_url(c.url);
      // Called without an argument, to_json gives keys and tokens in clear, so the real values are
      // compared.
      EXPECT_EQ(data.to_json(), c.expected);
      // Every record renders as JSON text, also from hostile input.
      EXPECT_NO_THROW((void)data.to_json(true).dump());
    }
  }
}

// The three URLs fail in different ways: the game is missing, the scheme is unknown, and there is
// no scheme at all. In the last case the whole input could be the secret, so the text must not
// quote it. The unknown scheme may be named, but nothing that follows it.
TEST(UploaderProtocolData, FailureTextsHoldNoSecretOrGame) {
  for (const std::string url : {"zeprauploader://SECRETKEY/SECRETTOKEN",
                                "zeprauploaderx://SECRETKEY/SECRETTOKEN/SECRETGAME", "SECRETKEY"}) {
    const UploaderGUIArgs args = UploaderGUIArgs::from_protocol_url(url);
    ASSERT_TRUE(args.parse_fail_reason());
    // Key, token and game all begin with SECRET, so one search covers the three.
    EXPECT_EQ(args.parse_fail_reason()->find("SECRET"), std::string::npos)
        << *args.parse_fail_reason();
  }
}

// Every mask is eight "*", so KEY and REFRESH look alike and the length of a secret does not show.
// A refresh token that was not given stays null, which keeps its absence visible. Game and build
// stay in clear.
TEST(UploaderProtocolData, MaskedJsonShowsOnlyMasksForKeyAndTokens) {
  const auto full = UploaderProtocolData::from_protocol_url(
      "zeprauploaderqa://KEY/TOKEN/G?build_id=B&refresh_token=REFRESH&lang_cd=en");
  EXPECT_EQ(full.to_json(true),
            record(ZEPRAEnv::QA, "********", "********", "G", "en", "KR", "B", "********"));
  const auto bare = UploaderProtocolData::from_protocol_url("zeprauploaderqa://KEY/TOKEN/G");
  EXPECT_EQ(bare.to_json(true), record(ZEPRAEnv::QA, "********", "********", "G"));
  // Members in their order.
  EXPECT_EQ(bare.to_json(true).dump(),
            R"({"env":"QA","access_key":"********","access_token":"********","game_id":"G",)"
            R"("language_code":"ko","nation_code":"KR","build_id":null,"refresh_token":null})");

  // The second argument is the configuration path, which is kept next to the parsed data. A URL
  // that parses leaves no failure reason.
  const UploaderGUIArgs args =
      UploaderGUIArgs::from_protocol_url("zeprauploader://K/T/G", "cfg.json");
  ASSERT_TRUE(args.protocol_data());
  EXPECT_EQ(args.protocol_data()->access_token().value(), "T");
  EXPECT_FALSE(args.parse_fail_reason());
  EXPECT_EQ(args.app_config(), std::filesystem::path("cfg.json"));
}

}  // namespace
}  // namespace zepra::uploader
