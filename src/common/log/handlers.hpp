#pragma once

#include <filesystem>
#include <fstream>
#include <ostream>

#include "common/log/logger.hpp"

namespace zepra::common::log {

// The line break after every record of the file and standard-output outputs:
// CR LF on Windows, LF elsewhere.
#if defined(_WIN32)
inline constexpr std::string_view LOG_LINE_BREAK = "\r\n";
#else
inline constexpr std::string_view LOG_LINE_BREAK = "\n";
#endif

// Appends records, UTF-8, to a file. Each record is written whole and flushed
// at once, so a crash loses nothing that was logged and readers see whole lines.
class FileHandler : public Handler {
 public:
  // Opens `path` for appending; throws OSError when it cannot be opened. The
  // directory must exist.
  explicit FileHandler(const std::filesystem::path& path);

  const std::filesystem::path& path() const noexcept { return path_; }

 protected:
  void emit(const std::string& text) override;
  void do_flush() override;
  void do_close() override;

 private:
  std::filesystem::path path_;
  std::ofstream out_;
};

// Writes records to standard output.
class StdoutHandler : public Handler {
 protected:
  void emit(const std::string& text) override;
  void do_flush() override;
};

}  // namespace zepra::common::log
