/*
 * Runs the launch, register, continue-check and finish calls against a studio service provided by
 * the test fixture. A call returns the HTTP status, the service's own code and a parsed result,
 * and the tests compare these with the request that the server recorded, the build that the
 * service holds and the lines that were logged. Some tests let the service answer from its builds,
 * while others script or rewrite the answer to reach the error paths. Logs and recorded requests
 * pile up within a test, so they are cleared where a later check counts them.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/log/logger.hpp"
#include "common/util/crypto/cipher.hpp"
#include "common/util/error.hpp"
#include "support/studio_fixture.hpp"
#include "uploader/util/request/build_upload_calls.hpp"

namespace zepra::uploader {
namespace {

using common::ZEPRAEnv;
using nlohmann::ordered_json;
using test::ScriptedResponse;
using test::StudioService;

constexpr const char* kCaller = "caller-1";

// The contract's header names in order (the server side keeps no order).
std::vector<std::string> header_names(const common::HTTPRequestInfo& contract) {
  std::vector<std::string> names;
  for (const auto& item : contract.headers()->items()) names.push_back(item.key());
  return names;
}

// Compared as a whole vector, so an added, missing or reordered header in a contract fails the
// tests that use it.
const std::vector<std::string> kStudioHeaders = {"Caller-ID", "Content-Type", "Authorization",
                                                 "x-api-version"};

// Sets the body alone and leaves the other response fields at their defaults; the tests that
// script an answer this way still expect status 200 where they check it.
ScriptedResponse answer(const ordered_json& body) { return ScriptedResponse{.body = body.dump()}; }

// Gives the service known storage credentials before each test, so that what the client decrypts
// can be compared with what the service was told to hand out.
class BuildUploadCallsTest : public test::StudioTest {
 protected:
  StudioService::StorageCredentials credentials_{.bucket_name = "bucket-b1",
                                                 .access_key = "AKIA0000CLIENTTEST",
                                                 .secret_key = "s3bl3h/D8z+wsdjq",
                                                 .region_name = "eu-west-1"};
  void SetUp() override { studio_.set_storage_credentials(credentials_); }

  // The result is dereferenced without a check, so the demo group must have a launch key in the
  // service.
  std::string demo_key() const {
    return *studio_.launch_access_key(std::string(StudioService::DEMO_GROUP_ID));
  }
  // Checks both sides of the masking: value() gives the clear text, while the log text shows eight
  // asterisks per field whatever its length. The bucket name here has 9 characters and the secret
  // key 16, yet both masks look the same.
  void expect_credentials(const RemoteStorageS3Info& info) const {
    EXPECT_EQ(info.bucket_name.value(), credentials_.bucket_name);
    EXPECT_EQ(info.access_key.value(), credentials_.access_key);
    EXPECT_EQ(info.secret_key.value(), credentials_.secret_key);
    EXPECT_EQ(info.region_name.value(), credentials_.region_name);
    EXPECT_EQ(info.to_log_text(),
              "RemoteStorageS3Info(bucket_name=********, access_key=********, "
              "secret_key=********, region_name=********)");
  }
};

TEST_F(BuildUploadCallsTest, LaunchReadsTheGroupKeyAndMasksItEverywhere) {
  const auto [status, code, record] = http_launch_upload(
      ZEPRAEnv::QA, std::string(StudioService::DEMO_GROUP_ID), access_token(), kCaller);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(code, 0);
  // Stops the test here if there is no record, since the next lines dereference it.
  ASSERT_TRUE(record);
  EXPECT_EQ(record->access_key.value(), demo_key());
  EXPECT_EQ(record->protocol, "s3");
  EXPECT_EQ(record->group_id, StudioService::DEMO_GROUP_ID);
  // Just the access key is masked; the protocol and the group ID stay readable in the log.
  EXPECT_EQ(record->to_log_text(),
            "LaunchUploadData(access_key=********, protocol='s3', group_id='G-demo')");

  // Requests are looked up by path without the query string, which is checked on its own below.
  const auto requests = server_.requests_for("/studio/v1/games/builds/launch");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].query, "team_id=G-demo");
  EXPECT_EQ(header_names(LAUNCH_UPLOAD_CONTRACT()), kStudioHeaders);
  EXPECT_EQ(requests[0].header("x-api-version"), "v1");
  EXPECT_EQ(requests[0].header("Caller-ID"), kCaller);
  EXPECT_EQ(requests[0].header("Authorization"),
            "Bearer " + std::string(StudioService::DEFAULT_ACCESS_TOKEN));
  // The key and the token did travel in this exchange, so a log line that printed a header or the
  // answer unmasked would contain one of them.
  for (const auto& line : util_log_.messages()) {
    EXPECT_EQ(line.find(demo_key()), std::string::npos) << line;
    EXPECT_EQ(line.find(StudioService::DEFAULT_ACCESS_TOKEN), std::string::npos) << line;
  }
}

// A body that can't be turned into a record doesn't change the first two results: status 200 and
// code 0 still reach the caller, and the failure shows as an empty record plus a log line.
TEST_F(BuildUploadCallsTest, UnreadableValuesGiveNoRecordAndOneErrorLine) {
  struct Case {
    const char* name;
    ordered_json value;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"group_id missing", {{"access_key", "k"}, {"protocol", "s3"}}, "(KeyError: 'group_id')"},
      {"protocol a number",
       {{"access_key", "k"}, {"protocol", 3}, {"group_id", "G"}},
       "(TypeError: 'protocol' must be str, not int)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison below wants exactly one error line, so lines left from the previous case
    // would make it fail.
    uploader_log_.clear();
    server_.script("GET", "/studio/v1/games/builds/launch",
                   answer({{"code", 0}, {"value", c.value}}));
    const auto [status, code, record] =
        http_launch_upload(ZEPRAEnv::QA, "G", access_token(), kCaller);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(record);
    EXPECT_EQ(uploader_log_.messages_at(common::log::LEVEL_ERROR),
              std::vector<std::string>{
                  std::string("Failed to launch upload: invalid response body format ") + c.error});
  }
}

// Registers twice with the same input, so that whatever must differ between calls (build version,
// public key) can be told from what must stay the same (the credentials).
TEST_F(BuildUploadCallsTest, RegisterCreatesBuildsAndDecryptsFreshCredentialsEachCall) {
  const common::MaskedStr key(demo_key());
  const std::string game(StudioService::DEMO_GAME_ID);
  const auto first = http_register_upload(ZEPRAEnv::DEV, game, access_token(), key, "KR", kCaller,
                                          "nightly build");
  const auto second = http_register_upload(ZEPRAEnv::DEV, game, access_token(), key, "KR", kCaller);
  // Walks over pointers to avoid copying the result tuples. Their elements are the HTTP status,
  // the service code and the optional record, in that order.
  for (const auto* result : {&first, &second}) {
    EXPECT_EQ(std::get<0>(*result), 200);
    EXPECT_EQ(std::get<1>(*result), 0);
    ASSERT_TRUE(std::get<2>(*result));
    expect_credentials(std::get<2>(*result)->s3_info);
  }
  // The service numbers the builds of a game upwards, so the first registration gets 1 and the
  // second 2.
  EXPECT_EQ(std::get<2>(first)->build_version, 1);
  EXPECT_EQ(std::get<2>(second)->build_version, 2);
  const auto held = studio_.build(std::get<2>(first)->build_id);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, "IN_PROGRESS");
  EXPECT_EQ(held->description, "nightly build");
  EXPECT_EQ(held->region, "KR");

  const auto requests = server_.requests_for("/studio/v1/games/demo-game/builds");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(header_names(REGISTER_UPLOAD_CONTRACT()), kStudioHeaders);
  EXPECT_EQ(requests[0].header("x-api-version"), "v2");
  // ordered_json keeps the keys in the order of the sent text; the plain json type would sort them
  // and make the order check below meaningless.
  const auto body_1 = ordered_json::parse(requests[0].body);
  const auto body_2 = ordered_json::parse(requests[1].body);
  std::vector<std::string> keys;
  for (const auto& item : body_1.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"build_description", "access_key", "region", "trivial_req"}));
  // The body must carry the real key even though the argument is a MaskedStr; the masking concerns
  // the log, not the request.
  EXPECT_EQ(body_1["access_key"], demo_key());
  // The second call gave no description, and it goes out as an empty string instead of null.
  EXPECT_EQ(body_2["build_description"], "");
  // A DER public key for 2048-bit RSA with the usual exponent 65537 takes 294 bytes, and Base64
  // turns three bytes into four characters: 294 / 3 * 4 = 392.
  EXPECT_EQ(body_1["trivial_req"].get<std::string>().size(), 392u);
  // Each call makes its own key pair, so two requests never share a public key here.
  EXPECT_NE(body_1["trivial_req"], body_2["trivial_req"]);

  // Neither the access key nor the public key is logged in clear; the answer's
  // secrets are masked in the response line.
  for (const auto& line : util_log_.messages()) {
    EXPECT_EQ(line.find(demo_key()), std::string::npos) << line;
    EXPECT_EQ(line.find(body_1["trivial_req"].get<std::string>()), std::string::npos) << line;
  }
  EXPECT_TRUE(util_log_.contains("\"trivial_ack\": \"********\""));
}

TEST_F(BuildUploadCallsTest, ContinueCheckAnswersFromTheBuildsTheServiceHolds) {
  const std::string game(StudioService::DEMO_GAME_ID);
  {
    // With no build to continue, the HTTP exchange still succeeds with 200; the answer is told by
    // the service code 1005 and the missing record. The braces limit these names, which are
    // declared again below.
    const auto [status, code, record] =
        http_check_build_continue_upload(ZEPRAEnv::DEV, kCaller, access_token(), game);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(code, 1005);
    EXPECT_FALSE(record);
  }
  // A registered upload that stopped reporting.
  const auto registered = http_register_upload(ZEPRAEnv::DEV, game, access_token(),
                                               common::MaskedStr(demo_key()), "KR", kCaller);
  ASSERT_TRUE(std::get<2>(registered));
  const std::string stopped = std::get<2>(registered)->build_id;
  // Moves the build out of its running state, so that the next check has a stopped upload to
  // report.
  ASSERT_TRUE(studio_.stop_build(stopped));
  const auto [status, code, record] =
      http_check_build_continue_upload(ZEPRAEnv::DEV, kCaller, access_token(), game);
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->build_id, stopped);
  EXPECT_EQ(record->upload_status, UploadStatus::STOPPED);
  EXPECT_EQ(record->build_version, 1);
  ASSERT_TRUE(record->s3_info);
  expect_credentials(*record->s3_info);

  const auto requests = server_.requests_for("/studio/v1/builds/continue-upload");
  // The registration went to another path, so just the two checks count: index 0 is the one
  // without a build, index 1 the one that found the stopped build.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(header_names(CHECK_BUILD_CONTINUE_UPLOAD_CONTRACT()), kStudioHeaders);
  EXPECT_EQ(requests[1].header("x-api-version"), "v2");
  const auto body = ordered_json::parse(requests[1].body);
  EXPECT_TRUE(body["build_id"].is_null());
  EXPECT_EQ(body["game_id"], game);
  // The two checks must not reuse a key pair, just as with registration.
  EXPECT_NE(body["trivial_req"], ordered_json::parse(requests[0].body)["trivial_req"]);

  // A named build that is unknown to the service.
  const auto named =
      http_check_build_continue_upload(ZEPRAEnv::DEV, kCaller, access_token(), game, "B999999");
  EXPECT_EQ(std::get<1>(named), 1000);
  // Takes the latest request, because the two earlier checks are still recorded under the same
  // path.
  EXPECT_EQ(ordered_json::parse(
                server_.requests_for("/studio/v1/builds/continue-upload").back().body)["build_id"],
            "B999999");
}

TEST_F(BuildUploadCallsTest, ContinueCheckValuesThatCannotBeRead) {
  // The types are all right, so reading gets as far as the decryption. "AAAA" decodes to 3 bytes,
  // while a block encrypted under a 2048-bit RSA key has 256, so it can't be decrypted.
  const ordered_json good_detail = {
      {"build_version", 3}, {"trivial_ack", "AAAA"}, {"registry_info", "00"}};
  struct Case {
    const char* name;
    ordered_json value;
    const char* error;  // absent record with this error, or nullptr for a record
  };
  // A null or missing detail is a valid answer and gives a record without version and credentials;
  // a detail of the wrong type makes the whole record unreadable. The length limit is checked
  // before decryption: a 256-byte RSA block needs 344 Base64 characters, far below the 5000 sent
  // here.
  const std::vector<Case> cases = {
      {"detail null",
       {{"build_id", "B1"}, {"upload_status", "IN_PROGRESS"}, {"detail", nullptr}},
       nullptr},
      {"detail missing", {{"build_id", "B1"}, {"upload_status", "STOPPED"}}, nullptr},
      {"status PAUSED",
       {{"build_id", "B1"}, {"upload_status", "PAUSED"}},
       "(ValueError: 'PAUSED' is not a valid UploadStatus)"},
      {"detail a string",
       {{"build_id", "B1"}, {"upload_status", "STOPPED"}, {"detail", "x"}},
       "(TypeError: 'detail' must be dict, not str)"},
      {"trivial_ack a number",
       {{"build_id", "B1"},
        {"upload_status", "STOPPED"},
        {"detail", {{"build_version", 3}, {"trivial_ack", 7}, {"registry_info", "00"}}}},
       "(TypeError: 'trivial_ack' must be str, not int)"},
      {"trivial_ack far too long",
       {{"build_id", "B1"},
        {"upload_status", "STOPPED"},
        {"detail",
         {{"build_version", 3}, {"trivial_ack", std::string(5000, 'A')}, {"registry_info", "00"}}}},
       "(ValueError: 'trivial_ack' is too long: 5000 characters)"},
      {"trivial_ack not ours",
       {{"build_id", "B1"}, {"upload_status", "STOPPED"}, {"detail", good_detail}},
       "(ValueError: RSA decryption failed)"},
      {"build_id missing", {{"upload_status", "STOPPED"}}, "(KeyError: 'build_id')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uploader_log_.clear();
    server_.script("POST", "/studio/v1/builds/continue-upload",
                   answer({{"code", 0}, {"value", c.value}}));
    const auto [status, code, record] =
        http_check_build_continue_upload(ZEPRAEnv::DEV, kCaller, access_token(), "g");
    EXPECT_EQ(code, 0);
    // An answer without detail must also leave the error log empty, since nothing went wrong.
    if (c.error == nullptr) {
      ASSERT_TRUE(record);
      EXPECT_EQ(record->build_id, "B1");
      EXPECT_FALSE(record->build_version);
      EXPECT_FALSE(record->s3_info);
      EXPECT_TRUE(uploader_log_.messages_at(common::log::LEVEL_ERROR).empty());
    } else {
      EXPECT_FALSE(record);
      EXPECT_EQ(uploader_log_.messages_at(common::log::LEVEL_ERROR),
                std::vector<std::string>{
                    std::string("Failed to check build continue upload: invalid response body "
                                "format ") +
                    c.error});
    }
  }
}

TEST_F(BuildUploadCallsTest, BrokenRegistryInfoUnderTheRightKeyIsUnreadable) {
  // The service encrypts K under the key that the call sent; then the
  // credentials are spoilt on their way back.
  const std::string game(StudioService::DEMO_GAME_ID);
  // One running build serves all the cases, as the continue check finds it again on each call.
  studio_.add_build(game, "IN_PROGRESS");
  struct Case {
    const char* name;
    // Takes the hex text that the service produced and returns the damaged one. An empty function
    // selects the other branch of the rewriter, which encrypts a text of its own.
    std::function<std::string(std::string)> spoil;
    const char* error;
  };
  // Hex text has an even number of digits, so cutting 33 leaves an odd number, which can't be
  // split into whole bytes.
  const std::vector<Case> cases = {
      {"not hex", [](std::string) { return std::string("zz-not-hex"); }, "(ValueError: "},
      {"cut short", [](std::string hex) { return hex.substr(0, hex.size() - 33); },
       "(ValueError: "},
      {"last block changed",
       [](std::string hex) {
         // Picks a digit that is sure to differ from the present one, so the ciphertext really
         // changes.
         hex.back() = hex.back() == '0' ? '1' : '0';
         return hex;
       },
       // Mostly "Invalid PKCS#7 padding"; with a chance of about 1 in 256 the
       // spoilt block still ends in valid padding and the text is refused.
       "(ValueError: "},
      {"not JSON inside", nullptr, "(ValueError: the decrypted registry_info is not JSON)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uploader_log_.clear();
    // Works on the answer after the service has built it, so trivial_ack stays genuine and the
    // failure comes from registry_info. The lambda holds c by reference and must run only while
    // this case is current; the next pass sets a new one.
    studio_.set_answer_rewriter([this, &c](const std::string&, ordered_json& body) {
      auto& detail = body["value"]["detail"];
      if (c.spoil) {
        detail["registry_info"] = c.spoil(detail["registry_info"].get<std::string>());
      } else {
        // Well encrypted under the same K, but no JSON.
        const std::string k = studio_.issued_exchange_keys().back();
        // The newest issued key belongs to this very call. The IV is the first 16 characters of K,
        // the same rule by which the client decrypts, so decryption succeeds and just the JSON
        // parsing fails.
        detail["registry_info"] =
            common::crypto::aes_cbc_encrypt("bucket_name=b", common::MaskedStr(k), k.substr(0, 16));
      }
    });
    const auto [status, code, record] =
        http_check_build_continue_upload(ZEPRAEnv::DEV, kCaller, access_token(), game);
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(record);
    const auto errors = uploader_log_.messages_at(common::log::LEVEL_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    // Compares the start of the line, because several cases leave the detail after "ValueError: "
    // open.
    EXPECT_TRUE(errors[0].starts_with(
        std::string("Failed to check build continue upload: invalid response body format ") +
        c.error))
        << errors[0];
  }
}

TEST_F(BuildUploadCallsTest, FinishSendsTheErrorCodeOnlyWhenGiven) {
  const std::string game(StudioService::DEMO_GAME_ID);
  struct Case {
    UploadStatus status;
    std::optional<UploaderResult> error_code;
    // As JSON, so that the absent code can be expected as null and ABORTED as the number 3.
    ordered_json sent_error_code;
    const char* recorded_status;
  };
  const std::vector<Case> cases = {
      {UploadStatus::SUCCESS, std::nullopt, nullptr, "SUCCESS"},
      {UploadStatus::FAIL, UploaderResult::ABORTED, 3, "FAIL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recorded_status);
    // A new build per case gives each request its own path, which is why exactly one request is
    // expected there.
    const std::string build_id = studio_.add_build(game, "IN_PROGRESS");
    const auto [status, code, success] = http_finish_upload(
        ZEPRAEnv::LIVE, build_id, access_token(), c.status, game, kCaller, c.error_code, true);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(success, true);
    const auto sent = server_.requests_for("/studio/v1/upload/game/" + build_id);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "PUT");
    EXPECT_EQ(sent[0].header("x-api-version"), "v2");
    EXPECT_EQ(header_names(FINISH_UPLOAD_CONTRACT()), kStudioHeaders);
    // Compares the raw text, so key order and formatting count too. The error_code key stays in
    // the body as null when no code was given.
    EXPECT_EQ(sent[0].body, common::dump_json_text({{"status", c.recorded_status},
                                                    {"game_id", game},
                                                    {"error_code", c.sent_error_code},
                                                    {"drm_auto_apply", true}},
                                                   true));
    const auto held = studio_.build(build_id);
    EXPECT_EQ(held->status, c.recorded_status);
    EXPECT_EQ(held->error_code.has_value(), c.error_code.has_value());
  }

  // Drops the requests of the loop above, so that the emptiness check at the end speaks for the
  // refused call alone.
  server_.clear_requests();
  // The inner try checks the message and throws again, so that EXPECT_THROW still sees the
  // exception and its type.
  EXPECT_THROW(
      {
        try {
          http_finish_upload(ZEPRAEnv::LIVE, "B1", access_token(), UploadStatus::FAIL, game,
                             kCaller);
        } catch (const common::ValueError& error) {
          EXPECT_STREQ(error.what(), "error_code must be provided when status is FAIL.");
          throw;
        }
      },
      common::ValueError);
  // The missing error code is noticed before anything is sent.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(BuildUploadCallsTest, FinishSuccessFlagAsTheAnswerGivesIt) {
  struct Case {
    const char* name;
    ordered_json body;
    bool success;
    bool error_line;
  };
  // A null value counts as a plain "not successful", whereas an object without the success key is
  // a malformed answer: the flag is false in both, but just the second writes an error line.
  const std::vector<Case> cases = {
      {"success true", {{"code", 0}, {"value", {{"success", true}}}}, true, false},
      {"success false", {{"code", 0}, {"value", {{"success", false}}}}, false, false},
      {"value null", {{"code", 0}, {"value", nullptr}}, false, false},
      {"success missing", {{"code", 0}, {"value", ordered_json::object()}}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uploader_log_.clear();
    // The path ends in the build ID passed to the call below; the two must match for the scripted
    // answer to be used.
    server_.script("PUT", "/studio/v1/upload/game/B7", answer(c.body));
    const auto [status, code, success] = http_finish_upload(ZEPRAEnv::LIVE, "B7", access_token(),
                                                            UploadStatus::SUCCESS, "g", kCaller);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(success, c.success);
    EXPECT_EQ(uploader_log_.messages_at(common::log::LEVEL_ERROR).size(), c.error_line ? 1u : 0u);
  }
}

}  // namespace
}  // namespace zepra::uploader
