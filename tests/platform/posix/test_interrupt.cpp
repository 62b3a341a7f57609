#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "platform/interrupt.hpp"
#include "platform/process.hpp"

namespace zepra::platform {
namespace {

sighandler_t current_sigint_handler() {
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  return now.sa_handler;
}

TEST(InterruptGuardTest, ChildEndsOnTheInterruptWhileThisProcessRecordsIt) {
  const sighandler_t before = current_sigint_handler();
  clear_interrupt();
  {
    InterruptGuard guard;
    // The child plays the terminal: Ctrl+C reaches the whole foreground group,
    // this process and the child alike.
    const auto result = run_process({"sh", "-c", "kill -INT $PPID; kill -INT $$; exit 5"});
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

}  // namespace
}  // namespace zepra::platform
