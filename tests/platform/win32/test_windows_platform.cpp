// Windows-only behaviour of the platform layer.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "platform/executable_image.hpp"
#include "platform/file_lock.hpp"
#include "platform/interrupt.hpp"
#include "platform/process.hpp"
#include "platform/process_info.hpp"
#include "platform/win32/wincompat.hpp"
#include "support/platform_child.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zepra::platform {
namespace {

namespace fs = std::filesystem;

TEST(WindowsProcessTest, ExitCodesAboveAByteComeThroughWhole) {
  // 259 is STILL_ACTIVE, which a wait that ends too early would also give.
  for (const std::uint32_t code : {256u, 259u, 300u, 65536u, 0x7FFFFFFFu, 0xC0000005u}) {
    SCOPED_TRACE(code);
    const ProcessResult result =
        run_process({test::path_utf8(test::platform_test_child()), "exit", std::to_string(code)});
    EXPECT_EQ(static_cast<std::uint32_t>(result.exit_code), code);
  }
}

TEST(WindowsInterruptGuardTest, ChildEndsOnCtrlCWhileTheGuardedProcessRecordsIt) {
  // In a child with a console of its own, so that the event reaches nobody else.
  const ProcessResult result = run_process(
      {test::path_utf8(test::platform_test_child()), "guard-interrupt"}, {.capture_output = true});
  ASSERT_EQ(result.exit_code, 0) << result.standard_error;
  // The grandchild ended by the default handling (STATUS_CONTROL_C_EXIT on
  // Windows, 0 under Wine), not by its own end after waiting (5), and the
  // guarded process lived on and recorded the interrupt.
  unsigned long grandchild = 5;
  int received = 0;
  ASSERT_EQ(std::sscanf(result.standard_output.c_str(), "[%lu %d]", &grandchild, &received), 2)
      << result.standard_output;
  EXPECT_TRUE(grandchild == 0xC000013AUL || grandchild == 0) << grandchild;
  EXPECT_EQ(received, 1);
}

TEST(WindowsInterruptGuardTest, ChildEndedByCtrlCCountsAsTheInterruptUnderAGuard) {
  // The guard's handler may run only after the child's end has been seen; the
  // child's exit code STATUS_CONTROL_C_EXIT tells of the interrupt at once.
  const std::string child = test::path_utf8(test::platform_test_child());
  const std::string control_c_exit = std::to_string(0xC000013AUL);
  clear_interrupt();
  run_process({child, "exit", control_c_exit});
  EXPECT_FALSE(interrupt_received()) << "no guard, no record";
  {
    InterruptGuard guard;
    InterruptWatch watch;
    std::optional<bool> woken;
    std::thread waiter([&] { woken = watch.wait(); });
    run_process({child, "exit", "1"});
    EXPECT_FALSE(interrupt_received());
    run_process({child, "exit", control_c_exit});
    EXPECT_TRUE(interrupt_received());
    // The child's end woke the watch's wait.
    waiter.join();
    EXPECT_EQ(woken, std::optional<bool>(true));
  }
  clear_interrupt();
  InterruptWatch watch;
  std::optional<bool> woken;
  std::thread waiter([&] { woken = watch.wait(); });
  watch.cancel();
  waiter.join();
  EXPECT_EQ(woken, std::optional<bool>(false));
}

TEST(WindowsProcessTest, EnvironmentNamesIgnoreLetterCase) {
  const test::ScopedEnv parent("ZEPRA_Test_Case", "parent");
  const std::string child = test::path_utf8(test::platform_test_child());
  const auto seen = [&](const decltype(ProcessOptions::environment)& changes) {
    return run_process({child, "env", "zepra_test_case"},
                       {.environment = changes, .capture_output = true})
        .standard_output;
  };
  EXPECT_EQ(seen({}), "parent");
  EXPECT_EQ(seen({{"ZEPRA_TEST_CASE", "child"}}), "child");
  EXPECT_EQ(seen({{"zepra_test_CASE", std::nullopt}}), "<unset>");
}

TEST(WindowsProcessTest, ChildrenInheritOnlyTheirOwnStreams) {
  // An inheritable pipe of this process that has nothing to do with the child:
  // while the child runs, closing this process's write end must end the pipe.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &inheritable, 0));

  test::TempDir dir;
  const fs::path lock_path = dir / "hold.lock";
  const fs::path started = dir / "started";
  std::optional<FileLock> lock = FileLock::acquire(lock_path, std::chrono::seconds(30));
  ProcessResult result;
  std::thread runner([&] {
    result = run_process({test::path_utf8(test::platform_test_child()), "wait-lock",
                          test::path_utf8(lock_path), test::path_utf8(started)},
                         {.capture_output = true});
  });
  for (int i = 0; i < 1000 && !fs::exists(started); ++i) ::Sleep(10);
  EXPECT_TRUE(fs::exists(started));

  ::CloseHandle(write_end);
  DWORD available = 0;
  const bool open = ::PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr) != 0;
  EXPECT_FALSE(open) << "the child holds a handle it was not given";
  lock.reset();
  runner.join();
  ::CloseHandle(read_end);
  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
}

