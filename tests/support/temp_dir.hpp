#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zepra::test {

// A scratch directory removed at the end of the test, kept when the test failed
// so that its files can be looked at.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Writes `content` to `name` (creating parent folders) and returns its path.
  std::filesystem::path write(std::string_view name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// The whole content of a file.
std::string read_file(const std::filesystem::path& path);

// `text` with each "\n" as the system's line break ("\r\n" on Windows), the
// form of the text files that the programs write there (logs, settings).
std::string native_line_breaks(std::string_view text);
// `text` with the system's line breaks made "\n".
std::string unix_line_breaks(std::string_view text);

}  // namespace zepra::test
