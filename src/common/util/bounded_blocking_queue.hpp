#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zepra::common {

// A first-in, first-out queue of at most `capacity` items, shared by threads.
// `put` waits while the queue is full and `take` while it is empty, without a
// time limit, until the queue is closed: from then on `take` gives absent at
// once (also to the threads that were waiting) and `put` hands its item back.
template <typename T>
class BoundedBlockingQueue {
 public:
  explicit BoundedBlockingQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedBlockingQueue(const BoundedBlockingQueue&) = delete;
  BoundedBlockingQueue& operator=(const BoundedBlockingQueue&) = delete;

  // Adds `item`, waiting for room. Returns the item when the queue is closed
  // (before or while waiting), absent once it is queued.
  std::optional<T> put(T item) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return std::optional<T>(std::move(item));
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return std::nullopt;
  }

  // Removes the oldest item, waiting for one. Absent when the queue is closed.
  std::optional<T> take() {
    std::unique_lock lock(mutex_);
    ++waiting_takers_;
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    --waiting_takers_;
    if (closed_) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  // Closes the queue, wakes every waiting thread and returns the queued items.
  std::vector<T> close() {
    std::vector<T> drained;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      drained.reserve(items_.size());
      for (auto& item : items_) drained.push_back(std::move(item));
      items_.clear();
    }
    not_empty_.notify_all();
    not_full_.notify_all();
    return drained;
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  std::size_t capacity() const noexcept { return capacity_; }

  // Threads inside `take` that have not got an item or absent yet.
  std::size_t waiting_takers() const {
    std::lock_guard lock(mutex_);
    return waiting_takers_;
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  std::size_t waiting_takers_ = 0;
  bool closed_ = false;
};

}  // namespace zepra::common
