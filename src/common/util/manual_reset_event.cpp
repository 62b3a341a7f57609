/*
 * A flag guarded by one mutex, with a condition variable that wakes the threads waiting for it.
 */
#include "common/util/manual_reset_event.hpp"

namespace zepra::common {

void ManualResetEvent::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  changed_.notify_all();
}

void ManualResetEvent::reset() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool ManualResetEvent::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

void ManualResetEvent::wait() const {
  std::unique_lock lock(mutex_);
  // The flag is tested before sleeping, so an event already set returns at once.
  changed_.wait(lock, [this] { return set_; });
}

bool ManualResetEvent::wait_for(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return set_; });
}

}  // namespace zepra::common
