#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/executable_image.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/signing.hpp"
#include "support/temp_dir.hpp"
#include "support/windows_skip.hpp"
#include "uploader/core/constants.hpp"
#include "uploader/util/updater/package_extractor.hpp"
#include "uploader/util/updater/updater_runner.hpp"
#include "uploader/util/updater/updater_signature.hpp"

namespace zepra::uploader::updater {
namespace {

namespace fs = std::filesystem;
using common::ZEPRAEnv;
using Runs = std::vector<std::vector<std::string>>;

TEST(UpdaterCommandLineTest, PositionalItemsThenOptionsInTheirFixedOrder) {
  struct Case {
    const char* name;
    UpdaterRunOptions options;
    std::vector<std::string> tail;
  };
  // Fields a case doesn't name keep their defaults, which is why the defaults case still ends in
  // -cl: the CLI mode is on unless switched off. An empty language code counts as none and adds no
  // -lc.
  const Case cases[] = {
      {"defaults", {}, {"-cl"}},
      {"no cli mode", {.updater_cli_mode = false}, {}},
      {"empty language code", {.language_code = ""}, {"-cl"}},
      {"everything",
       {.uploader_version = 12,
        .updater_config_path = fs::path("/u/c.json"),
        .updater_theme_type = 2,
        .skip_update_updater = true,
        .language_code = "en"},
       {"-v", "12", "-c", "/u/c.json", "-t", "2", "-ss", "-cl", "-lc", "en"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> expected = {"/u/ZEPRAUpdater.exe", "SANDBOX", "65104", "/u/Core"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(build_updater_command_line("/u/ZEPRAUpdater.exe", ZEPRAEnv::SANDBOX, "65104",
                                         "/u/Core", c.options),
              expected);
  }
  // Quoting each item keeps an argument with a blank recognisable as one argument in the log.
  EXPECT_EQ(format_command_list({"a b", "-cl"}), "['a b', '-cl']");
}

// The signed stand-in package unpacked into a scratch directory, with the
// stand-in updater's runs recorded.
class UpdaterRunnerTest : public ::testing::Test {
 protected:
  UpdaterRunnerTest()
      : record_env_("ZEPRA_STAND_IN_UPDATER_RECORD", (dir_ / "runs.jsonl").string()),
        mode_env_("ZEPRA_STAND_IN_UPDATER_MODE", std::nullopt) {
    extract_zip_package(ZEPRA_UPDATER_PACKAGE, dir_.path());
    options_.signing_public_key = test::read_file(ZEPRA_UPDATER_PUBLIC_KEY);
  }

  fs::path updater() const { return dir_ / "ZEPRAUpdater" / "ZEPRAUpdater.exe"; }
  // Where an update puts the engine; the tests take the program file in here as proof that an
  // update really happened.
  fs::path engine_dir() const { return dir_ / "ZEPRAUploaderCLICore"; }

  UpdaterResult run(const UpdaterRunOptions& options) {
    return run_updater(updater(), ZEPRAEnv::QA, UPLOADER_CLI_SERVICE_CODE, engine_dir(), options);
  }
  UpdaterResult run() { return run(options_); }

  // One entry per started process, in start order, each parsed from a line holding a JSON array of
  // its arguments. If nothing has started there is no file, the first getline fails and the list
  // is empty, so an empty result means no start.
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(dir_ / "runs.jsonl");
    for (std::string line; std::getline(in, line);) {
      out.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
    }
    return out;
  }

  // The whole command line, program path included. The service code is spelled out as 65104 while
  // run() passes UPLOADER_CLI_SERVICE_CODE, so a change to the constant shows up here. -ss has to
  // precede -cl, as in the fixed option order.
  std::vector<std::string> expected_line(bool skip_self) const {
    std::vector<std::string> line = {updater().string(), "QA", "65104", engine_dir().string()};
    if (skip_self) line.push_back("-ss");
    line.push_back("-cl");
    return line;
  }

  // Must stay the first member: record_env_ is initialised from its path, and members are built in
  // declaration order. Being destroyed last, the folder also outlives both environment settings.
  test::TempDir dir_;
  test::ScopedEnv record_env_;
  test::ScopedEnv mode_env_;
  UpdaterRunOptions options_;
};

TEST_F(UpdaterRunnerTest, InstallsThenReportsCurrent) {
  test::LogCapture log(UPLOADER_LOGGER_NAME);
  EXPECT_EQ(run(), UpdaterResult::UPLOADER_UPDATED);
  EXPECT_TRUE(fs::is_regular_file(engine_dir() / "ZEPRAUploaderCLICore.exe"));
  EXPECT_EQ(run(), UpdaterResult::UPLOADER_UP_TO_DATE);
  // The second start gets the same arguments as the first: an engine already installed doesn't
  // change the command line.
  EXPECT_EQ(runs(), (Runs{expected_line(false), expected_line(false)}));
  EXPECT_EQ(log.leveled_lines(common::log::LEVEL_INFO),
            (std::vector<std::string>{
                "INFO Run ZEPRA Updater: " + format_command_list(expected_line(false)),
                "INFO ZEPRA Uploader has been updated successfully.",
                "INFO Run ZEPRA Updater: " + format_command_list(expected_line(false)),
                "INFO ZEPRA Uploader is already up-to-date."}));
}

TEST_F(UpdaterRunnerTest, RestartsWithSkipSelfUpdateAfterThree) {
  test::ScopedEnv mode("ZEPRA_STAND_IN_UPDATER_MODE", "self-update");
  test::LogCapture log(UPLOADER_LOGGER_NAME);
  EXPECT_EQ(run(), UpdaterResult::UPLOADER_UPDATED);
  // One call made two starts: exit code 3 from the first leads to a restart, and only that restart
  // carries -ss.
  EXPECT_EQ(runs(), (Runs{expected_line(false), expected_line(true)}));
  EXPECT_TRUE(log.contains_line("INFO ZEPRA Updater has updated itself. Restart ZEPRA Updater."));

  // 3 and then 2: the outcome is the second run's.
  EXPECT_EQ(run(), UpdaterResult::UPLOADER_UP_TO_DATE);
}

// An exit code without a meaning of its own, here 1, is logged as a warning with its number.
// Updaters that could not be started at all are logged as errors instead, as the next test shows.
TEST_F(UpdaterRunnerTest, OtherExitCodesFail) {
  test::ScopedEnv mode("ZEPRA_STAND_IN_UPDATER_MODE", "fail");
  test::LogCapture log(UPLOADER_LOGGER_NAME);
  EXPECT_EQ(run(), UpdaterResult::FAILED);
  EXPECT_TRUE(
      log.contains_line("WARNING Failed to update ZEPRA Uploader (Updater returned code 1)"));
}

TEST_F(UpdaterRunnerTest, EveryStartIsVerifiedAndNothingUnverifiedRuns) {
  const test::Ed25519TestKey other_key;
  const fs::path sig = dir_ / "ZEPRAUpdater" / "ZEPRAUpdater.exe.sig";
  const std::string good_sig = test::read_file(sig);
  struct Case {
    const char* name;
    std::function<void()> spoil;
    const char* error;
    // Processes recorded for the case: 0 when the first start is refused, 1 when a valid first run
    // replaces the executable and the restart is refused.
    std::size_t started;
  };
  const Case cases[] = {
      {"missing signature", [&] { fs::remove(sig); }, "FileNotFoundError: signature not found", 0},
      {"malformed signature", [&] { dir_.write("ZEPRAUpdater/ZEPRAUpdater.exe.sig", "short"); },
       "SignatureError: ZEPRAUpdater.exe: malformed signature", 0},
      {"wrong key", [&] { options_.signing_public_key = other_key.public_pem(); },
       "SignatureError: ZEPRAUpdater.exe: signature does not match", 0},
      {"changed executable",
       [&] { std::ofstream(updater(), std::ios::app | std::ios::binary) << 'x'; },
       "SignatureError: ZEPRAUpdater.exe: signature does not match", 0},
      {"missing executable", [&] { fs::remove(updater()); }, "Failed to run ZEPRA Updater: ", 0},
      {"tampered self-update: the restart is refused",
       [&] { test::set_env("ZEPRA_STAND_IN_UPDATER_MODE", "self-update-tampered"); },
       "SignatureError: ZEPRAUpdater.exe: signature does not match", 1},
  };
  // Saved before the loop, because the cases damage the shared files, key and mode, and each round
  // rebuilds its starting state from these copies.
  const std::string pristine = test::read_file(updater());
  const std::string key = *options_.signing_public_key;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::set_env("ZEPRA_STAND_IN_UPDATER_MODE", std::nullopt);
    fs::remove(dir_ / "runs.jsonl");
    dir_.write("ZEPRAUpdater/ZEPRAUpdater.exe.sig", good_sig);
    dir_.write("ZEPRAUpdater/ZEPRAUpdater.exe", pristine);
    // After the case that deletes the executable, the write above creates a new file, which may
    // lack the execute permission the next case needs for its one valid start.
    fs::permissions(updater(), fs::perms::owner_all);
    options_.signing_public_key = key;
    c.spoil();

    test::LogCapture log(UPLOADER_LOGGER_NAME);
    EXPECT_EQ(run(), UpdaterResult::FAILED);
    EXPECT_EQ(runs().size(), c.started);
    // Most cases give the cause that follows the common prefix. The missing executable gives the
    // prefix itself and matches the second form, leaving the system's own wording open.
    EXPECT_TRUE(log.contains_line(std::string("ERROR Failed to run ZEPRA Updater: ") + c.error) ||
                log.contains_line(std::string("ERROR ") + c.error))
        << testing::PrintToString(log.leveled_lines(common::log::LEVEL_INFO));
  }
  EXPECT_FALSE(fs::exists(engine_dir() / "ZEPRAUploaderCLICore.exe"));
}

// Bytes checked earlier in the process (the presence check, the install) start
// without a second pass: as they were checked, even when the file changed
// since, only once, and only for the key they were checked under.
TEST_F(UpdaterRunnerTest, ImageCheckedEarlierStartsAsCheckedOnce) {
  ZEPRA_SKIP_ON_WINDOWS(
      "a held file cannot change on Windows (WindowsExecutableImageTest), so bytes checked "
      "earlier are always the file's");
  const std::string key = *options_.signing_public_key;
  const std::string pristine = test::read_file(updater());
  const auto checked = [&] {
    auto image = platform::ExecutableImage::open(updater());
    verify_updater_image(image, dir_ / "ZEPRAUpdater" / "ZEPRAUpdater.exe.sig", key);
    return image;
  };
  const auto spoil = [&] { std::ofstream(updater(), std::ios::app | std::ios::binary) << 'x'; };

  keep_verified_image(updater(), checked(), test::Ed25519TestKey().public_pem());
  // Changed only after the image was opened and verified, so file and held bytes differ and the
  // result tells which of them was used.
  spoil();
  EXPECT_EQ(run(), UpdaterResult::FAILED);  // kept under another key: the file is checked
  EXPECT_TRUE(runs().empty());

  // checked() verifies against the original signature and would throw on the byte appended above,
  // so the file is restored first.
  dir_.write("ZEPRAUpdater/ZEPRAUpdater.exe", pristine);
  keep_verified_image(updater(), checked(), key);
  spoil();
  EXPECT_EQ(run(), UpdaterResult::UPLOADER_UPDATED);  // the checked bytes ran
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_EQ(run(), UpdaterResult::FAILED);  // used once: the changed file is refused
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(UpdaterRunnerTest, SkipUpdateUploaderStartsNothing) {
  // With the updater gone, an attempt to verify or start it would end in FAILED, so the up-to-date
  // result shows that the flag is honoured before either.
  fs::remove_all(dir_ / "ZEPRAUpdater");
  test::LogCapture log(UPLOADER_LOGGER_NAME);
  UpdaterRunOptions options = options_;
  options.skip_update_uploader = true;
  EXPECT_EQ(run(options), UpdaterResult::UPLOADER_UP_TO_DATE);
  EXPECT_EQ(log.leveled_lines(common::log::LEVEL_INFO),
            std::vector<std::string>{"INFO Updating the ZEPRA Uploader is skipped (set in flag)."});
  EXPECT_TRUE(runs().empty());
}

}  // namespace
}  // namespace zepra::uploader::updater
