// The line channel from a child (ProcessOptions::channel, ChannelWriter), with
// the platform tests' child program on every system: lines arrive while the
// child runs, through run_process and ExecutableImage alike.
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child_channel.hpp"
#include "platform/executable_image.hpp"
#include "platform/process.hpp"
#include "support/platform_child.hpp"
#include "support/temp_dir.hpp"

namespace zepra::platform {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::pair<std::string, bool>>;

constexpr const char* VARIABLE = "ZEPRA_TEST_CHANNEL";

TEST(ChildChannelTest, LinesArriveWhileTheChildRunsAndTheVariableIsGoneAfterwards) {
  test::TempDir dir;
  const fs::path mark = dir / "mark";
  const fs::path copy = dir.path() / test::platform_test_child().filename();
  fs::copy_file(test::platform_test_child(), copy);
  fs::permissions(copy, fs::perms::owner_all);
  const std::vector<std::string> argv = {test::path_utf8(copy), "channel", VARIABLE,
                                         test::path_utf8(mark), "first",   "",
                                         "한글 line",           "last"};
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "ExecutableImage" : "run_process");
    fs::remove(mark);
    Lines lines;
    ProcessOptions options;
    options.capture_output = true;
    // The child waits after its first line until the mark exists: a line that
    // came only at its end would never let it go on.
    options.channel =
        LineChannel{.variable = VARIABLE, .on_line = [&](std::string_view line, bool cut) {
                      if (lines.empty()) std::ofstream{mark};
                      lines.emplace_back(line, cut);
                    }};
    const ProcessResult result =
        held ? ExecutableImage::open(copy).run(argv, options) : run_process(argv, options);
    ASSERT_EQ(result.exit_code, 0) << result.standard_error;
    EXPECT_EQ(lines, (Lines{{"first", false}, {"", false}, {"한글 line", false}, {"last", false}}));
    // Taken out of the child's environment, so that its children never see it.
    EXPECT_EQ(result.standard_output, "<unset>");
  }
}

TEST(ChildChannelTest, LongLinesAreCutAndAnUnendedLastLineCounts) {
  Lines lines;
  ProcessOptions options;
  options.channel = LineChannel{
      .variable = VARIABLE,
      .on_line = [&](std::string_view line, bool cut) { lines.emplace_back(line, cut); },
      .max_line = 10};
  const ProcessResult result = run_process(
      {test::path_utf8(test::platform_test_child()), "channel-bytes", VARIABLE, "100000"}, options);
  ASSERT_EQ(result.exit_code, 0);
  EXPECT_EQ(lines, (Lines{{std::string(10, 'x'), true}}));
}

TEST(ChildChannelTest, ChildWithoutAChannelFindsNone) {
  // Without the option the variable is not set, and the writer is absent.
  EXPECT_EQ(
      run_process({test::path_utf8(test::platform_test_child()), "channel", VARIABLE, "-", "line"})
          .exit_code,
      3);
}

TEST(LineSplitterTest, SplitsOnLineBreaksAcrossPieces) {
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    Lines expected;
  } cases[] = {
      {"pieces join", {"ab", "c\nd", "e\n"}, {{"abc", false}, {"de", false}}},
      {"CR LF and a lone CR", {"a\r\nb\rc\n"}, {{"a", false}, {"b\rc", false}}},
      {"empty lines", {"\n\n"}, {{"", false}, {"", false}}},
      {"cut at the limit, once",
       {"0123456789ABC", "DEF\nok\n"},
       {{"01234567", true}, {"ok", false}}},
      {"exactly the limit", {"01234567\n"}, {{"01234567", false}}},
      {"unended last line", {"tail"}, {{"tail", false}}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    const std::function<void(std::string_view, bool)> on_line =
        [&](std::string_view line, bool cut) { lines.emplace_back(line, cut); };
    LineSplitter splitter(on_line, 8);
    for (const auto& piece : c.pieces) splitter.feed(piece);
    splitter.finish();
    EXPECT_EQ(lines, c.expected);
  }
}

}  // namespace
}  // namespace zepra::platform
