#include <gtest/gtest.h>

#include "common/core/constants.hpp"
#include "platform/process_info.hpp"
#include "uploader/core/constants.hpp"

namespace zepra::common {
namespace {

TEST(SplitterLineTest, ReplacedProcessWideAndEmptyAtLengthZero) {
  EXPECT_EQ(SPLITTER_LINE(), std::string(100, '='));
  set_splitter_line_length("-", 3);
  EXPECT_EQ(SPLITTER_LINE(), "---");
  set_splitter_line_length("─", 2);
  EXPECT_EQ(SPLITTER_LINE(), "──");
  set_splitter_line_length("#", 0);
  EXPECT_EQ(SPLITTER_LINE(), "");
  // The uploader's own line is a different constant.
  EXPECT_EQ(uploader::SPLITTER_LINE, std::string(45, '='));
}

TEST(ProcessArgsTest, FixedByTheFirstRecordAndWithoutTheProgramWord) {
  const char* first[] = {"/opt/zepra/ZEPRAUploaderCLI", "-g", "게임", ""};
  init_process_args(4, first);
  const char* second[] = {"other", "-x"};
  init_process_args(2, second);
#if defined(_WIN32)
  // Windows takes them from the process's wide command line, not from argv.
  std::vector<std::string> expected = platform::main_arguments(4, first);
  expected.erase(expected.begin());
#else
  const std::vector<std::string> expected{"-g", "게임", ""};
#endif
  EXPECT_EQ(CURRENT_PROCESS_ARGS(), expected);
  std::vector<std::string> commands{platform::executable_path().string()};
  commands.insert(commands.end(), expected.begin(), expected.end());
  EXPECT_EQ(CURRENT_PROCESS_EXECUTE_COMMANDS(), commands);
}

TEST(ArchitectureTest, TextIsTheName) {
  EXPECT_EQ(to_string(Architecture::X86), "X86");
  EXPECT_EQ(to_string(Architecture::X64), "X64");
  EXPECT_EQ(architecture_from_string("X64"), Architecture::X64);
  EXPECT_EQ(architecture_from_string("x64"), std::nullopt);
}

}  // namespace
}  // namespace zepra::common