// Whether `path` can be opened for writing, renamed or deleted right now.
struct Changes {
  bool write;
  bool rename;
  bool remove;
};

Changes try_changes(const fs::path& path) {
  Changes out{};
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  out.write = file != INVALID_HANDLE_VALUE;
  if (out.write) ::CloseHandle(file);
  const fs::path moved = path.wstring() + L".moved";
  out.rename = ::MoveFileExW(path.c_str(), moved.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
  if (out.rename) ::MoveFileExW(moved.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
  out.remove = ::DeleteFileW(path.c_str()) != 0;
  return out;
}

TEST(WindowsExecutableImageTest, HeldFileCannotBeChangedReplacedOrDeleted) {
  test::TempDir dir;
  const fs::path program = dir.path() / test::utf8_path("ZEPRAUpdater 업데이터.exe");
  fs::copy_file(test::platform_test_child(), program);
  const fs::path replacement = dir.write("replacement.exe", "MZ replaced");
  {
    const ExecutableImage image = ExecutableImage::open(program);
    const Changes held = try_changes(program);
    EXPECT_FALSE(held.write);
    EXPECT_FALSE(held.rename);
    EXPECT_FALSE(held.remove);
    EXPECT_FALSE(::MoveFileExW(replacement.c_str(), program.c_str(), MOVEFILE_REPLACE_EXISTING));
    // Between the check and the start the bytes stay the checked ones.
    EXPECT_EQ(image.read_all(), test::read_file(test::platform_test_child()));
    EXPECT_EQ(image.run({test::path_utf8(program), "exit", "300"}).exit_code, 300);
    // Let go once started: a started updater may move its own file aside.
    EXPECT_THROW(image.run({test::path_utf8(program), "exit", "1"}), std::system_error);
  }
  const Changes released = try_changes(program);
  EXPECT_TRUE(released.write);
  EXPECT_TRUE(released.rename);
  EXPECT_TRUE(released.remove);
}

TEST(WindowsExecutableImageTest, ErrorsNameTheFileInUtf8) {
  test::TempDir dir;
  try {
    ExecutableImage::open(dir.path() / test::utf8_path("없는 파일.exe"));
    FAIL() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_NE(std::string(error.what()).find("없는 파일.exe"), std::string::npos) << error.what();
  }
}

TEST(WindowsProcessInfoTest, LocalAppDataNamesAFolder) {
  const auto local = get_env("LOCALAPPDATA");
  ASSERT_TRUE(local);
  EXPECT_TRUE(fs::is_directory(test::utf8_path(*local))) << *local;
  EXPECT_EQ(os_name(), "Windows");
}

}  // namespace
}  // namespace zepra::platform
