// FileLock against another process, on every system: the platform tests'
// child program tries the lock without waiting.
#include <chrono>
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

constexpr std::chrono::seconds WAIT(30);

TEST(FileLockChildTest, ExcludesOtherProcessesUntilReleased) {
  test::TempDir dir;
  const auto path = dir.path() / test::utf8_path("잠금 파일.lock");
  {
    FileLock lock = FileLock::acquire(path, WAIT);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(child_tries_lock(path), 1);
    FileLock moved = std::move(lock);
    EXPECT_EQ(child_tries_lock(path), 1);
  }
  EXPECT_EQ(child_tries_lock(path), 0);
  EXPECT_TRUE(std::filesystem::exists(path)) << "the lock file stays";
  FileLock again = FileLock::acquire(path, WAIT);
  EXPECT_EQ(child_tries_lock(path), 1);
  // Another lock file is another lock.
  EXPECT_EQ(child_tries_lock(dir / "other.lock"), 0);
}

// A holder that never lets go: the waiter gives up after its time, names the
// file and says that another process holds it; it reported the wait first.
TEST(FileLockChildTest, WaitIsBoundedAndTheTimeoutNamesTheFile) {
  test::TempDir dir;
  const auto path = dir.path() / test::utf8_path("잠금 파일.lock");
  const auto mark = dir / "mark";
  const FileLock held = FileLock::acquire(path, WAIT);
  const auto result = run_process({test::path_utf8(test::platform_test_child()), "wait-lock",
                                   test::path_utf8(path), test::path_utf8(mark), "300"},
                                  {.capture_output = true});
  EXPECT_EQ(result.exit_code, 4);
  EXPECT_NE(
      result.standard_output.find("another process holds the lock file " + test::path_utf8(path)),
      std::string::npos)
      << result.standard_output;

  int waits = 0;
  try {
    FileLock::acquire(path, std::chrono::milliseconds(50), [&] { ++waits; });
    FAIL() << "the lock was taken twice";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::timed_out);
  }
  EXPECT_EQ(waits, 1);
}

TEST(FileLockChildTest, FailureNamesTheLockFile) {
  test::TempDir dir;
  try {
    FileLock::acquire(dir / "missing" / "package.lock", WAIT);
    FAIL() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_NE(std::string(error.what()).find("package.lock"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace zepra::platform
