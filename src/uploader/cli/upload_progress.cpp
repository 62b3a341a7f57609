#include "uploader/cli/upload_progress.hpp"

#include <algorithm>
#include <cmath>

namespace zepra::uploader::cli {

UploadProgress::UploadProgress(std::FILE* out, bool terminal, std::size_t total_files,
                               std::uint64_t total_bytes, std::size_t done_files)
    : out_(out),
      terminal_(terminal),
      total_files_(total_files),
      total_bytes_(total_bytes),
      start_(std::chrono::steady_clock::now()),
      files_(done_files) {
  if (!terminal_) return;
  // The thread starts in the body, when the members it reads are ready. It holds the mutex except
  // while waiting, so draw() runs locked, and an early wake-up merely redraws sooner.
  painter_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      wake_.wait_for(lock, std::chrono::milliseconds(250));
      if (!stop_) draw();
    }
  });
}

UploadProgress::~UploadProgress() { finish(); }

void UploadProgress::add_bytes(std::uint64_t bytes) { bytes_ += bytes; }

void UploadProgress::add_copied(std::uint64_t bytes) { copied_ += bytes; }

void UploadProgress::file_done(const std::string& key, std::uint64_t size) {
  const std::size_t done = ++files_;
  if (terminal_) return;
  std::lock_guard lock(mutex_);
  std::fprintf(out_, "Uploaded %s (%s) [%zu/%zu]\n", key.c_str(),
               format_bytes(static_cast<double>(size)).c_str(), done, total_files_);
  std::fflush(out_);
}

void UploadProgress::finish() {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    stop_ = true;
  }
  // The lock is released before join(), because the painter must take the mutex again to leave its
  // wait; joining under it would deadlock.
  wake_.notify_all();
  if (painter_.joinable()) painter_.join();
  if (terminal_) {
    std::lock_guard lock(mutex_);
    draw();
    std::fputc('\n', out_);
    std::fflush(out_);
  }
}

void UploadProgress::draw() {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const double sent = static_cast<double>(bytes_.load());
  const double copied = static_cast<double>(copied_.load());
  const double rate = seconds > 0.2 ? sent / seconds : 0;
  const double left = std::max(0.0, static_cast<double>(total_bytes_) - sent - copied);
  const std::string eta = rate > 0 ? format_duration(left / rate) : format_duration(-1);
  const std::string reused = copied > 0 ? " + " + format_bytes(copied) + " copied" : "";
  std::fprintf(out_, "\r\033[2KUploading: %zu/%zu files, %s sent%s of %s, %s/s, %s left",
               files_.load(), total_files_, format_bytes(sent).c_str(), reused.c_str(),
               format_bytes(static_cast<double>(total_bytes_)).c_str(), format_bytes(rate).c_str(),
               eta.c_str());
  std::fflush(out_);
}

std::string UploadProgress::format_bytes(double bytes) {
  static const char* const UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, UNITS[unit]);
  return text;
}

std::string UploadProgress::format_duration(double seconds) {
  // Checked first because llround has no usable result for infinity or NaN.
  if (seconds < 0 || !std::isfinite(seconds)) return "--:--";
  const auto total = static_cast<long long>(std::llround(seconds));
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                  total % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
  }
  return text;
}

}  // namespace zepra::uploader::cli
