#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/file_lock.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace zepra::platform {
namespace {

constexpr std::chrono::seconds WAIT(30);

// flock(1) with -n answers 1 instead of waiting when another holder has the lock.
int try_lock_from_other_process(const std::filesystem::path& path) {
  // Exit code 0 comes from true, so the probe got the lock itself and dropped it again on ending.
  return run_process({"flock", "-n", path.string(), "true"}).exit_code;
}

TEST(FileLockTest, ExcludesOtherProcessesUntilReleased) {
  test::TempDir dir;
  const auto path = dir / "package.lock";
  {
    FileLock lock = FileLock::acquire(path, WAIT);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(try_lock_from_other_process(path), 1);
    FileLock moved = std::move(lock);
    EXPECT_EQ(try_lock_from_other_process(path), 1);
  }
  EXPECT_EQ(try_lock_from_other_process(path), 0);
  FileLock again = FileLock::acquire(path, WAIT);
  EXPECT_EQ(try_lock_from_other_process(path), 1);
}

// Another user could take a lock file that everyone may open, and hold every
// run: it is the user's own, and a link planted at its name is refused.
TEST(FileLockTest, LockFilesArePrivateAndNeverLinks) {
  test::TempDir dir;
  const mode_t old_mask = ::umask(022);
  { const FileLock lock = FileLock::acquire(dir / "run.lock", WAIT); }
  ::umask(old_mask);
  struct stat status {};
  ASSERT_EQ(::stat((dir / "run.lock").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  const auto target = dir.write("theirs", "");
  std::filesystem::create_symlink(target, dir / "planted.lock");
  try {
    FileLock::acquire(dir / "planted.lock", WAIT);
    FAIL() << "the link was followed";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::too_many_symbolic_link_levels) << error.what();
  }
}

TEST(FileLockTest, FailsWhenTheLockFileCannotBeCreated) {
  test::TempDir dir;
  EXPECT_THROW(FileLock::acquire(dir / "missing" / "package.lock", WAIT), std::system_error);
}

}  // namespace
}  // namespace zepra::platform
