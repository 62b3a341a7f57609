#include "common/log/handlers.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <fcntl.h>

#if defined(_WIN32)
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include "common/util/error.hpp"
#include "common/util/utf8_path.hpp"

namespace zepra::common::log {

namespace detail {

// One open log file, shared by the outputs that name it. Records go straight
// to the file descriptor: a flushed record is one write of the OS, and
// buffered records collect in `pending_` until it is full or flushed.
class LogFile {
 public:
  explicit LogFile(const std::filesystem::path& path) {
    // Binary mode: the line break is ours to write, the same on every platform.
#if defined(_WIN32)
    fd_ = ::_wopen(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                   _S_IREAD | _S_IWRITE);
#else
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
#endif
    if (fd_ < 0) {
      const int error = errno;
      throw OSError("Cannot open log file '" + path_to_utf8(path) +
                    "': " + (error ? std::strerror(error) : "unknown error"));
    }
  }

  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  ~LogFile() {
    write_pending();
#if defined(_WIN32)
    ::_close(fd_);
#else
    ::close(fd_);
#endif
  }

  // Each returns 0, or the error number of a write that failed; the records
  // it held are lost, and later records try again (a full disk may get room).
  int write(std::string_view text, bool flush) {
    std::lock_guard lock(mutex_);
    pending_.append(text);
    pending_.append(LOG_LINE_BREAK);
    if (!flush && pending_.size() < BUFFER_SIZE) return 0;
    return write_pending();
  }

  int flush() {
    std::lock_guard lock(mutex_);
    return write_pending();
  }

 private:
  // Records buffered before a write; the buffer is kept for the next ones.
  static constexpr std::size_t BUFFER_SIZE = 64 * 1024;

  int write_pending() {
    int error = 0;
    std::string_view rest = pending_;
    while (!rest.empty()) {
#if defined(_WIN32)
      const auto written = ::_write(fd_, rest.data(), static_cast<unsigned>(rest.size()));
#else
      const auto written = ::write(fd_, rest.data(), rest.size());
#endif
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        error = written < 0 ? errno : EIO;
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
    pending_.clear();
    // A rare long record (a stack) does not keep its room.
    if (pending_.capacity() > 2 * BUFFER_SIZE) std::string().swap(pending_);
    return error;
  }

  std::mutex mutex_;
  int fd_ = -1;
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
