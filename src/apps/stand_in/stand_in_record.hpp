#pragma once

// Helpers shared by the stand-in programs, which play the platform's updater
// and upload engine so that the bootstrap command runs end to end here.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>
#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include "platform/process_info.hpp"

namespace zepra::stand_in {

inline long current_process_id() {
#if defined(_WIN32)
  return static_cast<long>(_getpid());
#else
  return static_cast<long>(::getpid());
#endif
}

// An environment variable as UTF-8; absent when it is not set or empty.
inline std::optional<std::string> env(const char* name) {
  auto value = platform::get_env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// The path that the UTF-8 `text` names (on Windows by its wide form).
inline std::filesystem::path utf8_path(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The UTF-8 text of `path`.
inline std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Appends the argument list (UTF-8) as one JSON array line to the file named
// by the environment variable `variable`, when it is set.
inline void record_arguments(const char* variable, const std::vector<std::string>& arguments) {
  const auto path = env(variable);
  if (!path) return;
  std::ofstream out(utf8_path(*path), std::ios::app | std::ios::binary);
  out << nlohmann::json(arguments).dump() << '\n';
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes `content` next to `target` and renames it over `target`, so that a
// reader sees the old file or the new one, never half of one.
inline void replace_file(const std::filesystem::path& target, const std::string& content) {
  // A name of this process's own, so that two runs never write one file.
  auto temporary = target;
  temporary += "." + std::to_string(current_process_id()) + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path_text(temporary));
  }
  std::filesystem::permissions(
      temporary, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                     std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                     std::filesystem::perms::others_exec);
  std::filesystem::rename(temporary, target);
}

}  // namespace zepra::stand_in
