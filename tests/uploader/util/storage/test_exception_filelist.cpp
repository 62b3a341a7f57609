/*
 * Checks how exclusion patterns match relative paths, and how the document that carries them is
 * read and applied to a list of source files. The document becomes two lists, one of plain
 * exclusions and one for DRM files, and the search returns a refused file together with the list
 * that caught it.
 */
#include <gtest/gtest.h>

#include "common/util/error.hpp"
#include "uploader/util/storage/exception_filelist.hpp"

namespace zepra::uploader::storage {
namespace {

TEST(ExceptionFileList, PatternsMatchAsDocumented) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  // Matching ignores case. A pattern without a slash is held against the file name at any depth,
  // so "*" matches any/thing while "a*b" fails on a/b, whose name is just "b". An inner or leading
  // slash ties the pattern to the root, and "*" does not cross a slash. A trailing slash means the
  // files below a folder, never a file of that name.
  const Case cases[] = {
      {"*.pdb", "Game.pdb", true},
      {"*.pdb", "bin/x64/Game.PDB", true},
      {"*.pdb", "Game.pdb.txt", false},
      {"bin/*.pdb", "bin/Game.pdb", true},
      {"bin/*.pdb", "bin/x64/Game.pdb", false},
      {"bin/*.pdb", "other/bin/Game.pdb", false},
      {"Saved/Logs/", "Saved/Logs/run.log", true},
      {"Saved/Logs/", "Saved/Logs/old/run.log", true},
      {"Saved/Logs/", "Other/Saved/Logs/run.log", false},
      {"Saved/Logs/", "Saved/Logs", false},
      {"logs/", "Game/Logs/a.txt", true},
      {"logs/", "Game/logs.txt", false},
      {"?.dat", "a.dat", true},
      {"?.dat", "ab.dat", false},
      {"/top.txt", "top.txt", true},
      {"*", "any/thing", true},
      {"a*b", "a/b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exception_pattern_matches(c.pattern, c.path), c.matches)
        << c.pattern << " ~ " << c.path;
  }
}

TEST(ExceptionFileList, DocumentFormAndRefusedFiles) {
  const auto list = read_exception_filelist(nlohmann::ordered_json::parse(
      R"({"exception_filelist": ["*.pdb"], "drm_filelist": ["drm_core.dll"]})"));
  std::vector<SourceFile> files(3);
  files[0].key = "a.txt";
  files[1].key = "bin/Game.pdb";
  files[2].key = "bin/DRM_Core.dll";
  const auto refused = find_refused_file(list, files);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->key, "bin/Game.pdb");
  EXPECT_FALSE(refused->drm);
  // With the .pdb gone, DRM_Core.dll is found through drm_core.dll, again regardless of case.
  files.erase(files.begin() + 1);
  EXPECT_TRUE(find_refused_file(list, files)->drm);
  EXPECT_FALSE(find_refused_file(read_exception_filelist(nlohmann::ordered_json::object()), files));

  // In turn: not an object, a list given as text, an entry that is not text, and an empty pattern.
  for (const char* bad : {R"([])", R"({"exception_filelist": "*.pdb"})",
                          R"({"exception_filelist": [1]})", R"({"drm_filelist": [""]})"}) {
    EXPECT_THROW(read_exception_filelist(nlohmann::ordered_json::parse(bad)), common::ValueError)
        << bad;
  }
}

}  // namespace
}  // namespace zepra::uploader::storage
