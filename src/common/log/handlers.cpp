#include "common/log/handlers.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "common/util/error.hpp"
#include "common/util/utf8_path.hpp"

namespace zepra::common::log {

FileHandler::FileHandler(const std::filesystem::path& path, bool flush_each_record)
    : path_(path), flush_each_record_(flush_each_record) {
  // Binary mode: the line break is ours to write, the same on every platform's stream.
  out_.open(path, std::ios::out | std::ios::app | std::ios::binary);
  if (!out_) {
    const int error = errno;
    throw OSError("Cannot open log file '" + path_to_utf8(path) +
                  "': " + (error ? std::strerror(error) : "unknown error"));
  }
}

void FileHandler::emit(const std::string& text) {
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  out_.write(LOG_LINE_BREAK.data(), static_cast<std::streamsize>(LOG_LINE_BREAK.size()));
  if (flush_each_record_) out_.flush();
  if (!out_) report_write_failure();
}

void FileHandler::do_flush() {
  out_.flush();
  if (!out_) report_write_failure();
}

void FileHandler::report_write_failure() {
  const int error = errno;
  // Later records try again (a full disk may get room).
  out_.clear();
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

void FileHandler::do_close() { out_.close(); }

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
