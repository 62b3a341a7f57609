/*
 * Checks that an ExecutableImage keeps the bytes it read when opened, and that reading and running
 * use those bytes instead of the file now at the path. System programs such as /bin/echo and
 * /bin/sh serve as images, so arguments, environment, directory, input and exit code can be seen
 * from their output. Further tests cover files that cannot be opened or started, an empty file,
 * and moves.
 */
#include <filesystem>
#include <fstream>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/executable_image.hpp"
#include "support/temp_dir.hpp"

namespace zepra::platform {
namespace {

namespace fs = std::filesystem;

// Truncates and rewrites the same file instead of replacing it, so an image that merely kept the
// original file open would see the new content too.
void overwrite(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

TEST(ExecutableImageTest, RunsAndReadsTheBytesHeldNotWhatTheFileBecameLater) {
  test::TempDir dir;
  const fs::path program = dir / "program";
  fs::copy_file("/bin/echo", program);
  fs::permissions(program, fs::perms::owner_all);
  const std::string original = test::read_file(program);

  std::string observed;
  const ExecutableImage image =
      ExecutableImage::open(program, [&](std::string_view piece) { observed += piece; });
  // Changing the file after the check must not change what runs.
  overwrite(program, "#!/bin/sh\necho tampered\n");

  EXPECT_EQ(observed, original);
  EXPECT_EQ(image.read_all(), original);
  const auto result = image.run({program.string(), "a b", "", "c"}, {.capture_output = true});
  EXPECT_EQ(result.exit_code, 0);
  // echo joins its arguments with single spaces, so the empty one shows as two spaces in a row.
  // Losing it, or splitting "a b", would change the output.
  EXPECT_EQ(result.standard_output, "a b  c\n");
}

TEST(ExecutableImageTest, PassesEnvironmentDirectoryAndExitCode) {
  test::TempDir dir;
  const ExecutableImage image = ExecutableImage::open("/bin/sh");
  const auto result = image.run({"sh", "-c", "pwd; echo \"$ZEPRA_X\"; cat; exit 9"},
                                {.working_directory = dir.path(),
                                 .environment = {{"ZEPRA_X", "set"}},
                                 .capture_output = true,
                                 .input = "fed"});
  EXPECT_EQ(result.exit_code, 9);
  // The temporary path may lead through links, while pwd prints the resolved directory. "fed" has
  // no line break because cat copies the input as it is.
  EXPECT_EQ(result.standard_output, fs::canonical(dir.path()).string() + "\nset\nfed");
}

TEST(ExecutableImageTest, FailsOnMissingFilesDirectoriesAndUnstartableBytes) {
  test::TempDir dir;
  EXPECT_THROW(ExecutableImage::open(dir / "missing"), std::system_error);
  EXPECT_THROW(ExecutableImage::open(dir.path()), std::system_error);

  const fs::path junk = dir.write("junk", "not a program");
  // With the execute permission set, the failure has to come from the content. Opening accepts
  // these bytes; only run rejects them.
  fs::permissions(junk, fs::perms::owner_all);
  const ExecutableImage image = ExecutableImage::open(junk);
  EXPECT_THROW(image.run({junk.string()}), std::system_error);
}

TEST(ExecutableImageTest, EmptyFileHoldsNothingAndShowsNothing) {
  test::TempDir dir;
  std::string observed;
  const ExecutableImage image = ExecutableImage::open(
      dir.write("empty", ""), [&](std::string_view piece) { observed += piece; });
  EXPECT_EQ(observed, "");
  EXPECT_EQ(image.read_all(), "");
}

TEST(ExecutableImageTest, MovedFromImageHoldsNothing) {
  ExecutableImage first = ExecutableImage::open("/bin/echo");
  ExecutableImage second = std::move(first);
  EXPECT_EQ(second.run({"echo", "x"}, {.capture_output = true}).standard_output, "x\n");
  // Moves back into an image that was itself moved from, so assignment to an emptied object is
  // covered as well.
  first = std::move(second);
  EXPECT_THROW(second.read_all(), std::system_error);  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(first.read_all().empty());
}

}  // namespace
}  // namespace zepra::platform
