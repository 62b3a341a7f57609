/*
 * Starts real POSIX tools to check what run_process hands to a child and brings back, and compares
 * Windows command-line quoting with fixed strings. The quoting functions only build text, so their
 * test runs on every system.
 */
#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace zepra::platform {
namespace {

#if !defined(_WIN32)
// With the POSIX tools; test_child_process.cpp holds the tests of both systems.
TEST(ProcessTest, RunsWithoutShellAndCapturesOutput) {
  // A shell would expand "$HOME" and split on blanks; a direct start does not.
  const auto result = run_process({"printf", "%s|", "a b", "$HOME", ""}, {.capture_output = true});
  EXPECT_EQ(result.exit_code, 0);
  // printf repeats its format for each argument left, so three arguments give three bars, the last
  // one for the empty argument.
  EXPECT_EQ(result.standard_output, "a b|$HOME||");
}

TEST(ProcessTest, PassesExitCodeEnvironmentDirectoryAndInput) {
  test::TempDir dir;
  const auto result = run_process({"sh", "-c", "pwd; echo \"$ZEPRA_X\"; cat; exit 7"},
                                  {.working_directory = dir.path(),
                                   .environment = {{"ZEPRA_X", "set"}},
                                   .capture_output = true,
                                   .input = "fed"});
  EXPECT_EQ(result.exit_code, 7);
  // canonical resolves symlinks in the temporary path, as pwd may. The input has no newline, so
  // "fed" ends the output.
  EXPECT_EQ(result.standard_output, std::filesystem::canonical(dir.path()).string() + "\nset\nfed");
}

TEST(ProcessTest, SignalGives128PlusSignalAndMissingProgramFails) {
  // $$ is the shell's own process id, so it kills itself and the result is 137.
  EXPECT_EQ(run_process({"sh", "-c", "kill -9 $$"}).exit_code, 128 + 9);
  EXPECT_THROW(run_process({"/nonexistent/program"}), std::system_error);
}
#endif

TEST(WindowsCommandLineTest, QuotesByTheRuntimeSplittingRules) {
  struct Case {
    std::string argument;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"with space", "\"with space\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"게임 빌드", "\"게임 빌드\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(quote_windows_argument(c.argument), c.quoted);
  }
  EXPECT_EQ(build_windows_command_line({"C:\\x y\\u.exe", "-pw", "p w"}),
            "\"C:\\x y\\u.exe\" -pw \"p w\"");
}

}  // namespace
}  // namespace zepra::platform
