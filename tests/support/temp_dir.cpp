/*
 * Gives a test its own directory under the system's temporary folder and removes it afterwards,
 * unless the running test has failed by then.
 */
#include "support/temp_dir.hpp"

#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

namespace zepra::test {

TempDir::TempDir() {
  std::random_device device;
  // Null when no test is running; the name then falls back to "zepra".
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string stem = info ? std::string(info->test_suite_name()) + "." + info->name() : "zepra";
  for (char& c : stem) {
    // Parameterized tests have slashes in their names: "Cases/Suite.Test/0" becomes
    // "Cases_Suite.Test_0", one folder and not three nested ones.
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
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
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

}  // namespace zepra::test
