// The waiting of FileLock, the same on every platform: the system's lock calls
// have no time limit, so the wait is a series of attempts that do not block,
// with pauses growing from 10 ms to 200 ms until the time is up.
#include <algorithm>
#include <system_error>
#include <thread>

#include "platform/file_lock.hpp"

namespace zepra::platform {

FileLock FileLock::acquire(const std::filesystem::path& path, std::chrono::milliseconds timeout,
                           const std::function<void()>& on_wait) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  std::chrono::milliseconds pause(10);
  bool waited = false;
  FileLock lock;
  while (!try_acquire(path, lock)) {
    const auto now = Clock::now();
    if (now >= deadline) {
      const std::u8string name = path.u8string();
      throw std::system_error(
          std::make_error_code(std::errc::timed_out),
          "another process holds the lock file " + std::string(name.begin(), name.end()));
    }
    if (!waited && on_wait) on_wait();
    waited = true;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
  return lock;
}

}  // namespace zepra::platform
