/*
 * Starts the uploader's execution context in its graphical and engine modes and checks what each
 * start-up creates, refuses and logs. The context is reached through static calls, so all tests in
 * a process share it and the fixture resets it after each one. A graphical start-up claims a
 * marker in shared memory that keeps a second instance out, while the engine mode takes none and
 * may run several times at once. Start-up results come through a future, and the log files under
 * the redirected LOCALAPPDATA show how far a refused start-up got.
 */
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#if defined(_WIN32)
#include <process.h>
#endif

#include "common/core/constants.hpp"
#include "common/core/manager/zepra_auth_manager.hpp"
#include "common/util/shared_memory_manager.hpp"
#include "common/util/sqlite_connection_pool.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/self_process.hpp"
#include "support/temp_dir.hpp"
#include "uploader/core/upload_data_manager.hpp"
#include "uploader/core/uploader_execution_context.hpp"
#include "uploader/data/uploader_cli_args.hpp"
#include "uploader/data/uploader_gui_args.hpp"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace zepra::uploader::core {
namespace {

namespace fs = std::filesystem;
using common::ZEPRAEnv;
using Ctx = UploaderExecutionContext;

// Its presence lets a graphical start-up pass a marker that is already held, whatever its value;
// the start-up then removes the variable.
constexpr const char* RESTART_VARIABLE = "QUILLON_UPLOADER_RESTART_DUE_TO_UPDATE";

// The QA environment decides the root folder that the engine test expects, ZEPRAUploaderCLICoreQA.
// The password is a distinctive text so that the log can be searched for it.
UploaderCLIArgs engine_args(const fs::path& source, std::string game) {
  UploaderCLIArgs::Fields fields;
  fields.env = ZEPRAEnv::QA;
  fields.game_id = std::move(game);
  fields.source = source;
  fields.description = "d";
  fields.user_id = "u";
  fields.password = common::MaskedStr("engine-secret");
  return UploaderCLIArgs(fields);
}

// A marker of this test process alone: test processes run side by side.
std::string marker_name() {
#if defined(_WIN32)
  return "ZEPRATestUploader-" + std::to_string(::_getpid());
#else
  return "ZEPRATestUploader-" + std::to_string(::getpid());
#endif
}

// Each test runs with its own LOCALAPPDATA and its own marker name, so that
// test processes running at the same time do not meet.
class UploaderExecutionContextModes : public ::testing::Test {
 protected:
  // The members are initialised before this body runs, so LOCALAPPDATA already points at the
  // temporary folder and name_ is set when the context first hears of them.
  UploaderExecutionContextModes() {
    Ctx::install_service_modes();
    Ctx::set_single_instance_name_for_testing(name_);
  }
  // The body runs before the members are destroyed, and get() waits for the start-up to end. The
  // context has therefore let go of its database before the temporary folder and the environment
  // settings go.
  ~UploaderExecutionContextModes() override {
    // A failing start-up resets the context: marker, pool and managers go.
    (void)Ctx::initialize(UploaderAppType::CLI_BOOTSTRAPPER, std::any(0)).get();
    Ctx::set_single_instance_name_for_testing(std::nullopt);
  }

  // Start-ups that are refused before a game's own log is in use leave their messages here; later
  // failures are found through game_log().
  fs::path error_log(const std::string& folder) const {
    return dir_ / folder / "log" / "_error" / LOG_FILE_NAME_FORMAT();
  }
  fs::path game_log(const std::string& folder, const std::string& game) const {
    return dir_ / folder / "log" / game / LOG_FILE_NAME_FORMAT();
  }

