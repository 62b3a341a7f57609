#include "common/log/handlers.hpp"

#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "common/util/error.hpp"
#include "common/util/utf8_path.hpp"
#include "platform/append_file.hpp"

namespace zepra::common::log {

namespace detail {

// One open log file, shared by the outputs that name it. Records go straight
// to the file descriptor: a flushed record is one write of the OS, and
// buffered records collect in `pending_` until it is full or flushed.
class LogFile {
 public:
  explicit LogFile(const std::filesystem::path& path) : file_(open(path)) {}

  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  ~LogFile() { write_pending(); }

  // Each returns the error of a write that failed, or none; the records it
  // held are lost, and later records try again (a full disk may get room).
  std::error_code write(std::string_view text, bool flush) {
    std::lock_guard lock(mutex_);
    pending_.append(text);
    pending_.append(LOG_LINE_BREAK);
    if (!flush && pending_.size() < BUFFER_SIZE) return {};
    return write_pending();
  }

  std::error_code flush() {
    std::lock_guard lock(mutex_);
    return write_pending();
  }

 private:
  // Records buffered before a write; the buffer is kept for the next ones.
  static constexpr std::size_t BUFFER_SIZE = 64 * 1024;

  static platform::AppendFile open(const std::filesystem::path& path) {
    try {
      return platform::AppendFile::open(path);
    } catch (const std::system_error& error) {
      const bool link = error.code() == std::errc::too_many_symbolic_link_levels;
      throw OSError("Cannot open log file '" + path_to_utf8(path) + "': " +
                    (link ? std::string("it is a symbolic link, which log files never follow")
                          : error.code().message()));
    }
  }

  std::error_code write_pending() {
    const std::error_code error = file_.write_all(pending_);
    pending_.clear();
    // A rare long record (a stack) does not keep its room.
    if (pending_.capacity() > 2 * BUFFER_SIZE) std::string().swap(pending_);
    return error;
  }

  std::mutex mutex_;
  platform::AppendFile file_;
  std::string pending_;
};

}  // namespace detail

namespace {

constexpr std::size_t KEPT_LINE_CAPACITY = 16 * 1024;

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
  if (const auto error = file_->write(text, flush_each_record_)) report_write_failure(error);
}

void FileHandler::do_flush() {
  if (!file_) return;
  if (const auto error = file_->flush()) report_write_failure(error);
}

void FileHandler::report_write_failure(const std::error_code& error) {
  // Once per file and process, however many outputs write to it: a full disk
  // would otherwise repeat the report for every record.
  static std::mutex mutex;
  static auto* reported = new std::set<std::filesystem::path>();  // never destroyed
  std::lock_guard lock(mutex);
  if (!reported->insert(path_).second) return;
  std::fprintf(stderr, "--- Logging error ---\nCannot write log file '%s': %s\n",
               path_to_utf8(path_).c_str(), error.message().c_str());
  std::fflush(stderr);
}

void FileHandler::do_close() { file_.reset(); }

void StdoutHandler::emit(const std::string& text) {
  // The standard output is a text stream: on Windows it turns "\n" into CR LF itself.
  // One write of the whole line, so that other writers to the stream do not
  // come between the record and its line break.
  line_.assign(text);
  line_ += '\n';
  std::fwrite(line_.data(), 1, line_.size(), stdout);
  std::fflush(stdout);
  // A rare long record (a stack) does not keep its room.
  if (line_.capacity() > KEPT_LINE_CAPACITY) std::string().swap(line_);
}

void StdoutHandler::do_flush() { std::fflush(stdout); }

}  // namespace zepra::common::log
