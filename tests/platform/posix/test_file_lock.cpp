/*
 * Takes a lock file in this process and has a child process try for the same lock, because only a
 * second process shows that the exclusion reaches beyond this one.
 */
#include <gtest/gtest.h>

#include "platform/file_lock.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace zepra::platform {
namespace {

// flock(1) with -n answers 1 instead of waiting when another holder has the lock.
int try_lock_from_other_process(const std::filesystem::path& path) {
  // Exit code 0 comes from true, so the probe got the lock itself and dropped it again on ending.
  return run_process({"flock", "-n", path.string(), "true"}).exit_code;
}

TEST(FileLockTest, ExcludesOtherProcessesUntilReleased) {
  test::TempDir dir;
  const auto path = dir / "package.lock";
  {
    FileLock lock = FileLock::acquire(path);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(try_lock_from_other_process(path), 1);
    // Two FileLock objects now share the scope but only one holds the lock; the moved-from one
    // must not release it.
    FileLock moved = std::move(lock);
    EXPECT_EQ(try_lock_from_other_process(path), 1);
  }
  EXPECT_EQ(try_lock_from_other_process(path), 0);
  FileLock again = FileLock::acquire(path);
  EXPECT_EQ(try_lock_from_other_process(path), 1);
}

TEST(FileLockTest, FailsWhenTheLockFileCannotBeCreated) {
  test::TempDir dir;
  // Nobody made the directory "missing", so acquire has no place to create its file.
  EXPECT_THROW(FileLock::acquire(dir / "missing" / "package.lock"), std::system_error);
}

}  // namespace
}  // namespace zepra::platform
