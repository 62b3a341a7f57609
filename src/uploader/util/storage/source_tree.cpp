/*
 * Lists the files of a build directory and later opens them, making sure that what is read is
 * still what was listed. The walk starts from the canonical root, goes down folder by folder, and
 * records for each file its key, its path and the facts the system gave at that moment. Opening
 * compares those facts with the ones of the open handle, in a fixed order that decides which error
 * is thrown. The size and time check can be repeated on the same handle while the bytes are being
 * read.
 */
#include "uploader/util/storage/source_tree.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "common/util/text.hpp"
#include "common/util/utf8_path.hpp"

namespace fs = std::filesystem;

namespace zepra::uploader::storage {

namespace {

// Compares part by part, not as text, so "/data/build2" is not inside "/data/build". The root
// counts as inside itself. Both paths must be canonical: a ".." or a link left in `canonical`
// would make the answer wrong.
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

// The names Windows gives to devices, whatever follows them after a dot.
bool is_device_name(std::string_view name) {
  // Cut at the first dot, not the last: "nul.tar.gz" gives "nul". Without a dot the whole name is
  // kept.
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> PLAIN = {"CON", "PRN",    "AUX",
                                                            "NUL", "CONIN$", "CONOUT$"};
  for (const auto device : PLAIN) {
    if (common::iequals_ascii(base, device)) return true;
  }
  if (base.size() < 4) return false;
  const std::string_view head = base.substr(0, 3);
  if (!common::iequals_ascii(head, "COM") && !common::iequals_ascii(head, "LPT")) return false;
  // The superscripts take two bytes each in UTF-8, hence the comparison with strings. "COM10" is
  // no device name here, as its number is two digits.
  const std::string_view number = base.substr(3);
  // A digit, or the superscripts one, two and three (U+00B9, U+00B2, U+00B3).
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
         number == "\xC2\xB2" || number == "\xC2\xB3";
}

// One walker serves the whole recursion, so `files` counts towards the limit across all folders.
// `limits` is a reference and has to outlive the walker.
struct Walker {
  fs::path root;
  const SourceLimits& limits;
  std::vector<SourceFile> files;

  // Tests only the last part of the key, since the folders above it were tested before the walk
  // went into them. The message shows the whole key, so that the entry can be found.
  static void check_name(const std::string& name, const std::string& key) {
    if (const auto why = refused_name_reason(name)) {
      throw common::ValueError("the build holds a name that cannot be stored: \"" +
                               common::escape_control_characters(key) + "\" (" + *why + ")");
    }
  }

  void add(const std::string& key, const fs::path& path) {
    // Tested before the file is added: with a limit of 2 the third file throws, while exactly 2
    // are accepted.
    if (files.size() >= limits.max_files) {
      throw common::ValueError("the source directory holds more than " +
                               std::to_string(limits.max_files) + " files");
    }
    if (key.size() > limits.max_key_bytes) {
      throw common::ValueError("the path of a file is longer than " +
                               std::to_string(limits.max_key_bytes) + " bytes: \"" +
                               common::escape_control_characters(key) + "\"");
    }
    platform::FileFacts facts;
    try {
      facts = platform::file_facts_no_follow(path);
    } catch (const std::system_error& error) {
      fail("read", path, error.code());
    }
    // The walk has just seen a regular file at this path, so any other kind means that it was
    // exchanged in between.
    if (!facts.regular) {
      throw common::OSError("the file \"" + common::escape_control_characters(key) +
                            "\" changed while the source directory was read");
    }
    if (facts.size > limits.max_file_bytes) {
      throw common::ValueError("the file \"" + common::escape_control_characters(key) +
                               "\" holds " + std::to_string(facts.size) + " bytes, more than the " +
                               std::to_string(limits.max_file_bytes) +
                               " of the largest object the storage takes");
    }
    files.push_back({key, path, facts.size, facts.modified, facts.identity, facts.changed});
  }

