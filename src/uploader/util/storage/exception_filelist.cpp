/*
 * Reads two lists of file patterns from a JSON document and finds which source files they name.
 * Reading settles the shape of the document first and refuses empty patterns. The search then goes
 * file by file, trying patterns in list order; for each pattern the matcher picks the part of the
 * path to compare and runs a wildcard match on it.
 */
#include "uploader/util/storage/exception_filelist.hpp"

#include "common/util/error.hpp"

namespace zepra::uploader::storage {

namespace {

constexpr std::size_t MAX_PATTERNS = 10000;

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Glob match of one text without "/" crossing for "*".
bool glob(std::string_view pattern, std::string_view text) {
  // Only the latest "*" is remembered: star is its place in the pattern, mark the end of the text
  // it has taken. For "*.pdb" on "a.b.pdb" the first dot fits but "b" does not fit "p", so mark
  // moves on until the last ".pdb" fits.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && text[t] != '/' &&
               (pattern[p] == '?' || fold(pattern[p]) == fold(text[t]))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '/' && text[t] == '/') {
      ++p;
      // Lets the star take one more character, but no "/": "*" therefore does not match "a/b".
      ++t;
    } else if (star != std::string_view::npos && text[mark] != '/') {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<std::string> read_list(const nlohmann::ordered_json& document, const char* key) {
  std::vector<std::string> out;
  const auto it = document.find(key);
  // A missing or null list counts as an empty one.
  if (it == document.end() || it->is_null()) return out;
  if (!it->is_array()) throw common::ValueError(std::string("\"") + key + "\" is not a list");
  if (it->size() > MAX_PATTERNS) {
    throw common::ValueError(std::string("\"") + key + "\" holds too many patterns");
  }
  for (const auto& item : *it) {
    if (!item.is_string() || item.get<std::string>().empty()) {
      throw common::ValueError(std::string("\"") + key + "\" holds an item that is no pattern");
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

ExceptionFileList read_exception_filelist(const nlohmann::ordered_json& document) {
  if (!document.is_object()) throw common::ValueError("the exception file list is not a map");
  return ExceptionFileList{read_list(document, "exception_filelist"),
                           read_list(document, "drm_filelist")};
}

bool exception_pattern_matches(std::string_view pattern, std::string_view path) {
  std::string_view p = pattern;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  // A pattern of slashes alone names nothing, not everything.
  if (p.empty()) return false;
  if (p.back() == '/') {
    // A folder: one of the path's folders (any of them for a bare name, the
    // leading ones for a path).
    p.remove_suffix(1);
    // For the path "a/b/c.txt", the pattern "b/" is tried against "a" and "b", while "a/b/" is
    // tried against "a" and "a/b". The file name is not tried, since the loop ends after the last
    // slash.
    const bool anywhere = p.find('/') == std::string_view::npos;
    std::size_t begin = 0;
    for (std::size_t end = path.find('/'); end != std::string_view::npos;
         begin = end + 1, end = path.find('/', begin)) {
      if (glob(p, anywhere ? path.substr(begin, end - begin) : path.substr(0, end))) return true;
    }
    return false;
  }
  if (p.find('/') == std::string_view::npos) {
    const std::size_t slash = path.rfind('/');
    return glob(p, slash == std::string_view::npos ? path : path.substr(slash + 1));
  }
  return glob(p, path);
}

std::optional<RefusedFile> find_refused_file(const ExceptionFileList& list,
                                             const std::vector<SourceFile>& files) {
  // The limit of 1 ends the search at the first file named.
  auto refused = find_refused_files(list, files, 1);
  if (refused.empty()) return std::nullopt;
  return std::move(refused.front());
}

std::vector<RefusedFile> find_refused_files(const ExceptionFileList& list,
                                            const std::vector<SourceFile>& files,
                                            std::size_t limit) {
  std::vector<RefusedFile> out;
  for (const auto& file : files) {
    if (out.size() >= limit) break;
    // Returns a pointer into the caller's list, so a pattern is copied only when its file is
    // recorded.
    const auto matching = [&](const std::vector<std::string>& patterns) -> const std::string* {
      for (const auto& pattern : patterns) {
        if (exception_pattern_matches(pattern, file.key)) return &pattern;
      }
      return nullptr;
    };
    if (const std::string* pattern = matching(list.drm)) {
      out.push_back(RefusedFile{file.key, *pattern, true});
    } else if (const std::string* excluded = matching(list.excluded)) {
      out.push_back(RefusedFile{file.key, *excluded, false});
    }
  }
  return out;
}

}  // namespace zepra::uploader::storage
