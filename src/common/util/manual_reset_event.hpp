#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zepra::common {

// A manual-reset event: once set it stays set, waking every waiter, until it
// is reset.
class ManualResetEvent {
 public:
  void set();
  void reset();
  bool is_set() const;
  void wait() const;
  // Waits at most `timeout`; true when the event is set.
  bool wait_for(std::chrono::nanoseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};

}  // namespace zepra::common