  // The root has depth 0, so with a limit of 128 a folder 128 levels below it is still read and
  // the next level throws.
  void walk(const fs::path& folder, const std::string& prefix, std::size_t depth) {
    if (depth > limits.max_depth) {
      throw common::ValueError("the source directory is nested deeper than " +
                               std::to_string(limits.max_depth) + " folders");
    }
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) fail("read the folder", folder, ec);
    // The increment reports failure through `ec` and then makes the iterator equal to the end. It
    // also clears `ec` on success, so an error left by a skipped link does not survive into the
    // check after the loop.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::directory_entry& entry = *it;
      std::string name = common::path_to_utf8(entry.path().filename());
      if (!common::is_valid_utf8(name)) {
        throw common::ValueError("a file name is not valid UTF-8 text: \"" +
                                 common::escape_control_characters(name) + "\"");
      }
      const std::string key = prefix.empty() ? name : prefix + "/" + name;
      // The status of the entry itself, not of what a link points to; otherwise a link to a folder
      // would be taken for a folder and walked.
      const fs::file_status link_status = entry.symlink_status(ec);
      if (ec) fail("read", entry.path(), ec);
      if (fs::is_symlink(link_status)) {
        const fs::path target = fs::weakly_canonical(entry.path(), ec);
        // A link that leads outside the source directory is not followed, nor
        // a link to a folder (which could lead in a circle).
        if (ec || !is_inside(root, target) || !fs::is_regular_file(target, ec) || ec) continue;
        // Reached only for links that are kept, so a link that is left out does not fail the build
        // by a refused name. The key keeps the link's name while the facts and the bytes come from
        // the target.
        check_name(name, key);
        add(key, target);
      } else if (fs::is_directory(link_status)) {
        check_name(name, key);
        walk(entry.path(), key, depth + 1);
      } else if (fs::is_regular_file(link_status)) {
        check_name(name, key);
        add(key, entry.path());
      }
    }
    // Without this check a listing that broke off halfway would pass for the complete folder, and
    // files would be missing from the build unnoticed.
    if (ec) fail("read the folder", folder, ec);
  }
};

}  // namespace

std::optional<std::string> refused_name_reason(std::string_view name) {
  // Read as unsigned, because the bytes of non-ASCII UTF-8 characters could otherwise be negative
  // and be refused as control characters.
  for (const unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return std::string("a control character");
    if (c == '\\') return std::string("a backslash");
    if (std::string_view("<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      return std::string("the character ") + static_cast<char>(c) + " is not allowed";
    }
  }
  // An empty name is tested first, as back() on it is undefined.
  if (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
    return std::string("a name that ends in a dot or a space");
  }
  if (is_device_name(name)) return std::string("a name of a Windows device");
  return std::nullopt;
}

std::vector<SourceFile> read_source_tree(const fs::path& root, const SourceLimits& limits) {
  std::error_code ec;
  // Also resolves links in the root itself; the targets of links are resolved the same way, and
  // only then can `is_inside` compare the two.
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) fail("open the source directory", root, ec);
  Walker walker{canonical_root, limits, {}};
  walker.walk(canonical_root, "", 0);
  // Directory iteration has no defined order; sorting by the bytes of the key gives the same list
  // for the same files.
  std::sort(walker.files.begin(), walker.files.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.key < b.key; });
  // A member of a local variable is not moved by itself on return; without std::move the whole
  // list would be copied.
  return std::move(walker.files);
}

std::shared_ptr<const platform::ReadOnlyFile> open_source_file(const SourceFile& file) {
  std::shared_ptr<const platform::ReadOnlyFile> opened;
  try {
    opened =
        std::make_shared<const platform::ReadOnlyFile>(platform::ReadOnlyFile::open(file.path));
  } catch (const std::system_error& error) {
    // These two codes are reported as a replaced file, every other failure to open as a plain
    // OSError with the path.
    if (error.code() == std::errc::too_many_symbolic_link_levels ||
        error.code() == std::errc::invalid_argument) {
      throw SourceFileReplaced("the file " + file.key +
                               " is no longer the file of the source directory (" + error.what() +
                               "); nothing of it was read");
    }
    throw common::OSError("cannot open " + common::path_to_utf8(file.path) + ": " + error.what());
  }
  // Taken from the open handle, not the path, so exchanging the file at that path from now on
  // cannot alter which file is being judged.
  platform::FileFacts facts;
  try {
    facts = opened->facts();
  } catch (const std::system_error& error) {
    throw common::OSError("cannot read " + common::path_to_utf8(file.path) + ": " + error.what());
  }
  if (facts.identity != file.identity) {
    throw SourceFileReplaced("the file " + file.key +
                             " was replaced by another file after the source directory was "
                             "read; nothing of it was read");
  }
  // Comes before the status comparison because an ordinary edit usually moves the status time as
  // well; in this order it is reported as a change, and only a difference in the status time alone
  // as a replacement.
  check_unchanged(file, *opened);
  if (facts.changed != file.changed) {
    throw SourceFileReplaced("the file " + file.key +
                             " was replaced, or its status changed, after the source directory "
                             "was read; nothing of it was read");
  }
  return opened;
}

void check_unchanged(const SourceFile& file, const platform::ReadOnlyFile& opened) {
  platform::FileFacts now;
  try {
    now = opened.facts();
  } catch (const std::system_error& error) {
    throw common::OSError("cannot read " + common::path_to_utf8(file.path) + ": " + error.what());
  }
  // Either difference is enough: an append shows in the size, and a rewrite of the same length in
  // the modification time.
  if (now.size != file.size || now.modified != file.modified) {
    throw common::OSError("the file " + file.key +
                          " changed while it was uploaded; nothing torn is kept, upload it again");
  }
}

}  // namespace zepra::uploader::storage
