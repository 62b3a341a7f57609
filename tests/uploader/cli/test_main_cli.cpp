#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "uploader/util/parse/run_settings_file.hpp"
#include "uploader/util/parse/uploader_cli_args_parser.hpp"

namespace zepra::uploader::cli {
namespace {

namespace fs = std::filesystem;

// Absolute with its drive on Windows, so that a child in another folder finds it.
const fs::path CLI_EXE = fs::absolute(ZEPRA_CLI_EXE);

platform::ProcessResult run_cli(const fs::path& exe, const std::vector<std::string>& args,
                                const std::optional<fs::path>& working_directory = {}) {
  std::vector<std::string> argv = {exe.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result =
      platform::run_process(argv, {.working_directory = working_directory, .capture_output = true});
  // The console's line breaks are "\r\n" on Windows.
  result.standard_output = test::unix_line_breaks(result.standard_output);
  result.standard_error = test::unix_line_breaks(result.standard_error);
  return result;
}

// A record the parser accepted goes on to the command's stages, which end
// with their own codes here (no download origin is reachable), never with the
// parser's 1 or 2.
::testing::AssertionResult past_the_parser(const platform::ProcessResult& result) {
  if (result.exit_code != 1 && result.exit_code != 2 && result.standard_error.empty()) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "exit code " << result.exit_code << ": " << result.standard_error;
}

// The command copied into `dir`, so that the stages' files (logs, lock) stay there.
fs::path copy_of_cli(const fs::path& dir) {
  const fs::path exe = dir / CLI_EXE.filename();
  fs::copy_file(CLI_EXE, exe);
  return exe;
}

TEST(MainCliTest, HelpListsTheVisibleOptions) {
  const auto result = run_cli(CLI_EXE, {"--help"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.standard_error, "");
  const std::string& help = result.standard_output;
  // The program's own file name, as Windows users call it ("ZEPRAUploaderCLI.exe").
  EXPECT_TRUE(help.starts_with("usage: " + CLI_EXE.filename().string() + " [-h]")) << help;
  // Names and help texts, each help text on the lines under its names.
  const std::vector<std::pair<std::string, std::string>> visible = {
      {"  -c, --config CONFIG", "Path to a configuration file for ZEPRA Uploader CLI"},
      {"  -g, --game-id GAME_ID", "ZEPRA game ID to upload"},
      {"  -s, --source SOURCE", "Source directory to upload"},
      {"  -d, --description DESCRIPTION", "Description for new game build."},
      {"  -id, --user-id USER_ID", "ZEPRA user ID"},
      {"  -pw, --password PASSWORD", "ZEPRA password"},
      {"  -hp, --hide-progress", "Set this option to hide progress bar"},
      {"  -hl, --hide-logs", "Set this option to hide logs"},
      {"  -rc, --resume-count RESUME_COUNT", "Set this option to decide how many times"},
      {"  --version", "Print the version of ZEPRA Uploader CLI"},
      {"  --password-stdin", "Read the ZEPRA password from the first line of standard input"},
  };
  for (const auto& [names, text] : visible) {
    SCOPED_TRACE(names);
    const auto at = help.find("\n" + names + "\n");
    ASSERT_NE(at, std::string::npos) << help;
    EXPECT_EQ(help.find(text, at), help.find("\n", at + 1) + 9);
  }
  for (const char* hidden : {"-e", "--env", "-ac", "--app-config"}) {
    EXPECT_EQ(help.find(std::string(" ") + hidden + " "), std::string::npos) << hidden;
    EXPECT_EQ(help.find(std::string(" ") + hidden + ","), std::string::npos) << hidden;
  }
}

// The command's version and those of the programs beside it, or that they are
// missing; nothing else is needed, and nothing is started.
TEST(MainCliTest, VersionNamesTheCommandAndWhatIsInstalledBesideIt) {
  test::TempDir dir;
  const fs::path cli = dir / "ZEPRAUploaderCLI";
  fs::copy_file(CLI_EXE, cli);
  const auto missing = run_cli(cli, {"--version", "-g", "x"});
  EXPECT_EQ(missing.exit_code, 0);
  EXPECT_EQ(missing.standard_output,
            "ZEPRAUploaderCLI 0.1.0.1\nZEPRAUpdater (not installed)\n"
            "ZEPRAUploaderCLICore (not installed)\n");
  fs::create_directories(dir / "ZEPRAUploaderCLICore");
  fs::copy_file(CLI_EXE, dir / "ZEPRAUploaderCLICore" / "ZEPRAUploaderCLICore.exe");
  const auto installed = run_cli(cli, {"--version"});
  EXPECT_NE(installed.standard_output.find("ZEPRAUploaderCLICore 0.1.0.1\n"), std::string::npos)
      << installed.standard_output;
  EXPECT_FALSE(fs::exists(dir / "log")) << "no start-up for --version";
}

TEST(MainCliTest, NoOptionsListsEveryMissingItem) {
  const auto result = run_cli(CLI_EXE, {});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.standard_output, "");
  EXPECT_EQ(result.standard_error,
            "Error: Valid values must be provided via either program parameters or configuration "
            "file for the following items: `game_id`, `source`, `description`, `user_id`, "
            "`password` (see `uploader_run_config_example.yaml` and use `--help` option for more "
            "details)\n");
}

TEST(MainCliTest, ExitCodesOfAValidRunAndOfAUsageError) {
  test::TempDir dir;
  fs::create_directories(dir / "game");
  const std::vector<std::string> valid = {
      "-g", "1", "-s", (dir / "game").string(), "-d", "x", "-id", "u", "-pw", "p"};
  const fs::path exe = copy_of_cli(dir.path());
  auto result = run_cli(exe, valid);
  EXPECT_TRUE(past_the_parser(result));

  auto with_env = valid;
  with_env.insert(with_env.end(), {"-e", "kova9"});
  result = run_cli(exe, with_env);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.standard_error.find("usage: ZEPRAUploaderCLI"), std::string::npos);
  EXPECT_NE(result.standard_error.find("invalid choice: 'kova9'"), std::string::npos);
}

// Usage errors never echo the password: CI logs keep standard error.
TEST(MainCliTest, UsageErrorsDoNotEchoThePassword) {
  test::TempDir dir;
  const std::string secret = "Pq7-never-shown";
  const fs::path config =
      dir.write("run.yaml", "credential:\n  password: !!int \"" + secret + "\"\n");
  const std::vector<std::vector<std::string>> cases = {
      {"--pasword=" + secret},
      {"-hl=" + secret},
      {"-rc", secret},
      {"-c", config.string()},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    const auto result = run_cli(CLI_EXE, args);
    EXPECT_TRUE(result.exit_code == 1 || result.exit_code == 2) << result.exit_code;
    EXPECT_FALSE(result.standard_error.empty());
    EXPECT_EQ(result.standard_error.find(secret), std::string::npos) << result.standard_error;
    EXPECT_EQ(result.standard_output.find(secret), std::string::npos);
  }
}

// A copy of the command in a scratch folder, since the folder that holds the
// executable is where a relative source leads.
TEST(MainCliTest, RelativeSourceLeadsFromTheExecutablesFolder) {
  test::TempDir dir;
  const fs::path bin = dir / "bin";
  const fs::path work = dir / "work";
  fs::create_directories(bin);
  fs::create_directories(work / "build");
  const fs::path exe = bin / CLI_EXE.filename();
  fs::copy_file(CLI_EXE, exe);
  const std::vector<std::string> args = {"-g", "1",   "-s", "build", "-d",
                                         "x",  "-id", "u",  "-pw",   "p"};

  auto result = run_cli(exe, args, work);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.standard_error.find("following items: `source` (see"), std::string::npos)
      << result.standard_error;

