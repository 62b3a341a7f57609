// run_process, the environment and the executable path, checked against the
// platform tests' child program on every system.
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/console.hpp"
#include "platform/process.hpp"
#include "platform/process_info.hpp"
#include "support/platform_child.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zepra::platform {
namespace {

namespace fs = std::filesystem;
using test::path_utf8;
using test::utf8_path;

// Puts the child program's path in front as argument zero and turns capture on, so a test passes
// just the mode and its arguments. The options come in by value, so a test can use one set for
// several runs.
ProcessResult run_child(std::vector<std::string> args, ProcessOptions options = {}) {
  args.insert(args.begin(), path_utf8(test::platform_test_child()));
  options.capture_output = true;
  return run_process(args, options);
}

TEST(ChildProcessTest, ArgumentsArriveExactlyAsSent) {
  // On Windows every one of these goes through one command line and the C
  // runtime's splitting rules; on POSIX through the argument array.
  const std::vector<std::string> sent = {
      "plain",
      "",
      "with space",
      "  leading and trailing  ",
      "tab\there",
      "line\nbreak",
      "\"",
      "say \"hi\"",
      "\"\"",
      "C:\\dir\\",
      "C:\\my dir\\",
      "\\\\server\\share\\",
      "a\\\\\"b",
      "back\\slash\\\\",
      "ends with quote\"",
      "*.txt",
      "$HOME %PATH%",
      "-pw=p w",
      "게임 빌드",
      "emoji 😀",
      "",
  };
  // Each mode name goes first and is not part of what the child reports. The child prints every
  // argument as a line of hex, so the newline inside "line\nbreak" cannot be taken for the end of
  // an argument.
  for (const char* mode : {"argv", "main-args"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> args = {mode};
    args.insert(args.end(), sent.begin(), sent.end());
    const ProcessResult result = run_child(args);
    ASSERT_EQ(result.exit_code, 0) << result.standard_error;
    const std::vector<std::string> received = test::decode_hex_lines(result.standard_output);
    // Must stop the test on a mismatch: the loop indexes received by the positions of sent and
    // would run past the end of a shorter list.
    ASSERT_EQ(received.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
      EXPECT_EQ(received[i], sent[i]) << "argument " << i;
  }
}

TEST(ChildProcessTest, ExitCodesPassThrough) {
  // The values stay within 0 to 255 because a POSIX wait status carries just the low eight bits of
  // an exit code.
  for (const int code : {0, 1, 7, 42, 255}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(run_child({"exit", std::to_string(code)}).exit_code, code);
  }
}

TEST(ChildProcessTest, CapturesBothStreamsAndFeedsInput) {
  // The explicit length carries the zero byte through; without it the string would end after
  // "fed". The text is 3 + 1 + 5 + 2 + 1 = 12 bytes, so 13 takes in the literal's closing zero
  // too. The \r\n and \xFF would show a newline translation or a text conversion on the way.
  const std::string binary("fed\0bytes\r\n\xFF", 13);
  const ProcessResult fed = run_child({"cat"}, {.input = binary});
  EXPECT_EQ(fed.exit_code, 0);
  EXPECT_EQ(fed.standard_output, binary);

  const ProcessResult err = run_child({"stderr", "to the error stream 한"});
  EXPECT_EQ(err.standard_output, "");
  EXPECT_EQ(err.standard_error, "to the error stream 한");

  // An output larger than a pipe holds must not block the child while input is fed.
  const std::string big(1 << 20, 'x');
  // 1 << 20 is 1048576 bytes. A parent that wrote all of it before reading could wait on a child
  // that is itself stuck writing to a full output pipe, so both directions have to move together.
  EXPECT_EQ(run_child({"cat"}, {.input = big}).standard_output, big);
  // A child that ends without reading its input does not take this process down.
  EXPECT_EQ(run_child({"exit", "4"}, {.input = big}).exit_code, 4);
}

TEST(ChildProcessTest, OutputToErrorSendsTheChildsOutputToOurStandardError) {
  // The child program starts itself once more with output_to_error: what the
  // grandchild prints reaches the child's standard error, the child's own
  // output stays on its standard output.
  const ProcessResult result = run_child({"to-error", "argv", "to the error stream"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.standard_output, "parent's own output");
  // The grandchild runs in argv mode, so its text arrives as one hex line, while the child's own
  // output above is plain.
  EXPECT_EQ(test::decode_hex_lines(result.standard_error),
            std::vector<std::string>{"to the error stream"});
}

TEST(ChildProcessTest, EnvironmentChangesReachTheChildOnly) {
  const test::ScopedEnv inherited("ZEPRA_TEST_INHERITED", "from the parent 부모");
  const test::ScopedEnv removed("ZEPRA_TEST_REMOVED", "present");
  // A value sets or replaces a variable for the child, and std::nullopt removes it, which differs
  // from setting it to an empty string. The child prints "<unset>" for a variable it does not
  // find.
  const ProcessOptions options{.environment = {{"ZEPRA_TEST_SET", "값 with space"},
                                               {"ZEPRA_TEST_REMOVED", std::nullopt},
                                               {"LOCALAPPDATA", "C:\\사용자\\AppData\\Local"}}};
  EXPECT_EQ(run_child({"env", "ZEPRA_TEST_SET"}, options).standard_output, "값 with space");
  EXPECT_EQ(run_child({"env", "ZEPRA_TEST_REMOVED"}, options).standard_output, "<unset>");
  EXPECT_EQ(run_child({"env", "ZEPRA_TEST_INHERITED"}, options).standard_output,
            "from the parent 부모");
  EXPECT_EQ(run_child({"env", "LOCALAPPDATA"}, options).standard_output,
            "C:\\사용자\\AppData\\Local");
  // This process keeps its own values.
  EXPECT_EQ(get_env("ZEPRA_TEST_REMOVED"), "present");
  // This name was given in the options alone, so finding it here would mean that run_process had
  // changed its own environment to start the child.
  EXPECT_EQ(get_env("ZEPRA_TEST_SET"), std::nullopt);
}

TEST(ChildProcessTest, WorkingDirectoryAndExecutablePathWithKoreanNames) {
  test::TempDir dir;
  const fs::path folder = dir.path() / utf8_path("설치 폴더");
  fs::create_directories(folder);
  // The program is copied so that its own path, not just the working directory, holds Korean
  // letters and a space. Keeping the file name keeps the extension that Windows needs.
  const fs::path copy = folder / test::platform_test_child().filename();
  fs::copy_file(test::platform_test_child(), copy);
  fs::permissions(copy, fs::perms::owner_all);

  // Calls run_process directly, as run_child would start the original program instead of the copy.
  const ProcessResult cwd =
      run_process({path_utf8(copy), "cwd"}, {.working_directory = folder, .capture_output = true});
  ASSERT_EQ(cwd.exit_code, 0) << cwd.standard_error;
  // Compares the directories themselves, not their spelling: the temporary directory may be
  // reached through a link, and the child may then report another path to the same place.
  EXPECT_TRUE(fs::equivalent(utf8_path(cwd.standard_output), folder)) << cwd.standard_output;

  const ProcessResult exe = run_process({path_utf8(copy), "exe"}, {.capture_output = true});
  ASSERT_EQ(exe.exit_code, 0) << exe.standard_error;
  EXPECT_TRUE(utf8_path(exe.standard_output).is_absolute()) << exe.standard_output;
  EXPECT_TRUE(fs::equivalent(utf8_path(exe.standard_output), copy)) << exe.standard_output;
}

TEST(ChildProcessTest, BareNamesAreLookedUpOnPath) {
  test::TempDir dir;
  // The copy keeps the child's extension, but the call below leaves it out, so on Windows the
  // lookup has to add it.
  const fs::path copy =
      dir.path() / ("zepra-path-child" + test::platform_test_child().extension().string());
  fs::copy_file(test::platform_test_child(), copy);
  fs::permissions(copy, fs::perms::owner_all);
#if defined(_WIN32)
  const char separator = ';';
#else
  const char separator = ':';
#endif
  // The new directory goes in front and the old entries stay behind it. PATH is changed in this
  // process, not through the options, so the lookup has to see the caller's current environment.
  const test::ScopedEnv path("PATH",
                             path_utf8(dir.path()) + separator + get_env("PATH").value_or(""));
  // The unusual code 9 shows that the copy was found and ran.
  EXPECT_EQ(run_process({"zepra-path-child", "exit", "9"}).exit_code, 9);
}

TEST(ChildProcessTest, MissingProgramFails) {
  test::TempDir dir;
  // A program that cannot be started is an exception, not an exit code, so callers can tell it
  // from a child that ran and failed. An empty argument list names no program and gives another
  // exception type.
  EXPECT_THROW(run_process({path_utf8(dir / "missing-program")}), std::system_error);
  EXPECT_THROW(run_process({}), std::invalid_argument);
}

TEST(ChildProcessTest, ColoursAreOffWhenOutputIsAPipe) {
  // run_child captures the output, so the child's standard output is not a terminal.
  EXPECT_EQ(run_child({"colours"}).standard_output, "no");
}

TEST(ProcessInfoTest, EnvironmentValuesAreUtf8) {
  {
    const test::ScopedEnv set("ZEPRA_TEST_VALUE", "로컬 앱 데이터 😀");
    EXPECT_EQ(get_env("ZEPRA_TEST_VALUE"), "로컬 앱 데이터 😀");
  }
  // The guard in the block above has ended and put the variable back to its earlier state, which
  // was unset.
  EXPECT_EQ(get_env("ZEPRA_TEST_VALUE"), std::nullopt);
  const test::ScopedEnv local("LOCALAPPDATA", "C:\\사용자\\AppData\\Local");
  EXPECT_EQ(get_env("LOCALAPPDATA"), "C:\\사용자\\AppData\\Local");
}

TEST(ProcessInfoTest, UnsetVariablesAreGoneForReadsAndChildren) {
  const test::ScopedEnv set("ZEPRA_TEST_UNSET", "재시작");
  unset_env("ZEPRA_TEST_UNSET");
  EXPECT_EQ(get_env("ZEPRA_TEST_UNSET"), std::nullopt);
  EXPECT_EQ(std::getenv("ZEPRA_TEST_UNSET"), nullptr) << "the C runtime's copy too";
  // The child gets no changes through options here, so it sees what this process would hand down
  // after unset_env.
  EXPECT_EQ(run_child({"env", "ZEPRA_TEST_UNSET"}).standard_output, "<unset>");
  unset_env("ZEPRA_TEST_UNSET");  // not set: nothing happens
  EXPECT_EQ(get_env("ZEPRA_TEST_UNSET"), std::nullopt);
}

TEST(ProcessInfoTest, UserStateDirectoryFollowsTheEnvironment) {
#if defined(_WIN32)
  {
    const test::ScopedEnv local("LOCALAPPDATA", "C:\\사용자\\AppData\\Local");
    EXPECT_EQ(user_state_directory(), utf8_path("C:\\사용자\\AppData\\Local"));
  }
  // An empty value counts as no directory and gives std::nullopt, not an empty path.
  const test::ScopedEnv none("LOCALAPPDATA", "");
  EXPECT_EQ(user_state_directory(), std::nullopt);
#else
  // HOME is the fallback: when XDG_STATE_HOME cannot be used, the result is HOME with .local/state
  // added. An absolute XDG_STATE_HOME is taken as it is.
  const test::ScopedEnv home("HOME", "/home/dev");
  {
    const test::ScopedEnv state("XDG_STATE_HOME", "/var/state/dev");
    EXPECT_EQ(user_state_directory(), fs::path("/var/state/dev"));
  }
  {
    // A relative path counts as none, as the XDG base directory rules say.
    const test::ScopedEnv state("XDG_STATE_HOME", "relative/state");
    EXPECT_EQ(user_state_directory(), fs::path("/home/dev/.local/state"));
  }
  // Empty is treated like unset, so the fallback under HOME applies again.
  const test::ScopedEnv state("XDG_STATE_HOME", "");
  EXPECT_EQ(user_state_directory(), fs::path("/home/dev/.local/state"));
#endif
}

TEST(ProcessInfoTest, ExecutablePathNamesThisProgram) {
  const fs::path self = executable_path();
  EXPECT_TRUE(self.is_absolute());
  EXPECT_TRUE(fs::is_regular_file(self));
  // stem() drops the .exe of Windows. The name is that of the test binary, so renaming the binary
  // means changing this line.
  EXPECT_EQ(self.stem(), "test_platform");
}

}  // namespace
}  // namespace zepra::platform
