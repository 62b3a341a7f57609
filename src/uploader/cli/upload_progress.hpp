#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace zepra::uploader::cli {

// The upload engine's progress on standard output, never in the log file. On
// a terminal one line with files, bytes sent and copied, rate and time left,
// redrawn a few times a second; elsewhere (a file, a pipe) a plain line per stored file.
// Callbacks may come from any thread.
class UploadProgress {
 public:
  // `out` receives the display; `terminal` chooses the redrawn line.
  UploadProgress(std::FILE* out, bool terminal, std::size_t total_files, std::uint64_t total_bytes,
                 std::size_t done_files = 0);
  ~UploadProgress();
  UploadProgress(const UploadProgress&) = delete;
  UploadProgress& operator=(const UploadProgress&) = delete;

  // Bytes sent, and bytes that the storage copied from the previous build
  // (counted apart: they cost no transfer).
  void add_bytes(std::uint64_t bytes);
  void add_copied(std::uint64_t bytes);
  void file_done(const std::string& key, std::uint64_t size);
  // Draws the last state and ends the redrawn line.
  void finish();

  // "12.3 MiB" and the like.
  static std::string format_bytes(double bytes);
  // "1:02:03" / "2:03" / "--:--" when unknown.
  static std::string format_duration(double seconds);

 private:
  void draw();

  std::FILE* out_;
  const bool terminal_;
  const std::size_t total_files_;
  const std::uint64_t total_bytes_;
  const std::chrono::steady_clock::time_point start_;
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> copied_{0};
  std::atomic<std::size_t> files_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool finished_ = false;
  std::thread painter_;
};

}  // namespace zepra::uploader::cli