  fs::create_directories(bin / "build");
  EXPECT_TRUE(past_the_parser(run_cli(exe, args, work)));

  fs::remove(work / "build");
  EXPECT_EQ(run_cli(exe, args, work).exit_code, 2);
}

TEST(MainCliTest, ExampleRunSettingsFileLiesBesideTheCommandAndShowsEveryKey) {
  const fs::path example = CLI_EXE.parent_path() / "uploader_run_config_example.yaml";
  ASSERT_TRUE(fs::is_regular_file(example));
  const YAML::Node file = parse::read_run_settings_file(example);
  const std::vector<std::pair<std::string, std::vector<std::string>>> sections = {
      {"build_info", {"env", "game_id", "source", "description"}},
      {"credential", {"user_id", "password"}},
      {"display_setting", {"hide_progress", "hide_logs"}},
      {"option", {"resume_count"}},
  };
  for (const auto& [name, keys] : sections) {
    const YAML::Node section = parse::get_section(file, name);
    for (const auto& key : keys) {
      EXPECT_TRUE(parse::get_entry(section, key).IsScalar()) << name << "." << key;
    }
  }

  // With its source pointed at a real folder the example makes a valid run.
  test::TempDir dir;
  const auto result = run_cli(copy_of_cli(dir.path()),
                              {"-c", example.string(), "-s", dir.path().string()}, dir.path());
  EXPECT_TRUE(past_the_parser(result));
}

}  // namespace
}  // namespace zepra::uploader::cli
