// FileLock against another process, on every system: the platform tests'
// child program tries the lock without waiting.
#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/file_lock.hpp"
#include "platform/process.hpp"
#include "support/platform_child.hpp"
#include "support/temp_dir.hpp"

namespace zepra::platform {
namespace {

// 0: the child got the lock; 1: someone else holds it.
int child_tries_lock(const std::filesystem::path& path) {
  return run_process(
             {test::path_utf8(test::platform_test_child()), "try-lock", test::path_utf8(path)})
      .exit_code;
}

TEST(FileLockChildTest, ExcludesOtherProcessesUntilReleased) {
  test::TempDir dir;
  const auto path = dir.path() / test::utf8_path("잠금 파일.lock");
  {
    FileLock lock = FileLock::acquire(path);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(child_tries_lock(path), 1);
    FileLock moved = std::move(lock);
    EXPECT_EQ(child_tries_lock(path), 1);
  }
  EXPECT_EQ(child_tries_lock(path), 0);
  EXPECT_TRUE(std::filesystem::exists(path)) << "the lock file stays";
  FileLock again = FileLock::acquire(path);
  EXPECT_EQ(child_tries_lock(path), 1);
  // Another lock file is another lock.
  EXPECT_EQ(child_tries_lock(dir / "other.lock"), 0);
}

TEST(FileLockChildTest, FailureNamesTheLockFile) {
  test::TempDir dir;
  try {
    FileLock::acquire(dir / "missing" / "package.lock");
    FAIL() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_NE(std::string(error.what()).find("package.lock"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace zepra::platform
