/*
 * Gives a test a scratch directory and helps it read and compare text files. The constructor names
 * a folder in the system's temporary directory after the running test and a random number, and the
 * destructor removes it unless GoogleTest has recorded a failure by then. The line-break helpers
 * change text only on Windows, so expectations can use "\n" everywhere.
 */
#include "support/temp_dir.hpp"

#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

namespace zepra::test {
namespace {

// Removes what it can below `path`, each entry once. std::filesystem's
// remove_all can loop forever on Windows when an entry stays (a file that this
// process still holds open cannot go there).
void remove_tree(const std::filesystem::path& path) {
  std::error_code ignored;
  // The listing is finished before the first removal, so deleting does not disturb the iterator.
  std::vector<std::filesystem::path> entries;
  for (auto it = std::filesystem::directory_iterator(path, ignored);
       it != std::filesystem::directory_iterator(); it.increment(ignored)) {
    entries.push_back(it->path());
    if (ignored) break;
  }
  for (const auto& entry : entries) {
    // symlink_status does not follow links: a link to a folder is removed itself and the files
    // behind it stay.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(entry, ignored))) {
      remove_tree(entry);
    } else {
      std::filesystem::remove(entry, ignored);
    }
  }
  std::filesystem::remove(path, ignored);
}

}  // namespace

TempDir::TempDir() {
  std::random_device device;
  // Null when no test is running; the folder is then named after "zepra" alone.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string stem = info ? std::string(info->test_suite_name()) + "." + info->name() : "zepra";
  for (char& c : stem) {
    // Names of parameterised tests hold slashes, such as "Cases/SomeTest", which would otherwise
    // make nested folders.
    if (c == '/') c = '_';
  }
  path_ =
      std::filesystem::temp_directory_path() / ("zepra-" + stem + "-" + std::to_string(device()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info && info->result()->Failed()) {
    std::fprintf(stderr, "kept scratch directory %s\n", path_.string().c_str());
    return;
  }
  remove_tree(path_);
}

std::filesystem::path TempDir::write(std::string_view name, std::string_view content) const {
  const std::filesystem::path file = path_ / name;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return file;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string native_line_breaks(std::string_view text) {
  std::string out;
  for (const char c : text) {
#if defined(_WIN32)
    if (c == '\n') out += '\r';
#endif
    out += c;
  }
  return out;
}

std::string unix_line_breaks(std::string_view text) {
#if defined(_WIN32)
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a "\r" right before "\n" goes: "a\r\nb\r" becomes "a\nb\r".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
#else
  return std::string(text);
#endif
}

}  // namespace zepra::test
