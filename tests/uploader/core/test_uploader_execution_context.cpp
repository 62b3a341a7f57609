/*
 * Tests how the uploader's context starts up, what a failed start leaves in the error log, and how
 * the root folder and the log file path are computed. The context is static and shared by the
 * whole process, so a start-up in one test replaces the state left by an earlier one. Tests that
 * start it point LOCALAPPDATA at a temporary folder first, because the root folder and its logs
 * are derived from that variable. A start-up runs apart from its caller and hands its result over
 * through a shared future.
 */
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/core/constants.hpp"
#include "common/util/error.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "uploader/core/uploader_execution_context.hpp"
#include "uploader/data/uploader_cli_args.hpp"

namespace zepra::uploader::core {
namespace {

namespace fs = std::filesystem;
using common::ZEPRAEnv;

// The environment is fixed to QA, which differs from the LIVE that a reset context reports, so the
// tests can tell a filled context from an empty one.
UploaderCLIArgs cli_args(const fs::path& source, std::string game = "G1") {
  UploaderCLIArgs::Fields fields;
  fields.env = ZEPRAEnv::QA;
  fields.game_id = std::move(game);
  fields.source = source;
  fields.description = "d";
  fields.user_id = "u";
  fields.password = common::MaskedStr("context-secret");
  return UploaderCLIArgs(fields);
}

// The hook holds the first start-up while a second thread calls initialize with an int as
// arguments. Had that call begun its own start-up, it would give INVALID_ARGS_TYPE and raise the
// counter to 2; sharing gives OK twice and a count of 1.
TEST(UploaderExecutionContextThreadedTest, ConcurrentCallersShareOneStartUp) {
  test::TempDir dir;
  test::ScopedEnv local_app_data("LOCALAPPDATA", dir.path().string());
  std::promise<void> release;
  // A shared future stays ready once the promise is set, so the later start-up in this test passes
  // through the hook without waiting.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> startups{0};
  UploaderExecutionContext::set_startup_hook_for_testing([&] {
    ++startups;
    released.wait();
  });

  const auto first = UploaderExecutionContext::initialize(UploaderAppType::CLI_BOOTSTRAPPER,
                                                          cli_args(dir.path(), "G1"));
  std::shared_future<UploaderResult> second;
  std::thread other([&] {
    // Ignored: a start-up is running.
    second = UploaderExecutionContext::initialize(UploaderAppType::CLI_CORE, std::any(42));
  });
  // Joining before the release makes sure the second call happened while the first start-up was
  // still held. It also shows that initialize returns without waiting for the result, or this join
  // would never end.
  other.join();
  ASSERT_TRUE(UploaderExecutionContext::initialize_future().has_value());
  release.set_value();

  EXPECT_EQ(first.get(), UploaderResult::OK);
  EXPECT_EQ(second.get(), UploaderResult::OK);
  EXPECT_EQ(startups.load(), 1);
  EXPECT_EQ(UploaderExecutionContext::game_id(), "G1");
  EXPECT_EQ(UploaderExecutionContext::env(), ZEPRAEnv::QA);
  EXPECT_EQ(UploaderExecutionContext::caller_id(),
            "ZEPRAUploader-v" + UploaderExecutionContext::version());

  // A finished start-up is replaced by a new one, which resets the context.
  const auto third =
      UploaderExecutionContext::initialize(UploaderAppType::CLI_BOOTSTRAPPER, std::any(42));
  EXPECT_EQ(third.get(), UploaderResult::INVALID_ARGS_TYPE);
  // The hook ran for the refused arguments too, so it comes before the check of their type.
  EXPECT_EQ(startups.load(), 2);
  EXPECT_FALSE(UploaderExecutionContext::game_id().has_value());
  EXPECT_EQ(UploaderExecutionContext::env(), ZEPRAEnv::LIVE);
  // The hook refers to local variables of this test and must be gone before they are.
  UploaderExecutionContext::set_startup_hook_for_testing(nullptr);
}

// The int is refused before a game is known, so there is no game folder to log to and the lines go
// to the _error folder instead.
TEST(UploaderExecutionContextTest, FailureBeforeTheLoggerGoesToTheStartUpErrorLog) {
  test::TempDir dir;
  test::ScopedEnv local_app_data("LOCALAPPDATA", dir.path().string());
  const auto result =
      UploaderExecutionContext::initialize(UploaderAppType::CLI_BOOTSTRAPPER, std::any(42)).get();
  EXPECT_EQ(result, UploaderResult::INVALID_ARGS_TYPE);
  // The environment was never taken from arguments: the root is LIVE's.
  const fs::path error_log = dir / "ZEPRAUploaderCLI" / "log" / "_error" / LOG_FILE_NAME_FORMAT();
  ASSERT_TRUE(fs::is_regular_file(error_log));
  const std::string text = test::read_file(error_log);
  // Gives the position of a text in the log. A missing text gives npos, the largest value, so it
  // fails as the left side of the comparisons below.
  const auto at = [&](const std::string& part) { return text.find(part); };
  EXPECT_LT(at("[INFO] Running ZEPRAUploaderCLI at "), at("[INFO] App version: v"));
  EXPECT_LT(at("[INFO] App version: v"), at("[WARNING] Failed to initialize ZEPRAUploader."));
  EXPECT_LT(at("[WARNING] Failed to initialize ZEPRAUploader."),
            at("[INFO] " + std::string(SPLITTER_LINE)));
  EXPECT_EQ(at("Arguments:"), std::string::npos);
}

// The folder name is made of the application type and an environment suffix: CLI_CORE with DEV2
// gives ZEPRAUploaderCLICoreDEV2. LIVE adds no suffix and SANDBOX adds KOVA9. An empty
// LOCALAPPDATA counts as a missing one, and both fall back to the script directory with no folder
// name added.
TEST(UploaderExecutionContextTest, RootDirectoryFollowsLocalAppDataTypeAndEnvironment) {
  struct Case {
    std::optional<std::string> local_app_data;
    UploaderAppType type;
    ZEPRAEnv env;
    fs::path expected;
  };
  const fs::path here = common::SCRIPT_DIRECTORY();
  const Case cases[] = {
      {"/data/local", UploaderAppType::CLI_BOOTSTRAPPER, ZEPRAEnv::SANDBOX,
       "/data/local/ZEPRAUploaderCLIKOVA9"},
      {"/data/local", UploaderAppType::CLI_BOOTSTRAPPER, ZEPRAEnv::LIVE,
       "/data/local/ZEPRAUploaderCLI"},
      {"/data/local", UploaderAppType::CLI_CORE, ZEPRAEnv::DEV2,
       "/data/local/ZEPRAUploaderCLICoreDEV2"},
      {"/data/local", UploaderAppType::GUI, ZEPRAEnv::QA, "/data/local/ZEPRAUploaderQA"},
      {"", UploaderAppType::CLI_BOOTSTRAPPER, ZEPRAEnv::SANDBOX, here},
      {std::nullopt, UploaderAppType::CLI_BOOTSTRAPPER, ZEPRAEnv::QA, here},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.string());
    test::ScopedEnv env("LOCALAPPDATA", c.local_app_data);
    EXPECT_EQ(UploaderExecutionContext::compute_root_dir(c.type, c.env), c.expected);
  }
}

// The game id becomes exactly one folder under the log directory, so a name that could lead
// elsewhere is refused. Both kinds of slash and the drive form "C:x" are refused on every
// platform, while blanks and hyphens inside a name are kept.
TEST(UploaderExecutionContextTest, LogFileNeedsAPlainFolderNameForTheGame) {
  const fs::path dir = "/logs";
  EXPECT_EQ(UploaderExecutionContext::_generate_log_file_path(dir, "G-1 x"),
            dir / "G-1 x" / LOG_FILE_NAME_FORMAT());
  // The last name is built with its length, 3, because a plain literal would end at the zero byte
  // and leave "a", which is a valid name.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "..\\x", "C:x",
                                                         "/abs", std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(UploaderExecutionContext::_generate_log_file_path(dir, bad), common::ValueError);
  }
}

}  // namespace
}  // namespace zepra::uploader::core
