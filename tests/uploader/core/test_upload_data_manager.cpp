/*
 * Drives UploadDataManager against the fixture's studio service and checks result codes, stored
 * answers, log lines and retry waits. A new upload runs in a fixed order: product metadata
 * supplies the group id for the launch, the launch supplies the access key for registration, and
 * finishing reports the outcome. The other path asks for an earlier upload that could be continued
 * and aborts it by its build id. Where the service would not give the wanted answer itself, a test
 * scripts one for a method and path, and clears that script to reach the service again.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/log/logger.hpp"
#include "support/studio_fixture.hpp"
#include "uploader/core/upload_data_manager.hpp"

namespace zepra::uploader {
namespace {

using common::ZEPRAEnv;
using nlohmann::ordered_json;
using test::ScriptedResponse;
using test::StudioService;
using R = UploaderResult;

// Scripting an answer and counting requests both go by path, so the shared names keep the two on
// the same endpoint.
constexpr const char* kMetaPath = "/studio/v1/products/meta";
constexpr const char* kLaunchPath = "/studio/v1/games/builds/launch";
constexpr const char* kContinuePath = "/studio/v1/builds/continue-upload";

// The default status is 200 because the service's refusals, such as 4957 or 1005, travel as a code
// inside the body of an otherwise successful answer.
ScriptedResponse answer(const ordered_json& body, int status = 200) {
  return ScriptedResponse{.status = status, .body = body.dump()};
}

class UploadDataManagerTest : public test::StudioTest {
 protected:
  const std::string game_{StudioService::DEMO_GAME_ID};

  // Without a build id the manager starts with nothing to abort and must learn the id from a
  // continue check or a registration. The 3 agrees with the three attempts expected below when the
  // service keeps answering 503.
  UploadDataManager manager(std::optional<std::string> build_id = std::nullopt) {
    return UploadDataManager(ZEPRAEnv::DEV, "caller-1", 3, std::move(build_id), std::nullopt,
                             recording_timing());
  }
  // Tests that compare this whole list also check the order of the messages and that no further
  // one was logged.
  std::vector<std::string> lines() const {
    return uploader_log_.leveled_lines(common::log::LEVEL_INFO);
  }
};

// Each answer is compared with what the service holds, so the test covers the reading of the
// answers and not only the result codes.
TEST_F(UploadDataManagerTest, ProductMetaThenLaunchStoreWhatTheServiceGave) {
  UploadDataManager m = manager();
  EXPECT_EQ(m.get_product_meta(game_, access_token(), "ko", "KR"), R::OK);
  ASSERT_TRUE(m.product_meta());
  EXPECT_EQ(m.product_meta()->group_id, StudioService::DEMO_GROUP_ID);
  EXPECT_EQ(m.launch_upload(access_token()), R::OK);
  ASSERT_TRUE(m.access_key());
  EXPECT_EQ(m.access_key()->value(),
            studio_.launch_access_key(std::string(StudioService::DEMO_GROUP_ID)));
  EXPECT_EQ(lines(), (std::vector<std::string>{"INFO Getting product meta for `demo-game`...",
                                               "INFO Successfully get product meta.",
                                               "INFO Launching new upload...",
                                               "INFO Successfully launch new upload."}));
  // The group id stored by get_product_meta is what the launch sends as team_id.
  EXPECT_EQ(server_.requests_for(kLaunchPath)[0].query, "team_id=G-demo");
}

// Register after launch: the build and its storage come back and are kept;
// a busy service is retried with the injected waits; finish reports the
// outcome of the upload.
TEST_F(UploadDataManagerTest, RegisterThenFinishWithTheManagersRetries) {
  const std::string register_path = "/studio/v1/games/" + game_ + "/builds";
  UploadDataManager m = manager();
  // Registration needs the key that launch_upload stores. Without it the call fails before a
  // request is made, which the empty request list below confirms.
  EXPECT_EQ(m.register_upload(access_token(), game_, "KR", "first"), R::REGISTER_UPLOAD_FAILED);
  EXPECT_TRUE(uploader_log_.contains_line(
      "WARNING Failed to register build: no upload access key; result is " +
      to_string(R::REGISTER_UPLOAD_FAILED)));
  EXPECT_TRUE(server_.requests_for(register_path).empty());

  ASSERT_EQ(m.get_product_meta(game_, access_token(), "ko", "KR"), R::OK);
  ASSERT_EQ(m.launch_upload(access_token()), R::OK);
  // The first attempt meets the 503 and the second reaches the service's own handler, so exactly
  // one wait of 1.5 is expected.
  server_.script("POST", register_path,
                 {ScriptedResponse{.status = 503}, ScriptedResponse{.from_handler = true}});
  ASSERT_EQ(m.register_upload(access_token(), game_, "KR", "A build"), R::OK);
  EXPECT_EQ(waits_, std::vector<double>{1.5});
  ASSERT_TRUE(m.register_upload_data());
  const std::string build_id = m.register_upload_data()->build_id;
  // The manager was made without a build id, so this value can only come from the registration's
  // answer.
  EXPECT_EQ(m.build_id(), build_id);
  EXPECT_EQ(m.register_upload_data()->s3_info.bucket_name.value(),
            studio_.storage_credentials().bucket_name);
  EXPECT_EQ(studio_.build(build_id)->description, "A build");

  // The result passed in is the outcome to report, while the result returned tells whether the
  // report was accepted. A failed upload therefore gives OK here, and the service records FAIL
  // with 3202.
  EXPECT_EQ(m.finish_upload(access_token(), build_id, game_,
                            R::UPLOAD_FILES_AND_PARTS_CANNOT_RETRY_REQUEST),
            R::OK);
  EXPECT_EQ(studio_.build(build_id)->status, "FAIL");
  EXPECT_EQ(studio_.build(build_id)->error_code, 3202);
  // This single scripted answer serves every attempt, so the retries run out.
  server_.script("PUT", "/studio/v1/upload/game/" + build_id, ScriptedResponse{.status = 503});
  EXPECT_EQ(m.finish_upload(access_token(), build_id, game_, R::OK),
            R::FINISH_UPLOAD_RETRY_COUNT_EXCEEDED);
  // The leading 1.5 belongs to the registration. The finish call then starts again at 1.5 and
  // multiplies by 1.5 each time: 1.5 * 1.5 = 2.25 and 2.25 * 1.5 = 3.375.
  EXPECT_EQ(waits_, (std::vector<double>{1.5, 1.5, 2.25, 3.375}));
}

// Each case first fetches good metadata and then lets a second fetch fail, since only a filled
// manager can show that a failure leaves the stored value alone.
TEST_F(UploadDataManagerTest, ProductMetaFailuresKeepTheStoredMetadata) {
  struct Case {
    const char* name;
    std::vector<ScriptedResponse> answers;
    R result;
    std::size_t attempts;
  };
  // A complete answer with one required key removed, so the failure comes from that key and
  // nothing else.
  ordered_json lacking = test::demo_product_meta();
  lacking.erase("base_board_seq");
  // Only the 503 is tried again; the other answers end the call after one attempt. An incomplete
  // value and an empty one have different results: the first gives GET_PRODUCT_META_FAILED, the
  // second GET_PRODUCT_META_CANNOT_RETRY_REQUEST.
  const std::vector<Case> cases = {
      {"401", {answer({{"code", 40101}}, 401)}, R::GET_PRODUCT_META_TOKEN_EXPIRED, 1},
      {"503 three times", {answer({}, 503)}, R::GET_PRODUCT_META_RETRY_COUNT_EXCEEDED, 3},
      {"a key missing", {answer({{"code", 0}, {"value", lacking}})}, R::GET_PRODUCT_META_FAILED, 1},
      {"empty value",
       {answer({{"code", 0}, {"value", ordered_json::object()}})},
       R::GET_PRODUCT_META_CANNOT_RETRY_REQUEST,
       1},
      {"code 40102", {answer({{"code", 40102}})}, R::GET_PRODUCT_META_CANNOT_RETRY_REQUEST, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadDataManager m = manager();
    // The failing script of the previous case would otherwise answer the good fetch that follows.
    server_.clear_script("GET", kMetaPath);
    ASSERT_EQ(m.get_product_meta(game_, access_token(), "ko", "KR"), R::OK);
    const auto stored = m.product_meta();
    // Requests, log and waits of the good fetch are dropped here, so the counts below belong to
    // the failing call alone.
    server_.clear_requests();
    uploader_log_.clear();
    waits_.clear();
    server_.script("GET", kMetaPath, c.answers);
    EXPECT_EQ(m.get_product_meta(game_, access_token(), "ko", "KR"), c.result);
    EXPECT_EQ(m.product_meta(), stored);
    EXPECT_EQ(server_.requests_for(kMetaPath).size(), c.attempts);
    // Three attempts give three waits, so a wait follows the last refused attempt too.
    EXPECT_EQ(waits_.size(), c.result == R::GET_PRODUCT_META_RETRY_COUNT_EXCEEDED ? 3u : 0u);
    EXPECT_TRUE(uploader_log_.contains_line("WARNING Failed to get product meta: result is " +
                                            to_string(c.result)));
  }
}

TEST_F(UploadDataManagerTest, RefusedTokenGivesTokenExpired) {
  // Here the service itself refuses the token, where the 401 case above uses a scripted answer.
  // The manager has had no earlier success, so no metadata may appear.
  studio_.set_accepted_token("another-token");
  UploadDataManager m = manager();
  EXPECT_EQ(m.get_product_meta(game_, access_token(), "ko", "KR"),
            R::GET_PRODUCT_META_TOKEN_EXPIRED);
  EXPECT_FALSE(m.product_meta());
}

// The missing group id is noticed locally: the starting message is logged, but nothing is sent.
TEST_F(UploadDataManagerTest, LaunchBeforeMetadataMakesNoRequest) {
  UploadDataManager m = manager();
  EXPECT_EQ(m.launch_upload(access_token()), R::LAUNCH_UPLOAD_INVALID_GROUP_ID);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"INFO Launching new upload...",
                                      "WARNING Failed to launch upload: invalid group ID."}));
  EXPECT_FALSE(m.access_key());
}

TEST_F(UploadDataManagerTest, TransportErrorOnLaunchIsNotRetried) {
  UploadDataManager m = manager();
  ASSERT_EQ(m.get_product_meta(game_, access_token(), "ko", "KR"), R::OK);
  // The body alone would be a normal answer with code 0; the fault added to it is what makes the
  // call fail.
  ScriptedResponse dropped = answer({{"code", 0}});
  dropped.fault = test::BodyFault::DROP;
  server_.script("GET", kLaunchPath, dropped);
  EXPECT_EQ(m.launch_upload(access_token()), R::LAUNCH_UPLOAD_FAILED);
  // The manager allows several attempts, but a broken transfer ends the launch after one request,
  // unlike a 503 answer in the calls above.
  EXPECT_EQ(server_.requests_for(kLaunchPath).size(), 1u);
  EXPECT_FALSE(m.access_key());
  EXPECT_TRUE(uploader_log_.contains_line("WARNING Failed to launch upload: result is 1200"));
}

// A check that fails must not lose what an earlier check stored, except when access is denied.
// Code 1003 then overwrites the stored record with the value in the answer, or empties it when the
// answer has none.
TEST_F(UploadDataManagerTest, ContinueCheckResults) {
  // A record without storage details, which still has to be readable as an earlier upload.
  const ordered_json readable = {{"build_id", "B5"}, {"upload_status", "STOPPED"}};
  struct Case {
    const char* name;
    ordered_json body;
    R result;
    bool stored;  // the answer's record replaces what was stored
    const char* line;
  };
  // Having no earlier upload is a normal state and logs at INFO, while the other cases log a
  // warning. The two denied cases differ in their log line as well: a message in the answer is
  // added in brackets.
  const std::vector<Case> cases = {
      {"nothing to continue",
       {{"code", 1005}},
       R::CHECK_BUILD_CONTINUE_UPLOAD_NO_BUILD_FOR_CONTINUE,
       false,
       "INFO No previous upload to continue."},
      {"access denied with a value",
       {{"code", 1003}, {"value", readable}},
       R::CHECK_BUILD_CONTINUE_UPLOAD_GAME_BUILD_ACCESS_DENIED,
       true,
       "WARNING Access denied for previous upload: code 1003"},
      {"access denied without a value",
       {{"code", 1003}, {"message", "not your build"}},
       R::CHECK_BUILD_CONTINUE_UPLOAD_GAME_BUILD_ACCESS_DENIED,
       true,
       "WARNING Access denied for previous upload: code 1003 (message \"not your build\")"},
      {"value null",
       {{"code", 0}, {"value", nullptr}},
       R::CHECK_BUILD_CONTINUE_UPLOAD_CANNOT_RETRY_REQUEST,
       false,
       "WARNING Failed to get previous upload data: result is 1402"},
      {"build not found",
       {{"code", 1000}},
       R::CHECK_BUILD_CONTINUE_UPLOAD_GAME_BUILD_NOT_FOUND,
       false,
       "WARNING Failed to get previous upload data: result is 1404"},
      {"read/write denied",
       {{"code", 4701}},
       R::CHECK_BUILD_CONTINUE_UPLOAD_READ_WRITE_ACCESS_DENIED,
       false,
       "WARNING Failed to get previous upload data: result is 1407"},
      {"group migration",
       {{"code", 4957}},
       R::CHECK_BUILD_CONTINUE_UPLOAD_GROUP_MIGRATION_ALREADY_IN_PROGRESS,
       false,
       "WARNING Failed to get previous upload data: result is 1408"},
      {"project migration",
       {{"code", 4958}},
       R::CHECK_BUILD_CONTINUE_UPLOAD_PROJECT_MIGRATION_ALREADY_IN_PROGRESS,
       false,
       "WARNING Failed to get previous upload data: result is 1409"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadDataManager m = manager();
    // What an earlier check stored.
    const std::string earlier = studio_.add_build(game_, "IN_PROGRESS");
    // The script of the previous case has to go first, because the check below must find the build
    // that was just added to the service.
    server_.clear_script("POST", kContinuePath);
    ASSERT_EQ(m.check_if_continuable_upload_exists(access_token(), game_), R::OK);
    ASSERT_EQ(m.continue_upload_data()->build_id, earlier);
    const auto before = m.continue_upload_data();
    uploader_log_.clear();
    server_.script("POST", kContinuePath, answer(c.body));
    EXPECT_EQ(m.check_if_continuable_upload_exists(access_token(), game_), c.result);
    EXPECT_TRUE(uploader_log_.contains_line(c.line))
        << testing::PrintToString(uploader_log_.leveled_lines());
    // Three outcomes are possible: the earlier record is kept, replaced by the B5 of the answer,
    // or removed.
    if (!c.stored) {
      EXPECT_EQ(m.continue_upload_data(), before);
    } else if (c.body.contains("value")) {
      ASSERT_TRUE(m.continue_upload_data());
      EXPECT_EQ(m.continue_upload_data()->build_id, "B5");
    } else {
      EXPECT_FALSE(m.continue_upload_data());
    }
    // Finish it, so that the next case starts from one open build.
    studio_.set_answer_rewriter(nullptr);
    server_.clear_script("POST", kContinuePath);
    // A manager made with the real id is needed because m has no build id of its own, and its
    // stored record may by now name B5 or be gone. An abort through m could then miss the open
    // build.
    UploadDataManager cleaner = manager(earlier);
    ASSERT_EQ(cleaner.abort_previous_upload(access_token(), game_), R::OK);
  }
}

// No answers are scripted here, so this covers the service's full record including the storage
// credentials.
TEST_F(UploadDataManagerTest, ContinueCheckWithTheServiceSendsTheStoredBuild) {
  const std::string open = studio_.add_build(game_, "STOPPED");
  UploadDataManager m = manager(open);
  EXPECT_EQ(m.check_if_continuable_upload_exists(access_token(), game_), R::OK);
  ASSERT_TRUE(m.continue_upload_data());
  EXPECT_EQ(m.continue_upload_data()->upload_status, UploadStatus::STOPPED);
  ASSERT_TRUE(m.continue_upload_data()->s3_info);
  EXPECT_EQ(m.continue_upload_data()->s3_info->secret_key.value(),
            studio_.storage_credentials().secret_key);
  // The id given to the manager is sent with the check, so the service is asked about that build.
  EXPECT_EQ(ordered_json::parse(server_.requests_for(kContinuePath)[0].body)["build_id"], open);
  EXPECT_TRUE(uploader_log_.contains_line("INFO Successfully get previous upload data."));

  // The denied answer replaces the complete record from before: the build id is still known, but
  // the storage details are gone.
  studio_.set_access_code(1003);
  EXPECT_EQ(m.check_if_continuable_upload_exists(access_token(), game_),
            R::CHECK_BUILD_CONTINUE_UPLOAD_GAME_BUILD_ACCESS_DENIED);
  ASSERT_TRUE(m.continue_upload_data());
  EXPECT_EQ(m.continue_upload_data()->build_id, open);
  EXPECT_FALSE(m.continue_upload_data()->s3_info);
}

// The build id is dropped only once the service confirms the abort. After any refusal it stays, so
// the same manager can try again.
TEST_F(UploadDataManagerTest, AbortResults) {
  struct Case {
    const char* name;
    ordered_json body;
    R result;
  };
  // An answer with code 0 is not enough for success: with "success": false the abort still counts
  // as failed.
  const std::vector<Case> cases = {
      {"success true", {{"code", 0}, {"value", {{"success", true}}}}, R::OK},
      {"success false",
       {{"code", 0}, {"value", {{"success", false}}}},
       R::FINISH_UPLOAD_CANNOT_RETRY_REQUEST},
      {"token refused", {{"code", 40101}}, R::FINISH_UPLOAD_TOKEN_EXPIRED},
      {"group migration", {{"code", 4957}}, R::FINISH_UPLOAD_GROUP_MIGRATION_ALREADY_IN_PROGRESS},
      {"project migration",
       {{"code", 4958}},
       R::FINISH_UPLOAD_PROJECT_MIGRATION_ALREADY_IN_PROGRESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uploader_log_.clear();
    // A new manager is needed for each case because a successful abort clears the build id.
    UploadDataManager m = manager("B9");
    server_.script("PUT", "/studio/v1/upload/game/B9", answer(c.body));
    EXPECT_EQ(m.abort_previous_upload(access_token(), game_), c.result);
    EXPECT_EQ(m.build_id().has_value(), c.result != R::OK);
    EXPECT_TRUE(uploader_log_.contains_line(
        c.result == R::OK
            ? std::string("INFO Successfully aborted previous upload.")
            : "WARNING Failed to abort previous upload: result is " + to_string(c.result)));
  }
  // Requests are not cleared between the cases, so the first entry belongs to the first case and
  // the total must equal the number of cases, one request each.
  const auto sent = server_.requests_for("/studio/v1/upload/game/B9");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(
      ordered_json::parse(sent[0].body),
      ordered_json(
          {{"status", "FAIL"}, {"game_id", game_}, {"error_code", 3}, {"drm_auto_apply", false}}));
  EXPECT_EQ(server_.requests_for("/studio/v1/upload/game/B9").size(), cases.size());
  // Guards against a missing id being written into the path as text.
  EXPECT_TRUE(server_.requests_for("/studio/v1/upload/game/None").empty());
}

TEST_F(UploadDataManagerTest, AbortWithoutBuildIdUsesTheContinueCheckOrSendsNothing) {
  {
    // With neither a build id nor a stored continue record there is nothing to name in the
    // request, so the abort fails without sending one.
    UploadDataManager m = manager();
    EXPECT_EQ(m.abort_previous_upload(access_token(), game_), R::FINISH_UPLOAD_FAILED);
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(uploader_log_.contains_line(
        "WARNING Failed to abort previous upload: no build ID to abort; result is 3500"));
  }
  const std::string open = studio_.add_build(game_, "IN_PROGRESS");
  UploadDataManager m = manager();
  // This check stores the open build's record, and the abort takes its id from there. On success
  // both the record and the build id are empty.
  ASSERT_EQ(m.check_if_continuable_upload_exists(access_token(), game_), R::OK);
  EXPECT_EQ(m.abort_previous_upload(access_token(), game_), R::OK);
  EXPECT_FALSE(m.continue_upload_data());
  EXPECT_FALSE(m.build_id());
  const auto held = studio_.build(open);
  EXPECT_EQ(held->status, "FAIL");
  EXPECT_EQ(held->error_code, 3);
  // Nothing left to continue.
  EXPECT_EQ(m.check_if_continuable_upload_exists(access_token(), game_),
            R::CHECK_BUILD_CONTINUE_UPLOAD_NO_BUILD_FOR_CONTINUE);
}

TEST_F(UploadDataManagerTest, MigrationAndAccessSwitchesOfTheService) {
  const std::string open = studio_.add_build(game_, "IN_PROGRESS");
  UploadDataManager m = manager(open);
  // While a migration runs, the service refuses the check as well as the abort. The build must be
  // untouched on both sides: the manager keeps its id and the service keeps the status
  // IN_PROGRESS.
  studio_.set_migration_code(4957);
  EXPECT_EQ(m.check_if_continuable_upload_exists(access_token(), game_),
            R::CHECK_BUILD_CONTINUE_UPLOAD_GROUP_MIGRATION_ALREADY_IN_PROGRESS);
  EXPECT_EQ(m.abort_previous_upload(access_token(), game_),
            R::FINISH_UPLOAD_GROUP_MIGRATION_ALREADY_IN_PROGRESS);
  EXPECT_EQ(m.build_id(), open);
  EXPECT_EQ(studio_.build(open)->status, "IN_PROGRESS");
  // The migration code is withdrawn first, so that the access code alone decides the next answer.
  studio_.set_migration_code(std::nullopt);
  studio_.set_access_code(4701);
  EXPECT_EQ(m.check_if_continuable_upload_exists(access_token(), game_),
            R::CHECK_BUILD_CONTINUE_UPLOAD_READ_WRITE_ACCESS_DENIED);
  // Neither check in this test succeeded, so no record may be stored.
  EXPECT_FALSE(m.continue_upload_data());
}

}  // namespace
}  // namespace zepra::uploader
