#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "uploader/util/storage/source_tree.hpp"

namespace zepra::uploader::storage {

// The platform's exception file list: names of files that a build must not
// carry. Its JSON form (docs/exception-filelist.md):
//
//   {"exception_filelist": ["*.pdb", "Saved/Logs/"], "drm_filelist": ["drm_core.dll"]}
//
// Both lists are optional. A pattern is matched against a file's path
// relative to the source directory ("/" separators), ignoring ASCII letter
// case: "*" stands for any characters within one path part, "?" for one
// character; a pattern that ends with "/" names a folder and everything below
// it; a pattern without "/" matches the file name in any folder, one with
// "/" the path from the top.
struct ExceptionFileList {
  std::vector<std::string> excluded;
  std::vector<std::string> drm;
};

// Reads the document; throws common::ValueError naming what is not as above
// (not a map, a list that is not a list of non-empty texts, more than 10,000
// patterns).
ExceptionFileList read_exception_filelist(const nlohmann::ordered_json& document);

bool exception_pattern_matches(std::string_view pattern, std::string_view path);

// The first file (in key order) that a list names, with whether it was the
// DRM list, or absent.
struct RefusedFile {
  std::string key;
  std::string pattern;
  bool drm = false;
};
std::optional<RefusedFile> find_refused_file(const ExceptionFileList& list,
                                             const std::vector<SourceFile>& files);
// Every file that a list names, in key order, at most `limit`; a file that
// both lists name counts as the DRM list's.
std::vector<RefusedFile> find_refused_files(const ExceptionFileList& list,
                                            const std::vector<SourceFile>& files,
                                            std::size_t limit);

}  // namespace zepra::uploader::storage
