/*
 * Works out a four-part version number either from an executable's version resource or from git
 * tags. A packaged run reads its own file, while other runs ask git for the highest matching tag
 * and append the number of commits made since it. The git lookups share run_git, which throws on a
 * failed command when asked to, and the small parsers that clean and check its output. The public
 * functions catch those exceptions, log them and return a fallback value, so callers test the
 * result instead of handling errors.
 */
#include "common/util/version.hpp"

#include <charconv>
#include <cstring>
#include <regex>
#include <vector>

#include "common/core/constants.hpp"
#include "common/log/logger.hpp"
#include "common/util/error.hpp"
#include "platform/file_version.hpp"
#include "platform/process.hpp"
#include "platform/process_info.hpp"

namespace zepra::common {
namespace {

ZEPRA_DEFINE_ERROR_KIND(CalledProcessError, Error);

log::Logger& util_logger() { return log::get_logger(UTIL_LOGGER_NAME); }

std::string trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

std::vector<std::string> non_empty_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The last line ends at text.size(), which puts `start` one past the size and ends the loop.
  // "a\r\n\nb" gives "a" and "b".
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// Joins the arguments for error messages only; nothing is quoted, so the result is not fit to be
// run as a command.
std::string command_text(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& arg : argv) out += (out.empty() ? "" : " ") + arg;
  return out;
}

// Runs git without a shell; `check` turns a non-zero exit status into an error.
platform::ProcessResult run_git(const GitOptions& git, std::vector<std::string> args, bool check) {
  // `args` is a by-value copy, so putting the program in front as the first argument does not
  // affect the caller.
  args.insert(args.begin(), git.program);
  platform::ProcessOptions options;
  options.capture_output = true;
  options.working_directory = git.working_directory;
  platform::ProcessResult result = platform::run_process(args, options);
  if (check && result.exit_code != 0) {
    std::string message = "Command '" + command_text(args) + "' returned non-zero exit status " +
                          std::to_string(result.exit_code) + ".";
    if (std::string detail = trim(result.standard_error); !detail.empty()) message += " " + detail;
    throw CalledProcessError(message);
  }
  return result;
}

long long parse_count(const std::string& text) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The parse must consume the whole text: "12a" stops at the "a" and is refused, as is an empty
  // output, instead of passing as a count.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    throw ValueError("invalid literal for int() with base 10: '" + text + "'");
  }
  return value;
}

