#include "uploader/util/storage/source_tree.hpp"

#include <algorithm>
#include <system_error>

#include "common/util/crypto/encoding.hpp"
#include "common/util/utf8_path.hpp"
#include "common/util/text.hpp"

namespace fs = std::filesystem;

namespace zepra::uploader::storage {

namespace {

bool is_inside(const fs::path& canonical_root, const fs::path& canonical) {
  auto root_it = canonical_root.begin();
  auto it = canonical.begin();
  for (; root_it != canonical_root.end(); ++root_it, ++it) {
    if (it == canonical.end() || *it != *root_it) return false;
  }
  return true;
}

[[noreturn]] void fail(const std::string& action, const fs::path& path, const std::error_code& ec) {
  throw common::OSError("cannot " + action + " " + common::path_to_utf8(path) + ": " +
                        ec.message());
}

std::int64_t ticks(fs::file_time_type time) {
  return static_cast<std::int64_t>(time.time_since_epoch().count());
}

struct Walker {
  fs::path root;
  const SourceLimits& limits;
  std::vector<SourceFile> files;

  void walk(const fs::path& folder, const std::string& prefix, std::size_t depth) {
    if (depth > limits.max_depth) {
      throw common::ValueError("the source directory is nested deeper than " +
                               std::to_string(limits.max_depth) + " folders");
    }
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) fail("read the folder", folder, ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::directory_entry& entry = *it;
      std::string name = common::path_to_utf8(entry.path().filename());
      if (!common::is_valid_utf8(name)) {
        throw common::ValueError("a file name is not valid UTF-8 text: " + name);
      }
      const std::string key = prefix.empty() ? name : prefix + "/" + name;
      const fs::file_status link_status = entry.symlink_status(ec);
      if (ec) fail("read", entry.path(), ec);
      if (fs::is_symlink(link_status)) {
        const fs::path target = fs::weakly_canonical(entry.path(), ec);
        // A link that leads outside the source directory is not followed, nor
        // a link to a folder (which could lead in a circle).
        if (ec || !is_inside(root, target) || fs::is_directory(target, ec)) continue;
      }
      const fs::file_status status = entry.status(ec);
      if (ec) continue;  // a dangling link
      if (fs::is_directory(status)) {
        walk(entry.path(), key, depth + 1);
      } else if (fs::is_regular_file(status)) {
        if (files.size() >= limits.max_files) {
          throw common::ValueError("the source directory holds more than " +
                                   std::to_string(limits.max_files) + " files");
        }
        SourceFile file;
        file.key = key;
        file.path = entry.path();
        file.size = fs::file_size(entry.path(), ec);
        if (ec) fail("read the size of", entry.path(), ec);
        file.modified = ticks(fs::last_write_time(entry.path(), ec));
        if (ec) fail("read the time of", entry.path(), ec);
        files.push_back(std::move(file));
      }
    }
    if (ec) fail("read the folder", folder, ec);
  }
};

}  // namespace

std::vector<SourceFile> read_source_tree(const fs::path& root, const SourceLimits& limits) {
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) fail("open the source directory", root, ec);
  Walker walker{canonical_root, limits, {}};
  walker.walk(canonical_root, "", 0);
  std::sort(walker.files.begin(), walker.files.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.key < b.key; });
  return std::move(walker.files);
}

SourceFile restat(const SourceFile& file) {
  SourceFile now = file;
  std::error_code ec;
  now.size = fs::file_size(file.path, ec);
  if (ec) fail("read the size of", file.path, ec);
  now.modified = ticks(fs::last_write_time(file.path, ec));
  if (ec) fail("read the time of", file.path, ec);
  return now;
}

}  // namespace zepra::uploader::storage
