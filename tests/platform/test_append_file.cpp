// AppendFile on every system: appends, creates private files, refuses links.
#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/append_file.hpp"
#include "support/platform_child.hpp"
#include "support/temp_dir.hpp"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace zepra::platform {
namespace {

namespace fs = std::filesystem;

TEST(AppendFileTest, AppendsToNewAndExistingFiles) {
  test::TempDir dir;
  const fs::path path = dir.path() / test::utf8_path("기록 파일.log");
  {
    AppendFile file = AppendFile::open(path);
    // A false result means success, here and for the empty write below, which must add nothing.
    EXPECT_FALSE(file.write_all("one\n"));
    EXPECT_FALSE(file.write_all(""));
  }
  AppendFile again = AppendFile::open(path);
  EXPECT_FALSE(again.write_all("two\n"));
  // Read while the second AppendFile is still open: written bytes must reach the file without
  // waiting for it to close.
  EXPECT_EQ(test::read_file(path), "one\ntwo\n");
}

#if !defined(_WIN32)
TEST(AppendFileTest, NewFilesAreTheUsersOwnWhateverTheUmask) {
  test::TempDir dir;
  // A umask of 0 removes no permission bits, so the 0600 checked below must come from open itself.
  // The mask applies to the whole process and is therefore restored right after.
  const mode_t old_mask = ::umask(0);
  AppendFile::open(dir / "private.log");
  ::umask(old_mask);
  struct stat status {};
  ASSERT_EQ(::stat((dir / "private.log").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}
#endif

TEST(AppendFileTest, RefusesALinkAtTheNameAndLeavesItsTargetAlone) {
  test::TempDir dir;
  const fs::path target = dir.write("someone-elses.txt", "theirs");
  const fs::path link = dir / "predictable.log";
  std::error_code made;
  fs::create_symlink(target, link, made);
  // Windows gives symbolic links only to users with that privilege.
  if (made) GTEST_SKIP() << "no symbolic links here: " << made.message();
  // Caught by hand instead of with EXPECT_THROW, because both the error code and the file name in
  // the message are checked.
  try {
    AppendFile::open(link);
    FAIL() << "the link was followed";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::too_many_symbolic_link_levels) << error.what();
    EXPECT_NE(std::string(error.what()).find("predictable.log"), std::string::npos);
  }
  // The refusal must come before any change: the target is neither emptied nor extended.
  EXPECT_EQ(test::read_file(target), "theirs");
}

TEST(AppendFileTest, FailureNamesTheFile) {
  test::TempDir dir;
  try {
    // The parent directory does not exist and open does not create it.
    AppendFile::open(dir / "missing" / "run.log");
    FAIL() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_NE(std::string(error.what()).find("run.log"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace zepra::platform
