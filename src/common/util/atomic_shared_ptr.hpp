#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace zepra::common {

// A shared pointer that threads load and replace whole: a reader gets the old
// or the new object, never a mix. Each slot has its own short lock around the
// copy of the pointer, taken for nothing else. (The standard library's
// std::atomic<std::shared_ptr> of GCC 12 reads the pointer outside its own
// lock, which ThreadSanitizer rightly reports.)
template <typename T>
class AtomicSharedPtr {
 public:
  AtomicSharedPtr() = default;
  explicit AtomicSharedPtr(std::shared_ptr<T> value) : value_(std::move(value)) {}
  AtomicSharedPtr(const AtomicSharedPtr&) = delete;
  AtomicSharedPtr& operator=(const AtomicSharedPtr&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void store(std::shared_ptr<T> value) {
    std::shared_ptr<T> old;
    {
      std::lock_guard lock(mutex_);
      old = std::exchange(value_, std::move(value));
    }
    // `old` is released outside the lock: its object may be destroyed here.
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

}  // namespace zepra::common
