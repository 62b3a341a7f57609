#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zepra::test {

// Builds ZIP archives with libarchive's writer, hostile entry names and link
// entries included, so that tests need no binary fixtures.
class ZipBuilder {
 public:
  ZipBuilder& file(std::string name, std::string content, unsigned mode = 0644);
  ZipBuilder& directory(std::string name);
  ZipBuilder& symlink(std::string name, std::string target);
  // Files stored without compression (faster to build, as large as their content).
  ZipBuilder& store();

  // Writes the archive to `path`.
  void write(const std::filesystem::path& path) const;
  // The archive as bytes.
  std::string bytes() const;

 private:
  struct Entry {
    enum Kind { FILE, DIRECTORY, SYMLINK } kind;
    std::string name;
    std::string content;  // file content or link target
    unsigned mode;
  };
  std::vector<Entry> entries_;
  bool store_ = false;
};

}  // namespace zepra::test
