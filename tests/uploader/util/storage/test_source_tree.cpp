// The source directory as the engine reads it: the names it refuses (and how
// a message shows them), the bounds, and the one open of each file that must
// be the file the walk found.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/util/text.hpp"
#include "support/temp_dir.hpp"
#include "support/windows_skip.hpp"
#include "uploader/util/storage/source_tree.hpp"

namespace fs = std::filesystem;

namespace zepra::uploader::storage {
namespace {

using test::TempDir;

// A null reason marks a name that must be accepted; otherwise the text must match the refusal
// exactly. Accepted names sit close to refused ones on purpose: "COM10" passes while "COM1" does
// not, and "nul_file" passes while "Nul.txt" does not, so a check by prefix alone would fail here.
TEST(SourceNames, NamesNoReaderOfTheKeysCanHoldOrThatForgeConsoleLinesAreRefused) {
  // Two literals depend on how they are spelled. The name with a NUL inside is built with its
  // length of 8, since a plain C string would end at "nul". The "\x9b" literal is split before
  // "c1.txt" because a hex escape takes every hex digit that follows it.
  const std::pair<std::string, const char*> cases[] = {
      {"Game.pak", nullptr},
      {"\xeb\xa0\x88\xeb\xb2\xa8 01.pak", nullptr},
      {".hidden", nullptr},
      {"a.b.c", nullptr},
      {"CONFIG.ini", nullptr},  // only the device names themselves
      {"COM10", nullptr},
      {"nul_file", nullptr},
      {"\xc2\x9b"
       "c1.txt",
       nullptr},  // C1: escaped in messages, a name elsewhere
      {"back\\slash..\\..\\evil.dll", "a backslash"},
      {"line\nbreak.txt", "a control character"},
      {"\x1b[31mred.txt", "a control character"},
      {std::string("nul\0byte", 8), "a control character"},
      {"del\x7f.txt", "a control character"},
      {"tab\there", "a control character"},
      {"a<b", "the character < is not allowed"},
      {"a>b", "the character > is not allowed"},
      {"c:stream", "the character : is not allowed"},
      {"say \"hi\"", "the character \" is not allowed"},
      {"pipe|d", "the character | is not allowed"},
      {"what?.txt", "the character ? is not allowed"},
      {"*.pak", "the character * is not allowed"},
      {"ends with a dot.", "a name that ends in a dot or a space"},
      {"ends with a space ", "a name that ends in a dot or a space"},
      {"CON", "a name of a Windows device"},
      {"con", "a name of a Windows device"},
      {"Nul.txt", "a name of a Windows device"},
      {"aux.tar.gz", "a name of a Windows device"},
      {"PRN .log", "a name of a Windows device"},
      {"COM1", "a name of a Windows device"},
      {"lpt9.dat", "a name of a Windows device"},
      {"COM\xc2\xb9", "a name of a Windows device"},
      {"conin$", "a name of a Windows device"},
      {"CONOUT$.txt", "a name of a Windows device"},
  };
  for (const auto& [name, reason] : cases) {
    // The trace shows the escaped name, since some cases hold a newline, an ESC or a NUL that
    // would garble the test output.
    SCOPED_TRACE(common::escape_control_characters(name));
    // The null pointer is turned into nullopt first: building a std::string from a null pointer is
    // undefined.
    EXPECT_EQ(refused_name_reason(name),
              reason ? std::optional<std::string>(reason) : std::nullopt);
  }
}

// Links are judged by where they lead: one to a file inside the build is listed under its own
// name, while those leading outside are left out without an error.
TEST(SourceTree, KeysAreRelativeAndLinksOutsideAreNotFollowed) {
  ZEPRA_SKIP_ON_WINDOWS("plants symbolic links, which Wine cannot make");
  TempDir dir;
  dir.write("outside/secret.txt", "not part of the build");
  dir.write("build/a.txt", "a");
  dir.write("build/sub/b.txt", "b");
  fs::create_symlink(dir / "outside" / "secret.txt", dir / "build" / "leak.txt");
  fs::create_directory_symlink(dir / "outside", dir / "build" / "leak_dir");
  fs::create_symlink(dir / "build" / "a.txt", dir / "build" / "sub" / "alias.txt");
  std::vector<std::string> keys;
  for (const auto& file : read_source_tree(dir / "build")) keys.push_back(file.key);
  // The comparison includes the order, so the walk has to return its keys sorted, with forward
  // slashes and relative to the root it was given.
  EXPECT_EQ(keys, (std::vector<std::string>{"a.txt", "sub/alias.txt", "sub/b.txt"}));
  // A root that is not there is an OSError, kept apart from the ValueError for a tree that breaks
  // a rule.
  EXPECT_THROW(read_source_tree(dir / "missing"), common::OSError);
  SourceLimits limits;
  // The build yields three files, one of them through the alias, so a bound of 2 must fail the
  // walk rather than cut the list short.
  limits.max_files = 2;
  EXPECT_THROW(read_source_tree(dir / "build", limits), common::ValueError);
}

// A walk refuses the whole tree at the first refused name of a file or folder
// that would be uploaded; links that are not followed do not count.
TEST(SourceTree, RefusedNamesFailTheWalkWithTheEscapedPath) {
  ZEPRA_SKIP_ON_WINDOWS(
      "these names cannot be made on Windows at all (the reason the walk refuses them)");
  struct Case {
    std::string file;  // below the build
    std::string shown;
  };
  // For a refused folder the message stops at the folder: "COM1/inside.txt" is reported as "COM1".
  // In the second row the newline must come out as a backslash and an n.
  const Case cases[] = {
      {"data/back\\slash..\\..\\evil.dll", "data/back\\slash..\\..\\evil.dll"},
      {"data/fake\n2024-01-01 INFO done.txt", "data/fake\\n2024-01-01 INFO done.txt"},
      {"COM1/inside.txt", "COM1"},
      {"logs/trailing./x.txt", "logs/trailing."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    // Each case gets its own tree, so a refused name left by one case cannot cause the refusal in
    // the next.
    TempDir dir;
    dir.write("build/ok.txt", "fine");
    dir.write("build/" + c.file, "refused");
    try {
      read_source_tree(dir / "build");
      // FAIL returns from the whole test, so the cases after it do not run.
      FAIL() << "the tree was taken";
    } catch (const common::ValueError& error) {
      // The quotes on both sides pin the whole path: a message naming "COM1/inside.txt" would not
      // contain "COM1" directly followed by a quote.
      EXPECT_NE(std::string(error.what()).find("\"" + c.shown + "\""), std::string::npos)
          << error.what();
      // A raw newline would let a file name start a line of its own in the log, as the forged INFO
      // entry tries to.
      EXPECT_EQ(std::string(error.what()).find('\n'), std::string::npos);
    }
  }
  TempDir dir;
  dir.write("outside.txt", "x");
  dir.write("build/ok.txt", "fine");
  // The same name on a regular file would fail the walk. Here only ok.txt is counted, so the name
  // check must not reach links that are left out.
  fs::create_symlink(dir / "outside.txt", dir / "build" / "NUL");  // not followed
  EXPECT_EQ(read_source_tree(dir / "build").size(), 1u);
}

// A file and a link to it must both report the facts of the one real file, because the later open
// compares against what is stored here.
TEST(SourceTree, FilesCarryTheIdentityAndFactsOfTheFileThatIsRead) {
  ZEPRA_SKIP_ON_WINDOWS("plants symbolic links, which Wine cannot make");
  TempDir dir;
  dir.write("build/a.txt", "alpha");
  fs::create_directories(dir / "build" / "sub");
  fs::create_symlink(dir / "build" / "a.txt", dir / "build" / "sub" / "alias.txt");
  const auto files = read_source_tree(dir / "build");
  ASSERT_EQ(files.size(), 2u);
  // The expected facts are read from a.txt itself, without following links, and both entries are
  // held against them.
  const platform::FileFacts facts = platform::file_facts_no_follow(dir / "build" / "a.txt");
  for (const auto& file : files) {
    SCOPED_TRACE(file.key);
    EXPECT_EQ(file.identity, facts.identity);
    EXPECT_EQ(file.size, 5u);
    EXPECT_EQ(file.modified, facts.modified);
    // A link is read at its target, which holds no link.
    EXPECT_EQ(fs::canonical(file.path), fs::canonical(dir / "build" / "a.txt"));
  }
  // By key order the second entry is "sub/alias.txt". The loop resolves both sides and would
  // accept the link's own path; this line demands that the stored path is already the target.
  EXPECT_EQ(files[1].path, fs::canonical(dir / "build" / "a.txt"));
  SourceLimits limits;
  // "alpha" has 5 bytes, one more than allowed.
  limits.max_file_bytes = 4;
  EXPECT_THROW(read_source_tree(dir / "build", limits), common::ValueError);
  // The limits are reset so that only the key bound can cause the next refusal: "a.txt" has 5
  // bytes and fits in 8, "sub/alias.txt" has 13 and does not.
  limits = {};
  limits.max_key_bytes = 8;
  EXPECT_THROW(read_source_tree(dir / "build", limits), common::ValueError);
}

// What stands at a file's name after the walk: only the file itself is
// opened; a link or another file in its place is refused before a byte is
// read, a file that changed is refused as changed.
TEST(SourceTree, OpenTakesOnlyTheFileTheWalkFound) {
  ZEPRA_SKIP_ON_WINDOWS("plants symbolic links, which Wine cannot make");
  struct Case {
    const char* name;
    // Runs after the walk and before the second open, and changes what stands at the walked path.
    std::function<void(const TempDir&, const fs::path&)> swap;
    bool replaced;  // else: changed
  };
  const Case cases[] = {
      {"a link to a file outside",
       [](const TempDir& dir, const fs::path& file) {
         fs::remove(file);
         fs::create_symlink(dir / "secret.key", file);
       },
       true},
      {"a link to another file of the build",
       [](const TempDir& dir, const fs::path& file) {
         fs::remove(file);
         fs::create_symlink(dir / "build" / "other.bin", file);
       },
       true},
      {"another file with the same size and time",
       [](const TempDir& dir, const fs::path& file) {
         // The time is read before the original is gone and then put on the decoy. Both contents
         // are 13 bytes long, so neither size nor modification time can tell the two files apart.
         const auto time = fs::last_write_time(file);
         dir.write("decoy.bin", "SECRET-SECRET");
         fs::last_write_time(dir / "decoy.bin", time);
         fs::rename(dir / "decoy.bin", file);
       },
       true},
      {"the file made anew with the old size and times (the number may come back)",
       [](const TempDir& dir, const fs::path& file) {
         // The file system may give the new file the number of the removed one, so this case needs
         // more than the number, the size and the modification time to be noticed.
         const auto time = fs::last_write_time(file);
         fs::remove(file);
         dir.write("build/game.bin", "SECRET-SECRET");
         fs::last_write_time(file, time);
       },
       true},
      {"a folder",
       [](const TempDir&, const fs::path& file) {
         fs::remove(file);
         fs::create_directories(file);
       },
       true},
      {"the same file grown",
       [](const TempDir&, const fs::path& file) { std::ofstream(file, std::ios::app) << "more"; },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("secret.key", "SECRET-SECRET");
    dir.write("build/other.bin", "other bytes..");
    const fs::path file = dir.write("build/game.bin", "build's bytes");
    const auto files = read_source_tree(dir / "build");
    // The cases swap game.bin, so the entry opened must be that one; it sorts before other.bin.
    ASSERT_EQ(files[0].key, "game.bin");
    // Opening works before the swap, which ties the refusal below to the swap alone.
    EXPECT_NE(open_source_file(files[0]), nullptr);
    c.swap(dir, file);
    try {
      open_source_file(files[0]);
      FAIL() << "opened";
    } catch (const SourceFileReplaced& error) {
      // Handlers are tried in order, so a replaced file is caught here before the general OSError
      // handler. Each handler then checks that its kind of refusal was the expected one.
      EXPECT_TRUE(c.replaced) << error.what();
      EXPECT_NE(std::string(error.what()).find("game.bin"), std::string::npos) << error.what();
    } catch (const common::OSError& error) {
      EXPECT_FALSE(c.replaced) << error.what();
      EXPECT_NE(std::string(error.what()).find("game.bin changed while it was uploaded"),
                std::string::npos)
          << error.what();
    }
  }
}

}  // namespace
}  // namespace zepra::uploader::storage
