#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zepra::common {

inline constexpr std::string_view DEFAULT_TAG_FORMAT = "v{version}";
inline constexpr std::string_view ERROR_VERSION_STRING = "0.0.0.0";

// What the git tags say about a commit.
struct GitVersionInfo {
  std::string version = std::string(ERROR_VERSION_STRING);
  std::optional<std::string> tag;
  long long commits_ahead = 0;
  std::string commit_hash;  // abbreviated
  bool is_dirty = false;
};

// Where git runs; by default the program "git" found on PATH, in the current
// working directory.
struct GitOptions {
  std::string program = "git";
  std::optional<std::filesystem::path> working_directory;
};

// The program's own version: the installed executable's file version, or, in
// a development run, the version of `commit` from the git tags. Never fails;
// failures are logged on "PyTrellon.Common.Util" and give "0.0.0.0".
std::string get_version(std::string_view commit = "HEAD", std::string_view tag_prefix = "",
                        const GitOptions& git = {});

// The four file-version numbers of `path`'s version resource, "a.b.c.d", or
// "0.0.0.0" after a logged failure naming the step that failed.
std::string get_version_from_file(const std::filesystem::path& path);

// The version of `commit`: the highest tag reachable from it that is exactly
// "[<prefix>-]v<major>.<minor>.<patch>", plus the commits since that tag. All
// defaults without a matching tag (silently) or after a logged failure.
GitVersionInfo get_version_from_commit(std::string_view commit = "HEAD",
                                       std::string_view tag_prefix = "",
                                       const GitOptions& git = {});

// "<major>.<minor>.<patch>.<count>" from the highest tag of `branch` that
// contains `tag_format` (its "{version}" standing for three dot-separated
// numbers), optionally fetching the branch and the tags first. Absent when no
// tag fits (silently) or after a logged failure.
std::optional<std::string> get_version_from_git_tag(
    std::string_view branch, std::string_view tag_format = DEFAULT_TAG_FORMAT,
    bool fetch_branch = false, bool fetch_tags = false, const GitOptions& git = {});

}  // namespace zepra::common
