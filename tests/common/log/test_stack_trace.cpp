// What the log's stack traces show for a program installed without its debug
// information (cmake/SplitDebugInfo.cmake, as the installation splits the
// command and its download module), with its debug file apart and beside it.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "support/windows_skip.hpp"

namespace zepra::common::log {
namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

void split(const std::string& option) {
  const auto result =
      platform::run_process({ZEPRA_CMAKE_COMMAND, std::string("-DOBJCOPY=") + ZEPRA_OBJCOPY,
                             std::string("-DPROGRAM=") + ZEPRA_STACK_TRACE_CHILD, option, "-P",
                             std::string(ZEPRA_SOURCE_DIR) + "/cmake/SplitDebugInfo.cmake"},
                            {.capture_output = true});
  ASSERT_EQ(result.exit_code, 0) << result.standard_output << result.standard_error;
}

std::string stack_of(const fs::path& program) {
  const auto result = platform::run_process({program.string()}, {.capture_output = true});
  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
  return result.standard_output;
}

// Without its debug file a frame keeps its function (the symbol table stays)
// but has no file and line; the default stack filters, which look for source
// paths, keep none of them. With the file in .debug/ beside the program the
// trace is that of the built program: libbacktrace follows the debug link.
TEST(StackTraceDebugInfoTest, StrippedProgramShowsFilesAndLinesOnlyWithItsDebugFile) {
  ZEPRA_SKIP_ON_WINDOWS("the installation splits the debug information of ELF programs only");
  test::TempDir dir;
  const fs::path program = dir / "zepra_stack_trace_child";
  fs::copy_file(ZEPRA_STACK_TRACE_CHILD, program);
  const std::string source = "tests/programs/stack_trace_child.cpp\", line ";
  ASSERT_TRUE(contains(stack_of(program), source)) << stack_of(program);

  split("-DSTRIP=" + program.string());
  EXPECT_LT(fs::file_size(program), fs::file_size(ZEPRA_STACK_TRACE_CHILD));
  const std::string stripped = stack_of(program);
  EXPECT_TRUE(contains(stripped, "  File \"\", line 0, in main\n")) << stripped;
  EXPECT_TRUE(contains(stripped, "  File \"\", line 0, in (anonymous namespace)::print_stack()\n"))
      << stripped;
  EXPECT_FALSE(contains(stripped, "stack_trace_child.cpp")) << stripped;

  split("-DDEBUG_FILE=" + (dir / ".debug" / "zepra_stack_trace_child.debug").string());
  const std::string resolved = stack_of(program);
  EXPECT_TRUE(contains(resolved, source)) << resolved;
  EXPECT_FALSE(contains(resolved, "File \"\", line 0, in main")) << resolved;
}

}  // namespace
}  // namespace zepra::common::log
