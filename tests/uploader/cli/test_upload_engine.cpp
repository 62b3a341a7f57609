// The upload engine in-process, with its services made here: the fake
// platform's sign-in and studio services, an S3-like storage that scripts
// faults, and upload records on a real SQLite file. One fault per stage, each
// with its result, the sign-out wherever a sign-in happened, the cause in the
// engine's log (what its console shows) and in its closing line, and the
// events of the run.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "common/config/deployment_settings.hpp"
#include "common/log/logger.hpp"
#include "common/util/http_request/http_request.hpp"
#include "platform/process_info.hpp"
#include "support/event_lines.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_storage.hpp"
#include "support/sign_in_fixture.hpp"
#include "support/temp_dir.hpp"
#include "testing/fake_platform/fake_platform.hpp"
#include "testing/fake_platform/sign_in_service.hpp"
#include "testing/fake_platform/studio_service.hpp"
#include "uploader/cli/abort_notes.hpp"
#include "uploader/cli/upload_engine.hpp"
#include "uploader/core/constants.hpp"

namespace fs = std::filesystem;

namespace zepra::uploader::cli {
namespace {

using R = UploaderResult;
using test::ScriptedResponse;
using test::ScriptedStorage;
using test::StudioService;

constexpr const char* USER = "dev@example.com";
constexpr const char* PASSWORD = "in-process-password";
constexpr const char* BUCKET = "zepra-builds";
constexpr std::uint64_t PART = 64 * 1024;
// The first build of a fresh studio.
constexpr const char* BUILD = "B000001";

// Holds the write lock of a database file, as another process would.
class WriteLock {
 public:
  explicit WriteLock(const fs::path& path) {
    sqlite3_open(path.string().c_str(), &db_);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~WriteLock() { sqlite3_close(db_); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  sqlite3* db_ = nullptr;
};

// The engine's services on the fake platform and a scripted storage, and a
// build of three files (one of four parts).
template <typename Case>
class EngineHarness : public ::testing::TestWithParam<Case> {
 public:
  EngineHarness()
      : log_(UPLOADER_LOGGER_NAME),
        sign_in_(platform_, test::test_sign_in_service_options({{USER, PASSWORD}})),
        studio_(platform_),
        storage_(storage_server_, BUCKET) {
    // Loopback traffic must never go through a proxy of the machine.
    zepra::test::set_env("NO_PROXY", "127.0.0.1,localhost");
    zepra::test::set_env("no_proxy", "127.0.0.1,localhost");
    studio_.set_token_validator([this](std::string_view token) {
      return sign_in_.is_access_token_valid(std::string(token));
    });
    common::use_deployment_settings(test::fake_platform_settings(platform_));
    dir_.write("game/Game.exe", std::string(1000, 'x'));
    dir_.write("game/Content/a.pak", "content a");
    dir_.write("game/Content/big.pak", std::string(3 * PART + 17, 'b'));
    pool_ = std::make_shared<common::SQLiteConnectionPool>(dir_ / ".uploaderdata", 2, 0.2);
  }
  ~EngineHarness() override {
    storage_.set_request_hook(nullptr);
    common::set_http_transport_settings({});
  }

  R run(int resume_count = 0, int concurrency = 2, bool dry_run = false) {
    common::AuthManagerOptions options{};
    options.user_id = std::string(USER);
    options.user_pw = common::MaskedStr(PASSWORD);
    options.timing.retry = {.sleep = [](double) {}, .uniform = [] { return 0.5; }};
    UploadEngineServices services{
        .auth = std::make_shared<common::ZEPRAAuthManager>(
            common::AuthClientType::LAUNCHER, common::ZEPRAEnv::DEV, "caller-1", options),
        .data = std::make_shared<UploadDataManager>(
            common::ZEPRAEnv::DEV, "caller-1", 3, std::nullopt, std::nullopt,
            common::RetryTiming{.sleep = [](double) {}, .uniform = [] { return 0.5; }}),
        .records = pool_,
        .storage_endpoints = common::OriginMap{{common::ZEPRAEnv::DEV, storage_server_.origin()}},
        .storage_ca_bundle = test::shared_test_certificates().ca_cert,
        .language_code = "ko",
        .nation_code = "KR",
        .events = std::make_shared<EventSink>(ENGINE_SOURCE,
                                              [this](std::string_view line) {
                                                const std::lock_guard lock(events_mutex_);
                                                events_ += line;
                                                return true;
                                              }),
        .abort_notes = notes_};
    services.transfer.part_size = PART;
    services.transfer.multipart_threshold = PART;
    services.transfer.concurrency = concurrency;
    services.transfer.retry.timing = {.sleep =
                                          [this](double seconds, const std::stop_token&) {
                                            const std::lock_guard lock(waits_mutex_);
                                            storage_waits_.push_back(seconds);
                                          },
                                      .uniform = [] { return 0.5; }};
    const UploaderCLIArgs args({.env = common::ZEPRAEnv::DEV,
                                .game_id = std::string(StudioService::DEMO_GAME_ID),
                                .source = fs::canonical(dir_ / "game"),
                                .description = "In-process build",
                                .user_id = USER,
                                .password = common::MaskedStr(PASSWORD),
                                .hide_progress = true,
                                .hide_logs = true,
                                .resume_count = resume_count,
                                .dry_run = dry_run});
    return UploadEngine(args, std::move(services)).run();
  }

  std::string events() {
    const std::lock_guard lock(events_mutex_);
    return events_;
  }

  std::size_t requests(const std::string& path) const {
    return platform_.requests_for(path).size();
  }
  // Requests of `method` for `key` that the storage saw.
  std::size_t storage_requests(const std::string& method, const std::string& key) const {
    std::size_t count = 0;
    for (const auto& request : storage_server_.requests_for(storage_.path_of(key))) {
      count += request.method == method;
    }
    return count;
  }
  void lock_database() { lock_.emplace(dir_ / ".uploaderdata"); }

  test::TempDir dir_;
  test::LogCapture log_;
  test::FakePlatform platform_;
  test::FakeSignInService sign_in_;
  StudioService studio_;
  test::FakePlatform storage_server_;
  ScriptedStorage storage_;
  std::shared_ptr<common::SQLiteConnectionPool> pool_;
  // The notes of aborted builds, as all installations of a user share them.
  fs::path notes_ = dir_ / "state" / "aborted_builds.db";
  std::optional<WriteLock> lock_;
  std::mutex waits_mutex_;  // the transfers wait on their own threads
  std::vector<double> storage_waits_;
  std::mutex events_mutex_;  // progress events come from the transfer threads
  std::string events_;
};

class UploadEngineFaultThreadedTest;

struct FaultCase {
  const char* name;
  // Puts the fault in place before the run.
  std::function<void(UploadEngineFaultThreadedTest&)> fault;
  R result;
  // Whether the sign-in succeeded, so that a sign-out must follow.
  bool signed_in;
  // A line of the engine's log (level and text, a part of it) naming the cause.
  std::string cause;
  // The stage that failed and, in the closing line and the error event,
  // what it names after "<result> (<name>): " (its beginning).
  std::string stage;
  std::string ending;
  // The build's state at the studio afterwards; absent when none was registered.
  std::optional<std::string> build_status;
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class UploadEngineFaultThreadedTest : public EngineHarness<FaultCase> {};

const std::string EXCEPTION_LIST = "/config/exception_filelist.json";

// Answers the exception file list (an empty one) after `first` ran.
void before_the_exception_list(UploadEngineFaultThreadedTest& test, std::function<void()> first) {
  test.platform_.handle(
      "GET", EXCEPTION_LIST,
      [first = std::move(first)](const test::RecordedRequest&, const test::PathCaptures&) {
        first();
        return ScriptedResponse{.body = R"({"exception_filelist": []})"};
      });
}

std::string text(R result) { return to_string(result); }

const std::string MANIFEST_KEY = std::string(BUILD) + ".manifest.json";

const std::string FINISH = std::string("/studio/v1/upload/game/") + BUILD;

const FaultCase CASES[] = {
    {"complete_upload", [](UploadEngineFaultThreadedTest&) {}, R::OK, true,
     "INFO The build is uploaded. Studio link: ", "", "", "SUCCESS"},
    {"database_locked_at_set_up", [](UploadEngineFaultThreadedTest& t) { t.lock_database(); },
     R::UPLOAD_SETUP_CREATE_TABLE_FAILED, false,
     "ERROR Failed to create the upload records tables: UploadRecordsError: Failed to create the "
     "upload records tables: OperationalError: database is locked",
     "upload_setup",
     "set up the upload: Failed to create the upload records tables: UploadRecordsError: Failed "
     "to create the upload records tables: OperationalError: database is locked",
     std::nullopt},
    {"sign_in_service_unavailable",
     [](UploadEngineFaultThreadedTest& t) {
       t.platform_.script("POST", "/sign/v2.1/pc/signin",
                          ScriptedResponse{.status = 503, .body = "upstream connect error"});
     },
     R::AUTH_MANAGER_SIGN_IN_RETRY_COUNT_EXCEEDED, false,
     "ERROR Failed to sign in: result is " + text(R::AUTH_MANAGER_SIGN_IN_RETRY_COUNT_EXCEEDED),
     "sign_in", "sign in: HTTP 503 (body \"upstream connect error\"), the last of 3 attempts",
     std::nullopt},
    {"sign_in_refused",
     [](UploadEngineFaultThreadedTest& t) {
       t.platform_.script("POST", "/sign/v2.1/pc/signin",
                          ScriptedResponse{.body = R"({"code": 10001, "message": "the user id or )"
                                                   R"(the password is wrong", "value": null})"});
     },
     R::AUTH_MANAGER_SIGN_IN_CANNOT_RETRY_REQUEST, false,
     "ERROR Failed to sign in: result is " + text(R::AUTH_MANAGER_SIGN_IN_CANNOT_RETRY_REQUEST),
     "sign_in", "sign in: code 10001 (message \"the user id or the password is wrong\")",
     std::nullopt},
    {"product_meta_unavailable",
     [](UploadEngineFaultThreadedTest& t) {
       t.platform_.script("GET", "/studio/v1/products/meta", ScriptedResponse{.status = 503});
     },
     R::GET_PRODUCT_META_RETRY_COUNT_EXCEEDED, true,
     "WARNING Failed to get product meta: result is " +
         text(R::GET_PRODUCT_META_RETRY_COUNT_EXCEEDED) +
         ": HTTP 503 (empty body), the last of 3 attempts",
     "product_meta", "get the product metadata: HTTP 503 (empty body), the last of 3 attempts",
     std::nullopt},
    {"exception_list_unreadable",
     [](UploadEngineFaultThreadedTest& t) {
       t.platform_.script("GET", EXCEPTION_LIST, ScriptedResponse{.body = "<html>not a list"});
     },
     R::CHECK_EXCEPTION_FILELIST_FAILED, true,
     "ERROR Failed to get exception filelist: the answer holds no readable list", "exception_list",
     "check the exception file list: Failed to get exception filelist: the answer holds no "
     "readable list",
     std::nullopt},
    // The records' store goes away: the continue-check's read throws, and the
    // stage turns that into its result.
    {"records_gone_at_the_continue_check",
     [](UploadEngineFaultThreadedTest& t) {
       before_the_exception_list(t, [&t] { t.pool_->close(); });
     },
     R::CHECK_BUILD_CONTINUE_UPLOAD_FAILED, true,
     "ERROR Failed to check for an upload to continue: UploadRecordsError: Failed to read the "
     "upload records: RuntimeError: SQLite connection pool is closed",
     "continue_check",
     "check for an upload to continue: UploadRecordsError: Failed to read the upload records: "
     "RuntimeError: SQLite connection pool is closed (path: ",
     std::nullopt},
    {"launch_answer_unreadable",
     [](UploadEngineFaultThreadedTest& t) {
       t.platform_.script("GET", "/studio/v1/games/builds/launch",
                          ScriptedResponse{.body = R"({"code": 0, "value": {"access_key": 7}})"});
     },
     R::LAUNCH_UPLOAD_CANNOT_RETRY_REQUEST, true,
     "WARNING Failed to launch upload: result is " + text(R::LAUNCH_UPLOAD_CANNOT_RETRY_REQUEST),
     "launch",
     "launch the upload: the answer was not usable (the answer is unreadable (TypeError: "
     "'access_key' must be str, not int))",
     std::nullopt},
    {"database_locked_at_register",
     [](UploadEngineFaultThreadedTest& t) {
       before_the_exception_list(t, [&t] { t.lock_database(); });
     },
     R::UPLOAD_SETUP_CREATE_TABLE_FAILED, true,
     "ERROR Failed to store the upload record: UploadRecordsError: Failed to store the upload "
     "record: OperationalError: database is locked",
     "register",
     "register the build: Failed to store the upload record: UploadRecordsError: Failed to store "
     "the upload record: OperationalError: database is locked",
     "FAIL"},
    {"storage_refuses_a_file",
     [](UploadEngineFaultThreadedTest& t) {
       t.storage_server_.script("PUT", t.storage_.path_of(std::string(BUILD) + "/Content/a.pak"),
                                ScriptedStorage::error_answer(403, "AccessDenied"));
     },
     R::UPLOAD_FILES_AND_PARTS_CANNOT_RETRY_REQUEST, true,
     "ERROR Failed to upload the build's files (" +
         text(R::UPLOAD_FILES_AND_PARTS_CANNOT_RETRY_REQUEST) +
         "): StorageRequestError: PUT B000001/Content/a.pak: HTTP 403 AccessDenied",
     "upload_files",
     "upload the files: StorageRequestError: PUT B000001/Content/a.pak: HTTP 403 AccessDenied "
     "(scripted AccessDenied)",
     "FAIL"},
    {"manifest_slowed_down",
     [](UploadEngineFaultThreadedTest& t) {
       t.storage_server_.script("PUT", t.storage_.path_of(std::string(BUILD) + ".manifest.json"),
                                ScriptedStorage::error_answer(503, "SlowDown"));
     },
     R::GENERATE_AND_UPLOAD_MANIFEST_RETRY_COUNT_EXCEEDED, true,
     "ERROR Failed to upload the manifest: StorageRequestError: PUT B000001.manifest.json: HTTP "
     "503 SlowDown",
     "manifest",
     "upload the manifest: Failed to upload the manifest: StorageRequestError: PUT "
     "B000001.manifest.json: HTTP 503 SlowDown (scripted SlowDown)",
     "FAIL"},
    {"finish_unavailable",
     [](UploadEngineFaultThreadedTest& t) {
       t.platform_.script("PUT", FINISH, ScriptedResponse{.status = 503});
     },
     R::FINISH_UPLOAD_RETRY_COUNT_EXCEEDED, true,
     "WARNING Failed to finish upload: result is " + text(R::FINISH_UPLOAD_RETRY_COUNT_EXCEEDED),
     "finish", "finish the upload of build B000001: HTTP 503 (empty body), the last of 3 attempts",
     "IN_PROGRESS"},
    // The server's own words reach the closing line.
    {"finish_server_error",
     [](UploadEngineFaultThreadedTest& t) {
       t.platform_.script(
           "PUT", FINISH,
           ScriptedResponse{.status = 500,
                            .body = R"({"code": 5000, "message": "the database is unavailable"})"});
     },
     R::FINISH_UPLOAD_RETRY_COUNT_EXCEEDED, true,
     "WARNING Failed to finish upload: result is " + text(R::FINISH_UPLOAD_RETRY_COUNT_EXCEEDED) +
         ": HTTP 500 (server message \"the database is unavailable\"), the last of 3 attempts",
     "finish",
     "finish the upload of build B000001: HTTP 500 (server message \"the database is "
     "unavailable\"), the last of 3 attempts",
     "IN_PROGRESS"},
    // Another run of the game aborted the build while it was uploaded: on
    // another machine (no note), and on this one (its note names it).
    {"build_aborted_elsewhere",
     [](UploadEngineFaultThreadedTest& t) {
       t.storage_.set_request_hook([&t](const std::string&, const std::string& key) {
         if (key == MANIFEST_KEY) t.studio_.abort_build(BUILD);
       });
     },
     R::FINISH_UPLOAD_CANNOT_RETRY_REQUEST, true,
     "ERROR Failed to finish the upload: the platform no longer takes build B000001", "finish",
     "finish the upload of build B000001: the platform no longer takes build B000001 (its "
     "finish was answered \"success\": false): it was ended elsewhere, as a run of game "
     "demo-game does when it finds the build unfinished and aborts it",
     "FAIL"},
    {"build_aborted_by_a_run_here",
     [](UploadEngineFaultThreadedTest& t) {
       t.storage_.set_request_hook([&t](const std::string&, const std::string& key) {
         if (key != MANIFEST_KEY) return;
         t.studio_.abort_build(BUILD);
         AbortNotes(t.notes_).remember({.build_id = BUILD,
                                        .game_id = "demo-game",
                                        .aborted_at = "2024-05-01T09:30:00.250Z",
                                        .process_id = 4242,
                                        .source = "/builds/other"});
       });
     },
     R::FINISH_UPLOAD_CANNOT_RETRY_REQUEST, true,
     "ERROR Failed to finish the upload: the platform no longer takes build B000001", "finish",
     "finish the upload of build B000001: the platform no longer takes build B000001 (its "
     "finish was answered \"success\": false): another run of game demo-game aborted it at "
     "2024-05-01T09:30:00.250Z (process 4242, source /builds/other)",
     "FAIL"},
    {"database_locked_at_clean_up",
     [](UploadEngineFaultThreadedTest& t) {
       t.storage_.set_request_hook([&t](const std::string&, const std::string& key) {
         if (key == MANIFEST_KEY) t.lock_database();
       });
     },
     R::CLEANUP_DELETE_UPLOAD_RECORDS_FAILED, true,
     "ERROR Failed to delete the upload records: UploadRecordsError: Failed to delete the upload "
     "records: OperationalError: database is locked",
     "clean_up",
     "delete the upload records: Failed to delete the upload records: UploadRecordsError: Failed "
     "to delete the upload records: OperationalError: database is locked",
     "SUCCESS"},
};

TEST_P(UploadEngineFaultThreadedTest, EachStageEndsWithItsResultAndSignsOutAfterASignIn) {
  const FaultCase& c = GetParam();
  c.fault(*this);
  EXPECT_EQ(run(), c.result);
  EXPECT_TRUE(log_.contains_line(c.cause)) << ::testing::PrintToString(log_.leveled_lines());

  // The closing line: the whole result, its name and the cause.
  const std::string closing = "ZEPRAUploaderCLICore ended with result " + text(c.result) + " (" +
                              std::string(name_of(c.result)) + ")" +
                              (c.result == R::OK ? "." : ": " + c.ending);
  const auto lines = log_.leveled_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with((c.result == R::OK ? "INFO " : "ERROR ") + closing))
      << lines.back();

  // The events: valid, every stage closed with its result, the failing one
  // last, then the error naming the same cause and the result.
  const std::string text_of_events = events();
  EXPECT_EQ(test::event_schema_problems(text_of_events), "") << text_of_events;
  const auto events = test::event_lines(text_of_events);
  std::vector<std::string> open;
  for (const auto& event : test::events_of(events, "stage")) {
    if (event["state"] == "started") {
      open.push_back(event["name"]);
    } else {
      ASSERT_FALSE(open.empty());
      EXPECT_EQ(open.back(), event["name"]);
      open.pop_back();
      if (event["result"] != 0) {
        EXPECT_EQ(event["name"], c.stage);
      }
    }
  }
  EXPECT_TRUE(open.empty());
  const auto errors = test::events_of(events, "error");
  ASSERT_EQ(errors.size(), c.result == R::OK ? 0u : 1u);
  if (c.result != R::OK) {
    EXPECT_EQ(errors[0]["result"], to_int(c.result));
    EXPECT_EQ(errors[0]["stage"], c.stage);
    EXPECT_TRUE(errors[0]["message"].get<std::string>().starts_with(c.ending)) << errors[0];
  }
  ASSERT_EQ(events.back()["event"], "result");
  EXPECT_EQ(events.back()["result"], to_int(c.result));
  EXPECT_EQ(events.back()["build_id"], c.build_status ? nlohmann::json(BUILD) : nlohmann::json());
  EXPECT_EQ(events.back()["studio_link"].is_string(), c.result == R::OK);
  EXPECT_EQ(text_of_events.find(PASSWORD), std::string::npos);

  // Signed out exactly when signed in; nothing left open either way.
  EXPECT_EQ(requests("/sign/v1.0/user/signout"), c.signed_in ? 1u : 0u);
  EXPECT_EQ(sign_in_.open_sign_ins(), 0u);

  const auto builds = studio_.builds();
  ASSERT_EQ(builds.size(), c.build_status ? 1u : 0u);
  if (!c.build_status) return;
  EXPECT_EQ(builds[0].build_id, BUILD);
  EXPECT_EQ(builds[0].status, *c.build_status);
  if (*c.build_status == "FAIL") {
    // An aborted build keeps the abort's code.
    EXPECT_EQ(builds[0].error_code, c.result == R::FINISH_UPLOAD_CANNOT_RETRY_REQUEST
                                        ? to_int(R::ABORTED)
                                        : to_int(c.result));
  }
  if (c.result == R::OK) {
    const auto objects = storage_.objects();
    EXPECT_EQ(objects.at("B000001/Content/big.pak"), std::string(3 * PART + 17, 'b'));
    EXPECT_EQ(objects.at("B000001/Content/a.pak"), "content a");
    EXPECT_TRUE(objects.count("B000001.manifest.json"));
  }
  if (c.result == R::GENERATE_AND_UPLOAD_MANIFEST_RETRY_COUNT_EXCEEDED) {
    // Three attempts with the storage's growing waits between them.
    EXPECT_EQ(storage_waits_, (std::vector<double>{0.5, 1.0}));
  }
}

INSTANTIATE_TEST_SUITE_P(Stages, UploadEngineFaultThreadedTest, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

class UploadEngineThreadedTest : public EngineHarness<int> {};

// An unfinished build of the game that these records do not hold is another
// upload's: it is aborted and a new build registered and uploaded.
TEST_F(UploadEngineThreadedTest, StaleBuildIsAbortedAndANewOneUploaded) {
  const std::string stale =
      studio_.add_build(std::string(StudioService::DEMO_GAME_ID), "IN_PROGRESS");
  ASSERT_EQ(run(), R::OK) << ::testing::PrintToString(log_.leveled_lines());
  EXPECT_TRUE(log_.contains_line("INFO The unfinished build " + stale +
                                 " is not an upload of this source; aborting it."));
  const auto aborted = studio_.build(stale);
  ASSERT_TRUE(aborted);
  EXPECT_EQ(aborted->status, "FAIL");
  EXPECT_EQ(aborted->error_code, to_int(R::ABORTED));
  const auto builds = studio_.builds();
  ASSERT_EQ(builds.size(), 2u);
  const auto& fresh = builds[0].build_id == stale ? builds[1] : builds[0];
  EXPECT_EQ(fresh.status, "SUCCESS");
  EXPECT_TRUE(storage_.objects().count(fresh.build_id + ".manifest.json"));
  // The note for the run whose build it was: this run, by its source.
  const auto note = AbortNotes(notes_).find(stale);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->game_id, StudioService::DEMO_GAME_ID);
  EXPECT_EQ(note->source, fs::canonical(dir_ / "game").string());
  EXPECT_EQ(note->process_id, platform::current_process_id());
}

// A dry run: sign-in, product metadata, the exception list and a read-only
// continue-check, then the plan; nothing launched, registered or stored, the
// stale build left alone, signed out.
TEST_F(UploadEngineThreadedTest, DryRunReportsThePlanAndChangesNothing) {
  const std::string stale =
      studio_.add_build(std::string(StudioService::DEMO_GAME_ID), "IN_PROGRESS");
  ASSERT_EQ(run(0, 2, true), R::OK) << ::testing::PrintToString(log_.leveled_lines());
  EXPECT_EQ(requests("/studio/v1/games/builds/launch"), 0u);
  EXPECT_EQ(requests("/studio/v1/games/demo-game/builds"), 0u);
  EXPECT_EQ(requests(std::string("/studio/v1/upload/game/") + stale), 0u);
  EXPECT_EQ(storage_server_.requests().size(), 0u);
  EXPECT_EQ(studio_.build(stale)->status, "IN_PROGRESS");
  EXPECT_EQ(requests("/sign/v1.0/user/signout"), 1u);
  EXPECT_TRUE(log_.contains_line("INFO Dry run: the upload would send 3 files, " +
                                 std::to_string(1000 + 9 + 3 * PART + 17) +
                                 " bytes into a new build, after aborting build " + stale +
                                 "; nothing was launched, registered or stored."));
  const auto events = test::event_lines(this->events());
  EXPECT_EQ(test::event_schema_problems(this->events()), "");
  const nlohmann::json plan = events.back()["plan"];
  EXPECT_EQ(plan, nlohmann::json({{"files", 3},
                                  {"bytes", 1000 + 9 + 3 * PART + 17},
                                  {"refused", nlohmann::json::array()},
                                  {"continues_build", nullptr},
                                  {"aborts_build", stale},
                                  {"reused_files", nullptr},
                                  {"reused_bytes", nullptr}}));

  // Files that the list refuses are all named, and the run fails as a real one would.
  studio_.set_exception_filelist({{"exception_filelist", {"*.pak"}}});
  events_.clear();
  EXPECT_EQ(run(0, 2, true), R::CHECK_EXCEPTION_FILELIST_INCLUDED);
  const auto refused = test::event_lines(this->events()).back()["plan"]["refused"];
  EXPECT_EQ(refused, nlohmann::json::parse(R"([
      {"path": "Content/a.pak", "pattern": "*.pak", "list": "exception"},
      {"path": "Content/big.pak", "pattern": "*.pak", "list": "exception"}])"));
  EXPECT_EQ(storage_server_.requests().size(), 0u);
}

// Before each resume of the upload stage the build must still be open: a
// platform that reports it finished (by another upload, say) gets no more
// writes, and the run ends with the upload's result.
TEST_F(UploadEngineThreadedTest, NoResumeOfABuildThePlatformNoLongerHoldsOpen) {
  storage_server_.script("PUT", storage_.path_of(std::string(BUILD) + "/Content/a.pak"),
                         ScriptedStorage::error_answer(503, "SlowDown"));
  studio_.set_answer_rewriter([](const std::string& path, nlohmann::ordered_json& body) {
    if (path.ends_with("/continue-upload") && body["value"].is_object()) {
      body["value"]["upload_status"] = "SUCCESS";
    }
  });
  EXPECT_EQ(run(/*resume_count=*/3), R::UPLOAD_FILES_AND_PARTS_RETRY_COUNT_EXCEEDED);
  EXPECT_TRUE(log_.contains_line("ERROR The build " + std::string(BUILD) +
                                 " is no longer open for writing; not going on."))
      << ::testing::PrintToString(log_.leveled_lines());
  // The three attempts of the first upload stage, and no resume.
  EXPECT_EQ(storage_requests("PUT", std::string(BUILD) + "/Content/a.pak"), 3u);
}

// Scripted storage answers in front of one object's route, and what the
// engine made of them: every retry path of the storage side (requests of the
// transfers, the manifest, the resume loop) and which answers count as
// retryable.
struct StorageFaultCase {
  const char* name;
  std::string method;
  std::string key;
  std::vector<ScriptedResponse> answers;
  int resume_count;
  R result;
  // Requests of `method` for `key` that the storage saw.
  std::size_t requests;
  std::vector<double> waits;
};

void PrintTo(const StorageFaultCase& c, std::ostream* out) { *out << c.name; }

class StorageFaultThreadedTest : public EngineHarness<StorageFaultCase> {};

const ScriptedResponse STORED{.from_handler = true};
const std::string SMALL = std::string(BUILD) + "/Content/a.pak";
const std::string BIG = std::string(BUILD) + "/Content/big.pak";
const std::string MANIFEST = std::string(BUILD) + ".manifest.json";
ScriptedResponse error(int status, const std::string& code) {
  return ScriptedStorage::error_answer(status, code);
}

const StorageFaultCase STORAGE_CASES[] = {
    // The transfers' requests: tried again with growing waits.
    {"object_slowed_down_once", "PUT", SMALL, {error(503, "SlowDown"), STORED}, 0, R::OK, 2, {0.5}},
    {"part_failing_twice",
     "PUT",
     BIG,
     {error(500, "InternalError"), error(500, "InternalError"), STORED},
     0,
     R::OK,
     4 + 2,
     {0.5, 1.0}},
    {"multipart_creation_unavailable_once",
     "POST",
     BIG,
     {error(503, "ServiceUnavailable"), STORED},
     0,
     R::OK,
     1 + 1 + 1,
     {0.5}},
    {"join_slowed_down_in_a_200_answer",
     "POST",
     BIG,
     {STORED, error(200, "SlowDown"), STORED},
     0,
     R::OK,
     1 + 2,
     {0.5}},
    {"part_refused",
     "PUT",
     BIG,
     {error(403, "AccessDenied")},
     0,
     R::UPLOAD_FILES_AND_PARTS_CANNOT_RETRY_REQUEST,
     1,
     {}},
    {"object_unavailable_for_every_attempt",
     "PUT",
     SMALL,
     {error(503, "SlowDown")},
     0,
     R::UPLOAD_FILES_AND_PARTS_RETRY_COUNT_EXCEEDED,
     3,
     {0.5, 1.0}},
    // The resume loop: a resumable result goes on after the storage's wait.
    {"resumed_after_the_attempts_ended",
     "PUT",
     SMALL,
     {error(503, "SlowDown"), error(503, "SlowDown"), error(503, "SlowDown"), STORED},
     1,
     R::OK,
     4,
     {0.5, 1.0, 0.5}},
    {"resumes_used_up",
     "PUT",
     SMALL,
     {error(503, "SlowDown")},
     1,
     R::UPLOAD_FILES_AND_PARTS_RETRY_COUNT_EXCEEDED,
     6,
     {0.5, 1.0, 0.5, 0.5, 1.0}},
    // The manifest: the same rule.
    {"manifest_failing_once",
     "PUT",
     MANIFEST,
     {error(500, "InternalError"), STORED},
     0,
     R::OK,
     2,
     {0.5}},
    {"manifest_refused",
     "PUT",
     MANIFEST,
     {error(400, "BadDigest")},
     0,
     R::GENERATE_AND_UPLOAD_MANIFEST_CANNOT_RETRY_REQUEST,
     1,
     {}},
    // Which answers another attempt can help.
    {"status_408", "PUT", SMALL, {error(408, "RequestTimeout"), STORED}, 0, R::OK, 2, {0.5}},
    {"status_429_without_a_code",
     "PUT",
     SMALL,
     {ScriptedResponse{.status = 429}, STORED},
     0,
     R::OK,
     2,
     {0.5}},
    {"status_503_without_a_body",
     "PUT",
     SMALL,
     {ScriptedResponse{.status = 503}, STORED},
     0,
     R::OK,
     2,
     {0.5}},
    {"code_request_timeout_at_400",
     "PUT",
     SMALL,
     {error(400, "RequestTimeout"), STORED},
     0,
     R::OK,
     2,
     {0.5}},
    {"status_404",
     "PUT",
     SMALL,
     {error(404, "NoSuchBucket"), STORED},
     0,
     R::UPLOAD_FILES_AND_PARTS_CANNOT_RETRY_REQUEST,
     1,
     {}},
};

TEST_P(StorageFaultThreadedTest, RetryableAnswersAreTriedAgainWithTheStoragesWaits) {
  const StorageFaultCase& c = GetParam();
  storage_server_.script(c.method, storage_.path_of(c.key), c.answers);
  EXPECT_EQ(run(c.resume_count, 1), c.result) << ::testing::PrintToString(log_.leveled_lines());
  EXPECT_EQ(storage_requests(c.method, c.key), c.requests);
  EXPECT_EQ(storage_waits_, c.waits);
  ASSERT_EQ(studio_.builds().size(), 1u);
  EXPECT_EQ(studio_.builds()[0].status, c.result == R::OK ? "SUCCESS" : "FAIL");
  if (c.result == R::OK) {
    EXPECT_EQ(storage_.objects().at(BIG), std::string(3 * PART + 17, 'b'));
    EXPECT_EQ(storage_.objects().at(SMALL), "content a");
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, StorageFaultThreadedTest, ::testing::ValuesIn(STORAGE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zepra::uploader::cli