  // Has to come before local_app_data_, which reads its path. Destruction runs the other way, so
  // LOCALAPPDATA is restored before the folder goes.
  test::TempDir dir_;
  test::ScopedEnv local_app_data_{"LOCALAPPDATA", dir_.path().string()};
  // Unset for each test, because a value inherited from the surrounding environment would let a
  // second instance in.
  test::ScopedEnv restart_{RESTART_VARIABLE, std::nullopt};
  std::string name_ = marker_name();
};

// Waits for the future, so callers see the context after start-up has finished.
UploaderResult start_gui(const std::string& url) {
  return Ctx::initialize(UploaderAppType::GUI, UploaderGUIArgs::from_protocol_url(url)).get();
}

// In this URL the scheme's ending selects QA, the path gives access key KEY, token TOKEN and game
// G1 in that order, and the query supplies language, nation, build id and refresh token.
TEST_F(UploaderExecutionContextModes, GraphicalStartUpFillsTheContextAndHoldsTheMarker) {
  ASSERT_EQ(start_gui("zeprauploaderqa://KEY/TOKEN/G1?lang_cd=en&nation_cd=US&build_id=B7&"
                      "refresh_token=R"),
            UploaderResult::OK);
  EXPECT_EQ(Ctx::env(), ZEPRAEnv::QA);
  EXPECT_EQ(Ctx::game_id(), "G1");
  EXPECT_EQ(Ctx::language_code(), "en");
  EXPECT_EQ(Ctx::nation_code(), "US");
  EXPECT_EQ(Ctx::root_dir(), dir_ / "ZEPRAUploaderQA");
  ASSERT_TRUE(Ctx::sqlite_pool());
  EXPECT_EQ(Ctx::sqlite_pool()->db_path(), dir_ / "ZEPRAUploaderQA" / ".uploaderdata");
  // No settings file was written under this root, so the pool has the default size of 5.
  EXPECT_EQ(Ctx::sqlite_pool()->pool_size(), 5u);
  ASSERT_TRUE(Ctx::auth_manager());
  ASSERT_TRUE(Ctx::access_token());
  EXPECT_EQ(Ctx::access_token()->value(), "TOKEN");
  EXPECT_EQ(Ctx::build_id(), "B7");
  ASSERT_TRUE(Ctx::access_key());
  EXPECT_EQ(Ctx::access_key()->value(), "KEY");

  {
    // Another holder sees the running instance.
    common::SharedMemoryManager other(name_);
    // The marker's content is its own name, which a second holder can read while the instance
    // runs.
    EXPECT_EQ(other.read(), common::Json(name_));
  }

  const std::string log = test::read_file(game_log("ZEPRAUploaderQA", "G1"));
  EXPECT_NE(log.find("Protocol Data: {\n    \"env\": \"QA\",\n    \"access_key\": \"********\""),
            std::string::npos);
  // Neither the token nor the access key may reach the log in plain text. The search is
  // case-sensitive and includes the closing quote, so the field name "access_key" does not count
  // as a match.
  EXPECT_EQ(log.find("TOKEN"), std::string::npos);
  EXPECT_EQ(log.find("KEY\""), std::string::npos);
  EXPECT_NE(log.find("ZEPRAUploader is successfully initialized."), std::string::npos);

  // The next start-up releases the marker first. Without a build id in the
  // launch URL the manager has none.
  ASSERT_EQ(start_gui("zeprauploader://K/T/G2?refresh_token=R"), UploaderResult::OK);
  EXPECT_EQ(Ctx::build_id(), std::nullopt);
}

TEST_F(UploaderExecutionContextModes, SecondGraphicalInstanceIsRefused) {
  // The first instance, as another process would hold it.
  common::SharedMemoryManager first(name_);
  // The object lives until the end of the test, so the marker is held during the whole start-up
  // below.
  first.write(name_);

  EXPECT_EQ(start_gui("zeprauploaderkova9://K/T/G1?refresh_token=R"),
            UploaderResult::UPLOADER_ALREADY_RUNNING);
  // The marker is checked before the pool is made, so a refused instance does not open the
  // database.
  EXPECT_FALSE(Ctx::sqlite_pool());
  // The environment came from the launch URL: its start-up error log lies
  // under that environment's root.
  const fs::path log = error_log("ZEPRAUploaderKOVA9");
  ASSERT_TRUE(fs::is_regular_file(log));
  const std::string text = test::read_file(log);
  EXPECT_NE(text.find("[WARNING] " + name_ + " is already running."), std::string::npos);
  EXPECT_NE(text.find("[WARNING] Failed to initialize ZEPRAUploader."), std::string::npos);
  // The refused start-up must neither overwrite nor remove the marker of the instance that holds
  // it.
  EXPECT_EQ(first.read(), common::Json(name_));
}

TEST_F(UploaderExecutionContextModes, RestartVariableLetsAnInstanceStartAndIsGone) {
  common::SharedMemoryManager first(name_);
  first.write(name_);
#if defined(_WIN32)
  // The C runtime there removes a variable that is set to an empty value.
  const std::vector<std::string> values = {"1"};
#else
  // The empty value shows that presence counts, not content.
  const std::vector<std::string> values = {"", "1"};
#endif
  for (const std::string& value : values) {
    SCOPED_TRACE("value '" + value + "'");
    test::ScopedEnv restart(RESTART_VARIABLE, value);
    EXPECT_EQ(start_gui("zeprauploader://K/T/G1?refresh_token=R"), UploaderResult::OK);
    // The start-up uses the variable up. Left in place it would also let the next start through,
    // which the last check of this test expects to be refused.
    EXPECT_EQ(std::getenv(RESTART_VARIABLE), nullptr);
    // The started instance has its own marker object although `first` still holds the same name.
    EXPECT_TRUE(Ctx::shared_memory_manager());
  }
  // Without it, the next start is refused again.
  EXPECT_EQ(start_gui("zeprauploader://K/T/G1?refresh_token=R"),
            UploaderResult::UPLOADER_ALREADY_RUNNING);
}

// Both refusals come before an environment is known, so both logs lie under the plain
// ZEPRAUploader folder. That includes the first case, whose arguments carry QA but are of a type
// the graphical mode does not read.
TEST_F(UploaderExecutionContextModes, GraphicalRefusals) {
  const struct {
    const char* name;
    // The arguments travel as std::any, so a wrong type compiles and is found only at start-up.
    std::any args;
    UploaderResult expected;
    std::string folder;  // of the start-up error log
    std::string line;
  } cases[] = {
      {"not graphical arguments", engine_args(dir_.path(), "G"), UploaderResult::INVALID_ARGS_TYPE,
       "ZEPRAUploader", "[WARNING] Invalid arguments: "},
      {"refused launch URL", UploaderGUIArgs::from_protocol_url("zeprauploaderxx://K/T/G"),
       UploaderResult::PARSE_PROTOCOL_URL_FAILED, "ZEPRAUploader",
       "[WARNING] Invalid protocol scheme format: zeprauploaderxx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ctx::initialize(UploaderAppType::GUI, c.args).get(), c.expected);
    const std::string text = test::read_file(error_log(c.folder));
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
  }
}

// The URL itself is accepted and the game's log is already in use when the missing refresh token
// raises a ValueError. The context turns it into a result, so get() returns CONTEXT_INIT_FAILED
// and does not throw.
TEST_F(UploaderExecutionContextModes, LaunchUrlWithoutRefreshTokenIsAnUnexpectedFailure) {
  EXPECT_EQ(start_gui("zeprauploaderdev://K/T/G1"), UploaderResult::CONTEXT_INIT_FAILED);
  const std::string text = test::read_file(game_log("ZEPRAUploaderDEV", "G1"));
  EXPECT_NE(text.find("[ERROR] Unexpected error occurred: ValueError: "), std::string::npos)
      << text;
  EXPECT_NE(text.find("[WARNING] Failed to initialize ZEPRAUploader."), std::string::npos);
  // The pool made before the failure stays until the next reset; no managers.
  EXPECT_TRUE(Ctx::sqlite_pool());
  EXPECT_FALSE(Ctx::auth_manager());
  EXPECT_FALSE(Ctx::upload_data_manager());
  EXPECT_EQ(Ctx::get_product_meta(), UploaderResult::CONTEXT_UNINITIALIZED);
}

TEST_F(UploaderExecutionContextModes, FacadeWithoutUploadDataManagerGivesUninitialized) {
  // True only if no start-up has run yet in this process. The fixture's destructor starts one
  // after each test, so this branch depends on the test order and may be skipped.
  if (!Ctx::initialize_future()) {
    EXPECT_EQ(Ctx::access_token(), nullptr);
    EXPECT_EQ(Ctx::launch_upload(), UploaderResult::CONTEXT_UNINITIALIZED);
  }
  // A failed start-up that made no manager.
  EXPECT_EQ(Ctx::initialize(UploaderAppType::CLI_CORE, std::any(1)).get(),
            UploaderResult::INVALID_ARGS_TYPE);
  EXPECT_EQ(Ctx::get_product_meta(), UploaderResult::CONTEXT_UNINITIALIZED);
  EXPECT_EQ(Ctx::launch_upload(), UploaderResult::CONTEXT_UNINITIALIZED);
  EXPECT_EQ(Ctx::check_if_continuable_upload_exists(), UploaderResult::CONTEXT_UNINITIALIZED);
  EXPECT_EQ(Ctx::abort_previous_upload(), UploaderResult::CONTEXT_UNINITIALIZED);
  // The getters answer with an empty value where the calls above give a result code.
  EXPECT_EQ(Ctx::build_id(), std::nullopt);
  EXPECT_EQ(Ctx::access_key(), std::nullopt);
}

TEST_F(UploaderExecutionContextModes, EngineStartUpMakesPoolAndManagersButNoMarker) {
  ASSERT_EQ(Ctx::initialize(UploaderAppType::CLI_CORE, engine_args(dir_.path(), "G1")).get(),
            UploaderResult::OK);
  EXPECT_FALSE(Ctx::shared_memory_manager());
  ASSERT_TRUE(Ctx::sqlite_pool());
  EXPECT_EQ(Ctx::sqlite_pool()->db_path(), dir_ / "ZEPRAUploaderCLICoreQA" / ".uploaderdata");
  ASSERT_TRUE(Ctx::auth_manager());
  // The manager exists after start-up, but signing in is a separate step that has not happened.
  EXPECT_FALSE(Ctx::auth_manager()->is_signed_in());
  ASSERT_TRUE(Ctx::upload_data_manager());
  EXPECT_EQ(Ctx::upload_data_manager()->caller_id(), Ctx::caller_id());
  EXPECT_EQ(Ctx::build_id(), std::nullopt);
  EXPECT_EQ(Ctx::access_key(), std::nullopt);
  // Reading an absent marker gives an empty value, which shows that the engine mode wrote none
  // under this name.
  common::SharedMemoryManager probe(name_);
  EXPECT_EQ(probe.read(), std::nullopt);
  const std::string log = test::read_file(game_log("ZEPRAUploaderCLICoreQA", "G1"));
  EXPECT_EQ(log.find("engine-secret"), std::string::npos);

  // The source folder can be changed after start-up, without another initialize call.
  Ctx::set_source_dir(dir_ / "other");
  EXPECT_EQ(Ctx::source_dir(), dir_ / "other");
}

// The function is called directly, without a start-up around it. An empty path is refused with a
// warning, the other cases with an error that names the cause; all four share one result code.
TEST_F(UploaderExecutionContextModes, PoolSetUpRefusals) {
  const struct {
    const char* name;
    fs::path path;
    // Size and timeout are Json because a settings file can hold any type there. The text "5" is
    // refused and not converted to a number.
    common::Json size;
    common::Json timeout;
    std::string record;
  } cases[] = {
      {"empty path", "", 5, 10.0, "WARNING Invalid local DB path."},
      {"size below one", dir_ / "db", 0, 10.0,
       "ERROR Failed to setup SQLite connection pool: ValueError: SQLite connection pool size must "
       "be at least 1, not 0"},
      {"size not a number", dir_ / "db", "5", 10.0,
       "ERROR Failed to setup SQLite connection pool: TypeError: db.pool_size is not a whole "
       "number: \"5\""},
      {"missing folder", dir_ / "missing" / "db", 5, 10.0,
       "ERROR Failed to setup SQLite connection pool: OperationalError: unable to open database "
       "file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so a line logged for an earlier case cannot satisfy the check.
    test::LogCapture capture(UPLOADER_LOGGER_NAME);
    EXPECT_EQ(Ctx::_setup_sqlite_pool(c.path, c.size, c.timeout),
              UploaderResult::SETUP_SQLITE_CONNECTION_POOL_FAILED);
    EXPECT_TRUE(capture.contains_line(c.record)) << testing::PrintToString(capture.leveled_lines());
  }
}

#if !defined(_WIN32)
// Carries the source folder to the child process and at the same time tells it that it was started
// as the child.
constexpr const char* ENGINE_CHILD_VARIABLE = "ZEPRA_TEST_ENGINE_CHILD";

// The second engine of the test below, run as this test program with only
// this test selected: it starts the engine mode, prints its result and keeps
// the context until standard input ends.
TEST(UploaderExecutionContextModesChild, DISABLED_EngineChild) {
  const char* source = std::getenv(ENGINE_CHILD_VARIABLE);
  // Keeps the test from blocking on standard input when someone runs all disabled tests by hand.
  if (!source) GTEST_SKIP();
  Ctx::install_service_modes();
  const auto result = Ctx::initialize(UploaderAppType::CLI_CORE, engine_args(source, "G2")).get();
  // The result goes to descriptor 3 and not to standard output, where the test framework prints
  // its own text. Closing the descriptor gives the parent the end of file it reads up to.
  const std::string line = "RESULT=" + std::to_string(static_cast<int>(result)) + "\n";
  (void)!::write(3, line.data(), line.size());
  ::close(3);
  char byte;
  // Blocks until the parent closes its end: read then returns 0 and the test ends, which also ends
  // the child's hold on the context.
  while (::read(0, &byte, 1) > 0) {
  }
}

TEST_F(UploaderExecutionContextModes, TwoEnginesRunSideBySide) {
  // Both flags are needed: the filter selects the child test, and without the first flag its
  // DISABLED_ prefix would keep it from running.
  test::SelfChild child =
      test::start_self(ENGINE_CHILD_VARIABLE, dir_.path().string(),
                       {"--gtest_also_run_disabled_tests",
                        "--gtest_filter=UploaderExecutionContextModesChild.DISABLED_EngineChild"},
                       3);
  // Returns once the child has closed descriptor 3, so its start-up is complete and its context
  // still alive when this process starts its own engine.
  EXPECT_EQ(test::read_to_end(child.from_child), "RESULT=0\n");

  // While the other engine keeps its context, this one starts too.
  EXPECT_EQ(Ctx::initialize(UploaderAppType::CLI_CORE, engine_args(dir_.path(), "G1")).get(),
            UploaderResult::OK);
  ::close(child.to_child);
  // Closing the child's standard input above ends its loop. Waiting here collects the process, and
  // exit code 0 means that its test passed.
  EXPECT_EQ(test::wait_for_exit(child.pid), 0);
}
#endif

}  // namespace
}  // namespace zepra::uploader::core
