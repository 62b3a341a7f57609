/*
 * Exercises the calls that fetch product metadata, the last released version and the exception
 * file list, and the builder of studio build links. The fixture's server either answers from the
 * studio service's own state or gives a response scripted for a method and path, and it keeps the
 * requests so that query, headers and body can be checked afterwards. Log capture matters as much
 * as return values here, because several failures yield the same empty result and differ only in
 * the line they log. Malformed input splits into two kinds: some is logged and returned as empty,
 * some raises an exception.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/config/deployment_settings.hpp"
#include "common/log/logger.hpp"
#include "common/util/error.hpp"
#include "support/studio_fixture.hpp"
#include "uploader/util/request/build_upload_calls.hpp"
#include "uploader/util/request/product_calls.hpp"

namespace zepra::uploader {
namespace {

using common::ZEPRAEnv;
using nlohmann::ordered_json;
using test::ScriptedResponse;
using test::StudioService;

constexpr const char* kMetaPath = "/studio/v1/products/meta";
constexpr const char* kVersionPath = "/plmx/apiv1/get_last_version";

// Serializes the body for a scripted response. The status is separate from the body, so a case can
// pair a good body with a bad status, as the 503 case does with result 0.
ScriptedResponse answer(const ordered_json& body, int status = 200) {
  return ScriptedResponse{.status = status, .body = body.dump()};
}

class ProductCallsTest : public test::StudioTest {};

TEST_F(ProductCallsTest, ProductMetaOfTheDemoGame) {
  const auto [status, code, meta] =
      http_get_product_meta(ZEPRAEnv::QA2, std::string(StudioService::DEMO_GAME_ID), "caller-1",
                            access_token(), "ko", "KR");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(meta);
  EXPECT_EQ(*meta, ProductMeta::from_json(test::demo_product_meta()));
  EXPECT_EQ(meta->group_id, StudioService::DEMO_GROUP_ID);
  EXPECT_EQ(meta->product_no, StudioService::DEMO_PRODUCT_NO);
  // The demo document carries both optional keys, as the erase of base_board_seq in the next test
  // relies on, so an empty field here stands for a value that is not set and not for a lacking
  // key.
  EXPECT_FALSE(meta->shop_item_id);
  EXPECT_FALSE(meta->base_board_seq);

  const auto requests = server_.requests_for(kMetaPath);
  // The size is asserted before requests[0] is read, and exactly one request also shows that the
  // call did not repeat itself.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "game_id=demo-game&language_cd=ko");
  EXPECT_EQ(requests[0].header("Authorization"),
            "Bearer " + std::string(StudioService::DEFAULT_ACCESS_TOKEN));
  EXPECT_EQ(requests[0].header("x-lang"), "ko");
  EXPECT_EQ(requests[0].header("x-nation"), "KR");
  EXPECT_EQ(requests[0].header("Caller-ID"), "caller-1");
  // Collects the contract's header names in the order they are declared. Comparing vectors and not
  // sets makes a reordered header fail, just like a missing or additional one.
  std::vector<std::string> names;
  for (const auto& item : GET_PRODUCT_META_CONTRACT().headers()->items()) {
    names.push_back(item.key());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Caller-ID", "Content-Type", "Authorization", "x-lang",
                                             "x-nation"}));
}

TEST_F(ProductCallsTest, ProductMetaValues) {
  // Starts from the demo document and sets one optional field while the other is null, so a single
  // record covers both forms.
  ordered_json full = test::demo_product_meta();
  full["shop_item_id"] = 5;
  full["base_board_seq"] = nullptr;
  struct Case {
    const char* name;
    ordered_json value;
    bool record;
    bool error_line;
  };
  // Values that count as empty (an empty map, null, 0, an empty text) mean no product and log
  // nothing. Other values that are not a map, such as [1], "meta" or true, also give no record but
  // log one TypeError line. Status and code stay 200 and 0 in all of these, so a caller must look
  // at the record itself.
  const std::vector<Case> cases = {
      {"empty map", ordered_json::object(), false, false},
      {"null", nullptr, false, false},
      {"zero", 0, false, false},
      {"empty text", "", false, false},
      {"a list", ordered_json::array({1}), false, true},
      {"a text", "meta", false, true},
      {"true", true, false, true},
      {"all thirteen keys", full, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, since the check below counts error lines and would otherwise add up
    // those of earlier cases.
    uploader_log_.clear();
    server_.script("GET", kMetaPath, answer({{"code", 0}, {"value", c.value}}));
    const auto [status, code, meta] =
        http_get_product_meta(ZEPRAEnv::QA, "g", "caller", access_token(), "en", "US");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(meta.has_value(), c.record);
    if (c.record) {
      EXPECT_EQ(meta->shop_item_id, 5);
    }
    const auto errors = uploader_log_.messages_at(common::log::LEVEL_ERROR);
    EXPECT_EQ(errors.size(), c.error_line ? 1u : 0u) << testing::PrintToString(errors);
    if (c.error_line) {
      EXPECT_TRUE(errors[0].starts_with(
          "Failed to get product meta: invalid response body format (TypeError: "))
          << errors[0];
    }
  }

  // A lacking key is treated differently from a null one: base_board_seq as null was accepted
  // above, while its absence raises KeyError out of the call. The message is the key in single
  // quotes.
  ordered_json lacking = test::demo_product_meta();
  lacking.erase("base_board_seq");
  server_.script("GET", kMetaPath, answer({{"code", 0}, {"value", lacking}}));
  try {
    http_get_product_meta(ZEPRAEnv::QA, "g", "caller", access_token(), "en", "US");
    // Reached only if nothing was thrown. ADD_FAILURE records that, where a bare try block would
    // pass silently.
    ADD_FAILURE() << "a missing key must raise";
  } catch (const common::KeyError& error) {
    EXPECT_STREQ(error.what(), "'base_board_seq'");
  }
}

TEST_F(ProductCallsTest, LatestVersionAnswers) {
  // The three outputs are checked together because found and new_game are both false for every
  // kind of failure below; the log line is what tells those apart.
  struct Case {
    const char* name;
    ScriptedResponse response;
    bool found;
    bool new_game;
    std::optional<ordered_json> value;
    const char* line;  // "<LEVEL> <message>" expected on the root logger
  };
  // Result 19005 means a game without a version yet, which is a warning with new_game set and not
  // an error. Result "0" as text counts as the number 0 and is a success. A missing result and a
  // missing value share one message, and status 503 is reported by its status although its body
  // says result 0.
  const std::vector<Case> cases = {
      {"new game", answer({{"result", 19005}, {"message", "not found"}}), false, true, std::nullopt,
       "WARNING Cannot find version info for g1 (new game)"},
      {"result as text", answer({{"result", "0"}, {"value", {{"version", "1.2"}}}}), true, false,
       ordered_json{{"version", "1.2"}}, "INFO Response body: "},
      {"no value", answer({{"result", 0}}), false, false, std::nullopt,
       "ERROR Failed to get live version - invalid response format."},
      {"no result", answer({{"value", 1}}), false, false, std::nullopt,
       "ERROR Failed to get live version - invalid response format."},
      {"other result", answer({{"result", 7}}), false, false, std::nullopt,
       "WARNING Failed to get live version - result: 7, message: "},
      {"status 503", answer({{"result", 0}}, 503), false, false, std::nullopt,
       "WARNING Failed to get live version - status code: 503"},
      {"not JSON", ScriptedResponse{.body = "<html>"}, false, false, std::nullopt,
       "ERROR Failed to parse response body: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root_log_.clear();
    server_.script("POST", kVersionPath, c.response);
    const auto [found, new_game, value] = http_get_last_version(ZEPRAEnv::DEV, "g1", "caller");
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(new_game, c.new_game);
    EXPECT_EQ(value, c.value);
    EXPECT_TRUE(root_log_.contains_line(c.line))
        << testing::PrintToString(root_log_.leveled_lines());
  }

  // Text that is no number is not folded into the failure tuple: "0" converted above, but "x"
  // raises ValueError to the caller.
  server_.script("POST", kVersionPath, answer({{"result", "x"}}));
  EXPECT_THROW(http_get_last_version(ZEPRAEnv::DEV, "g1", "caller"), common::ValueError);

  const auto requests = server_.requests_for(kVersionPath);
  ASSERT_FALSE(requests.empty());
  // The first recorded request belongs to the "new game" case. The version service takes a form
  // body and gets no bearer token, unlike the studio calls.
  EXPECT_EQ(requests[0].body, "service_code=g1");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(requests[0].header("Authorization"));
}

TEST_F(ProductCallsTest, LatestVersionFollowsTheBuildsThatFinished) {
  const std::string game(StudioService::DEMO_GAME_ID);
  // Element 1 of the tuple is new_game: before a build has finished, the service has no version to
  // offer for the demo game.
  EXPECT_EQ(std::get<1>(http_get_last_version(ZEPRAEnv::LIVE, game, "caller")), true);
  const std::string build_id = studio_.add_build(game, "IN_PROGRESS");
  // Finishing with SUCCESS is what turns the build into the latest version; the query after it
  // must then return this same build_id.
  ASSERT_TRUE(std::get<2>(http_finish_upload(ZEPRAEnv::LIVE, build_id, access_token(),
                                             UploadStatus::SUCCESS, game, "caller")));
  const auto [found, new_game, value] = http_get_last_version(ZEPRAEnv::LIVE, game, "caller");
  EXPECT_TRUE(found);
  EXPECT_FALSE(new_game);
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["build_id"], build_id);
}

TEST_F(ProductCallsTest, ExceptionFileListFromTheCdn) {
  const ordered_json document = {{"exception_filelist", {"*.pdb", "Saved/"}}};
  studio_.set_exception_filelist(document);
  EXPECT_EQ(http_get_exception_filelist(ZEPRAEnv::SANDBOX), document);

  // From here scripted responses replace the document set above. A bad status and a body that is
  // not JSON both come back empty, so the log line is what separates them.
  server_.script("GET", "/config/exception_filelist.json", ScriptedResponse{.status = 404});
  EXPECT_FALSE(http_get_exception_filelist(ZEPRAEnv::SANDBOX));
  EXPECT_TRUE(root_log_.contains_line("ERROR Failed to get exception filelist - status code: 404"));
  server_.script("GET", "/config/exception_filelist.json", ScriptedResponse{.body = "{"});
  EXPECT_FALSE(http_get_exception_filelist(ZEPRAEnv::SANDBOX));
  EXPECT_TRUE(root_log_.contains_line("ERROR Failed to parse response body: "));
}

TEST_F(ProductCallsTest, StudioNewBuildLink) {
  // Works on a copy of the current settings and installs it whole, so entries that are not touched
  // here keep their values.
  auto settings = common::deployment_settings();
  settings.studio[ZEPRAEnv::QA] = "https://studio-qa.example";
  settings.studio[ZEPRAEnv::LIVE] = "https://studio.example";
  settings.studio.erase(ZEPRAEnv::DEV2);
  common::use_deployment_settings(std::move(settings));
  EXPECT_EQ(get_studio_new_build_url(ZEPRAEnv::QA, "ko", "G1", "P1", 77),
            "https://studio-qa.example/ko/G1/projects/P1/products/77/build");
  // A build id adds one more path segment after "build"; without it the link ends there.
  EXPECT_EQ(get_studio_new_build_url(ZEPRAEnv::QA, "ko", "G1", "P1", 77, "B9"),
            "https://studio-qa.example/ko/G1/projects/P1/products/77/build/B9");
  // Ids are inserted as given, with no percent-encoding: the space in "G 2" stays, and "P/2" takes
  // up two path segments.
  EXPECT_EQ(get_studio_new_build_url(ZEPRAEnv::DEV2, "en", "G 2", "P/2", 5),
            "https://studio.example/en/G 2/projects/P/2/products/5/build");
}

}  // namespace
}  // namespace zepra::uploader
