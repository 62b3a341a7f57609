// ExecutableImage with the platform tests' child program, on every system.
#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/executable_image.hpp"
#include "support/platform_child.hpp"
#include "support/temp_dir.hpp"

namespace zepra::platform {
namespace {

namespace fs = std::filesystem;

TEST(ExecutableImageChildTest, RunsTheHeldProgramWithItsArguments) {
  test::TempDir dir;
  const fs::path copy = dir.path() / test::utf8_path("업데이터.exe");
  fs::copy_file(test::platform_test_child(), copy);
  fs::permissions(copy, fs::perms::owner_all);
  const ExecutableImage image = ExecutableImage::open(copy);
  EXPECT_EQ(image.read_all(), test::read_file(copy));

  const std::vector<std::string> sent = {"with space", "", "C:\\dir\\", "\"quoted\"", "한"};
  std::vector<std::string> argv = {test::path_utf8(copy), "argv"};
  argv.insert(argv.end(), sent.begin(), sent.end());
  const ProcessResult result = image.run(argv, {.capture_output = true});
  ASSERT_EQ(result.exit_code, 0) << result.standard_error;
  EXPECT_EQ(test::decode_hex_lines(result.standard_output), sent);

  // A new hold for each start: on Windows a started image lets its file go.
  EXPECT_EQ(ExecutableImage::open(copy).run({test::path_utf8(copy), "exit", "3"}).exit_code, 3);

  // The held program's own path is its file's (its directory holds its logs
  // and store), not the in-memory copy it runs from on POSIX.
  const ProcessResult self =
      ExecutableImage::open(copy).run({test::path_utf8(copy), "exe"}, {.capture_output = true});
  ASSERT_EQ(self.exit_code, 0) << self.standard_error;
  EXPECT_EQ(fs::equivalent(test::utf8_path(self.standard_output), copy), true)
      << self.standard_output;
}

TEST(ExecutableImageChildTest, FailsOnMissingFilesAndDirectories) {
  test::TempDir dir;
  EXPECT_THROW(ExecutableImage::open(dir / "missing.exe"), std::system_error);
  EXPECT_THROW(ExecutableImage::open(dir.path()), std::system_error);
}

}  // namespace
}  // namespace zepra::platform