// Puts a backslash before each regex metacharacter, so "a.b" becomes "a\.b" and matches only that
// literal text.
std::string regex_escape(std::string_view text) {
  static const std::string special = R"(\^$.|?*+()[]{})";
  std::string out;
  for (char c : text) {
    if (special.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string get_version(std::string_view commit, std::string_view tag_prefix,
                        const GitOptions& git) {
  // In a packaged run `commit`, `tag_prefix` and `git` are ignored, and a failure gives the error
  // version without falling back to git. The catch is for executable_path(), since
  // get_version_from_file handles its own exceptions.
  if (IS_CURRENT_PROCESS_EXECUTABLE()) {
    try {
      return get_version_from_file(platform::executable_path());
    } catch (...) {
      util_logger().error("Failed to get version from EXE: " + describe_current_exception());
      return std::string(ERROR_VERSION_STRING);
    }
  }
  return get_version_from_commit(commit, tag_prefix, git).version;
}

std::string get_version_from_file(const std::filesystem::path& path) {
  const std::string error_version(ERROR_VERSION_STRING);
  // Logs the failed step and yields the error version, so each check below can leave with a single
  // return.
  const auto fail = [&](std::string_view step) {
    util_logger().error("Failed to get version from file: " + std::string(step));
    return error_version;
  };
  try {
    const std::filesystem::path file =
        std::filesystem::weakly_canonical(std::filesystem::absolute(path));
    const std::uint32_t size = platform::file_version_info_size(file);
    if (size == 0) return fail("GetFileVersionInfoSizeW failed");
    const auto block = platform::file_version_info(file, size);
    if (!block) return fail("GetFileVersionInfoW failed");
    const auto value = platform::query_fixed_file_info(*block);
    if (!value) return fail("VerQueryValueW for version info failed");
    // The block must hold at least a full struct, or the memcpy below would read past its end.
    if (value->empty() || value->data() == nullptr ||
        value->size() < sizeof(platform::VsFixedFileInfo)) {
      return fail("Invalid version info struct.");
    }
    platform::VsFixedFileInfo info;
    // Copying the bytes into a local struct makes no demand on the alignment of the source.
    std::memcpy(&info, value->data(), sizeof info);
    return std::to_string(info.dwFileVersionMS >> 16) + "." +
           std::to_string(info.dwFileVersionMS & 0xFFFF) + "." +
           std::to_string(info.dwFileVersionLS >> 16) + "." +
           std::to_string(info.dwFileVersionLS & 0xFFFF);
  } catch (...) {
    util_logger().error("Failed to get version from EXE: " + describe_current_exception());
    return error_version;
  }
}

GitVersionInfo get_version_from_commit(std::string_view commit, std::string_view tag_prefix,
                                       const GitOptions& git) {
  const std::string commit_text(commit);
  try {
    // Git lists the tags reachable from the commit in descending version order, so the first one
    // that matches below is the highest.
    const auto tags =
        run_git(git, {"tag", "--sort=-version:refname", "--merged", commit_text}, true);
    std::string pattern = "^";
    // Escaping makes the prefix match literally. With the prefix "app" the tag "app-v1.2.3" fits;
    // with none it does not, because the whole line has to match.
    if (!tag_prefix.empty()) pattern += regex_escape(tag_prefix) + "-";
    pattern += R"(v([0-9]+)\.([0-9]+)\.([0-9]+)$)";
    const std::regex tag_regex(pattern);

    std::optional<std::string> tag;
    std::smatch match;
    std::string major, minor, patch;
    for (const std::string& line : non_empty_lines(trim(tags.standard_output))) {
      if (std::regex_match(line, match, tag_regex)) {
        tag = line;
        // `match` points into `line`, which is gone after the loop, so the tag and its numbers are
        // copied out here.
        major = match[1], minor = match[2], patch = match[3];
        break;
      }
    }
    if (!tag) return {};

    GitVersionInfo info;
    info.tag = tag;
    // The range "tag..commit" counts commits reachable from the commit but not from the tag, and
    // is 0 when the tag sits on the commit itself.
    info.commits_ahead = parse_count(trim(
        run_git(git, {"rev-list", "--count", *tag + ".." + commit_text}, true).standard_output));
    info.commit_hash =
        trim(run_git(git, {"rev-parse", "--short", commit_text}, true).standard_output);
    // The dirty flag describes the working tree, so it is filled in only when the argument is
    // literally "HEAD". The exit status is the answer here, 1 meaning differences, hence no check.
    if (commit == "HEAD") {
      info.is_dirty = run_git(git, {"diff-index", "--quiet", "HEAD", "--"}, false).exit_code != 0;
    }
    info.version = major + "." + minor + "." + patch + "." + std::to_string(info.commits_ahead);
    return info;
  } catch (...) {
    util_logger().error("Failed to get version from commit " + commit_text + ": " +
                        describe_current_exception());
    // A failure in a late step also discards what `info` had gathered, so callers get all defaults
    // and not a half-filled result.
    return {};
  }
}

std::optional<std::string> get_version_from_git_tag(std::string_view branch,
                                                    std::string_view tag_format, bool fetch_branch,
                                                    bool fetch_tags, const GitOptions& git) {
  const std::string branch_text(branch);
  try {
    // A non-zero exit from the branch fetch is tolerated and the lookup goes on with the refs
    // already present; one from the tag fetch ends it with no version.
    if (fetch_branch) run_git(git, {"fetch", "origin", branch_text}, false);
    if (fetch_tags) run_git(git, {"fetch", "--prune", "--tags", "origin", "--force"}, true);
    const auto tags = run_git(
        git, {"tag", "--list", "--merged", branch_text, "--sort", "-version:refname"}, true);

    std::string expression(tag_format);
    constexpr std::string_view placeholder = "{version}";
    for (auto at = expression.find(placeholder); at != std::string::npos;
         at = expression.find(placeholder, at)) {
      const std::string group = R"(([0-9]+\.[0-9]+\.[0-9]+))";
      expression.replace(at, placeholder.size(), group);
      // Moves past the inserted group before searching again. The default "v{version}" becomes
      // "v([0-9]+\.[0-9]+\.[0-9]+)".
      at += group.size();
    }
    const std::regex tag_regex(expression);
    std::optional<std::string> tag_name;
    for (const std::string& line : non_empty_lines(tags.standard_output)) {
      std::smatch match;
      if (std::regex_search(line, match, tag_regex)) {
        tag_name = match.str(0);
        break;
      }
    }
    if (!tag_name) return std::nullopt;

    std::smatch numbers;
    static const std::regex version_regex(R"([0-9]+\.[0-9]+\.[0-9]+)");
    // A format without the placeholder can match a tag that has no three-part number; the throw is
    // caught below, logged and returned as no version.
    if (!std::regex_search(*tag_name, numbers, version_regex)) {
      throw ValueError("No version in tag '" + *tag_name + "'");
    }
    const std::string version = numbers.str(0);
    // Resolves the tag to the commit it marks, which then starts the range to count.
    const std::string tag_commit =
        trim(run_git(git, {"rev-list", "-n", "1", *tag_name}, true).standard_output);
    const long long count = parse_count(
        trim(run_git(git, {"rev-list", "--count", tag_commit + ".." + branch_text}, true)
                 .standard_output));
    return version + "." + std::to_string(count);
  } catch (...) {
    util_logger().error("Failed to get version from git tag: " + describe_current_exception());
    return std::nullopt;
  }
}

}  // namespace zepra::common
