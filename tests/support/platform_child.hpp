#pragma once

// The child program of the platform tests (tests/programs/platform_test_child.cpp),
// which the build puts beside the test programs, and helpers to read its reports.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_info.hpp"

namespace zepra::test {

inline std::filesystem::path test_program_dir() {
  return platform::executable_path().parent_path();
}

inline std::filesystem::path platform_test_child() {
#if defined(_WIN32)
  return test_program_dir() / "zepra_platform_test_child.exe";
#else
  return test_program_dir() / "zepra_platform_test_child";
#endif
}

// A path from UTF-8 text, and back (the narrow forms are in the ANSI code page on Windows).
inline std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string path_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The child's report of arguments: one line of hexadecimal bytes per argument.
inline std::vector<std::string> decode_hex_lines(std::string_view report) {
  std::vector<std::string> out;
  std::string current;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i < report.size(); ++i) {
    if (report[i] == '\n') {
      out.push_back(current);
      current.clear();
    } else if (i + 1 < report.size()) {
      current += static_cast<char>(nibble(report[i]) * 16 + nibble(report[i + 1]));
      ++i;
    }
  }
  return out;
}

}  // namespace zepra::test
