#include "common/log/handlers.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "common/util/error.hpp"
#include "common/util/utf8_path.hpp"

namespace zepra::common::log {

namespace detail {

// One open log file, shared by the outputs that name it.
class LogFile {
 public:
  explicit LogFile(const std::filesystem::path& path) {
    // Binary mode: the line break is ours to write, the same on every platform's stream.
    out_.open(path, std::ios::out | std::ios::app | std::ios::binary);
    if (!out_) {
      const int error = errno;
      throw OSError("Cannot open log file '" + path_to_utf8(path) +
                    "': " + (error ? std::strerror(error) : "unknown error"));
    }
  }

  // Each returns 0, or the error number of a write that failed; later records
  // try again (a full disk may get room).
  int write(const std::string& text, bool flush) {
    std::lock_guard lock(mutex_);
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    out_.write(LOG_LINE_BREAK.data(), static_cast<std::streamsize>(LOG_LINE_BREAK.size()));
    if (flush) out_.flush();
    return take_failure();
  }

  int flush() {
    std::lock_guard lock(mutex_);
    out_.flush();
    return take_failure();
  }

 private:
  int take_failure() {
    if (out_) return 0;
    const int error = errno;
    out_.clear();
    return error;
  }

  std::mutex mutex_;
  std::ofstream out_;
};

}  // namespace detail

namespace {

// The open log files by absolute path; an entry lives while an output holds it.
std::shared_ptr<detail::LogFile> open_log_file(const std::filesystem::path& path) {
  static std::mutex mutex;
  // Never destroyed: outputs may close during static destruction.
  static auto* files = new std::map<std::filesystem::path, std::weak_ptr<detail::LogFile>>();
  const std::filesystem::path key = std::filesystem::absolute(path).lexically_normal();
  std::lock_guard lock(mutex);
  std::erase_if(*files, [](const auto& entry) { return entry.second.expired(); });
  if (auto shared = (*files)[key].lock()) return shared;
  auto file = std::make_shared<detail::LogFile>(path);
  (*files)[key] = file;
  return file;
}

}  // namespace

FileHandler::FileHandler(const std::filesystem::path& path, bool flush_each_record)
    : path_(path), flush_each_record_(flush_each_record), file_(open_log_file(path)) {}

void FileHandler::emit(const std::string& text) {
  if (const int error = file_->write(text, flush_each_record_)) report_write_failure(error);
}

void FileHandler::do_flush() {
  if (!file_) return;
  if (const int error = file_->flush()) report_write_failure(error);
}

void FileHandler::report_write_failure(int error) {
  // Once per file and process, however many outputs write to it: a full disk
  // would otherwise repeat the report for every record.
  static std::mutex mutex;
  static auto* reported = new std::set<std::filesystem::path>();  // never destroyed
  std::lock_guard lock(mutex);
  if (!reported->insert(path_).second) return;
  std::fprintf(stderr, "--- Logging error ---\nCannot write log file '%s': %s\n",
               path_to_utf8(path_).c_str(), error ? std::strerror(error) : "unknown error");
  std::fflush(stderr);
}

void FileHandler::do_close() { file_.reset(); }

void StdoutHandler::emit(const std::string& text) {
  // The standard output is a text stream: on Windows it turns "\n" into CR LF itself.
  std::string line;
  line.reserve(text.size() + 1);
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void StdoutHandler::do_flush() { std::fflush(stdout); }

}  // namespace zepra::common::log
