#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/interrupt.hpp"
#include "platform/process.hpp"
#include "support/platform_child.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace zepra::platform {
namespace {

sighandler_t current_handler(int signal) {
  struct sigaction now {};
  ::sigaction(signal, nullptr, &now);
  return now.sa_handler;
}
sighandler_t current_sigint_handler() { return current_handler(SIGINT); }

// Waits (at most ten seconds) until `file` exists.
bool wait_for_file(const std::filesystem::path& file) {
  for (int i = 0; i < 2000; ++i) {
    if (std::filesystem::exists(file)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(InterruptGuardTest, ChildEndsOnTheInterruptWhileThisProcessRecordsIt) {
  const sighandler_t before = current_sigint_handler();
  clear_interrupt();
  {
    InterruptGuard guard;
    // The child plays the terminal: Ctrl+C reaches the whole foreground group,
    // this process and the child alike.
    const auto result = run_process({"sh", "-c", "kill -INT $PPID; kill -INT $$; exit 5"});
    // A child that survived its own SIGINT would reach "exit 5" and return 5 instead.
    EXPECT_EQ(result.exit_code, INTERRUPTED_EXIT_CODE);
    EXPECT_TRUE(interrupt_received());
    { InterruptGuard nested; }
    EXPECT_NE(current_sigint_handler(), before) << "a nested guard must not restore early";
  }
  EXPECT_EQ(current_sigint_handler(), before);
  clear_interrupt();
  EXPECT_FALSE(interrupt_received());
}

TEST(InterruptGuardTest, ChildWithoutInterruptLeavesNoRecord) {
  clear_interrupt();
  InterruptGuard guard;
  EXPECT_EQ(run_process({"sh", "-c", "exit 4"}).exit_code, 4);
  EXPECT_FALSE(interrupt_received());
}

// The watch's wait ends on the interrupt that the guard records, wherever
// the signal lands, on `cancel`, and at once for an interrupt that came
// first; no polling loop is involved, so nothing here waits for a tick.
TEST(InterruptWatchTest, WaitEndsOnTheInterruptOrOnCancel) {
  clear_interrupt();
  InterruptGuard guard;
  {
    InterruptWatch watch;
    EXPECT_THROW(InterruptWatch second, std::logic_error);
    auto waited = std::async(std::launch::async, [&] { return watch.wait(); });
    ::kill(::getpid(), SIGINT);
    EXPECT_TRUE(waited.get());
    // Recorded before the wait: the wait does not block.
    EXPECT_TRUE(watch.wait());
  }
  clear_interrupt();
  {
    InterruptWatch watch;
    auto waited = std::async(std::launch::async, [&] { return watch.wait(); });
    watch.cancel();
    EXPECT_FALSE(waited.get());
    EXPECT_FALSE(interrupt_received());
  }
  {
    InterruptWatch watch;
    watch.cancel();
    EXPECT_FALSE(watch.wait()) << "a cancel before the wait ends it too";
  }
}

// A supervised child gets each request to end that reaches this process while
// it runs, and this process records it: whether the wait reads the child's
// output or only waits for its end.
TEST(SupervisedChildTest, RequestsToEndSentToThisProcessArePassedOn) {
  const std::pair<int, const char*> cases[] = {
      {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
  for (const auto& [signal, name] : cases) {
    for (const bool capture : {false, true}) {
      SCOPED_TRACE(std::string(name) + (capture ? ", output captured" : ""));
      clear_interrupt();
      // The child signals this process alone, then waits with the signal's
      // default action (nothing of it holds the output pipes after its end).
      const std::string script = "kill -" + std::string(name + 3) + " $PPID; exec sleep 30";
      ProcessOptions options;
      options.supervised = true;
      options.capture_output = capture;
      const auto result = run_process({"sh", "-c", script}, options);
      EXPECT_EQ(result.exit_code, 128 + signal);
      EXPECT_TRUE(interrupt_received());
      EXPECT_STREQ(interrupt_name(), name);
      EXPECT_EQ(interrupted_exit_code(), 128 + signal);
      EXPECT_TRUE(is_interrupted_exit_code(128 + signal));
      // The process ends on such signals again once the child has ended.
      EXPECT_EQ(current_handler(signal), SIG_DFL);
    }
  }
  clear_interrupt();
  EXPECT_EQ(interrupted_exit_code(), INTERRUPTED_EXIT_CODE);
  EXPECT_FALSE(is_interrupted_exit_code(128 + SIGKILL));
  EXPECT_EQ(run_process({"sh", "-c", "exit 4"}, {.supervised = true}).exit_code, 4);
  EXPECT_FALSE(interrupt_received());
  EXPECT_THROW(run_process({"zepra-no-such-program"}, {.supervised = true}), std::system_error);
}

// Killed outright, a supervisor cannot pass anything on: its supervised child
// gets SIGTERM from the system instead and ends in order.
TEST(SupervisedChildTest, ChildOfAKilledSupervisorGetsSigterm) {
  test::TempDir dir;
  const std::filesystem::path held = dir / "held";
  const std::string child = test::platform_test_child().string();
  std::vector<std::string> args = {child, "supervise", child, "hold", held.string()};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t supervisor = -1;
  ASSERT_EQ(::posix_spawn(&supervisor, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  ASSERT_TRUE(wait_for_file(held)) << "the supervised child did not start";
  ::kill(supervisor, SIGKILL);
  int status = 0;
  ::waitpid(supervisor, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::filesystem::path interrupted = held;
  interrupted += ".interrupted";
  const bool ended = wait_for_file(interrupted);
  if (!ended) ::kill(std::stoi(test::read_file(held)), SIGKILL);
  ASSERT_TRUE(ended) << "the child of the killed supervisor runs on";
  EXPECT_EQ(test::read_file(interrupted), "SIGTERM");
}

}  // namespace
}  // namespace zepra::platform
