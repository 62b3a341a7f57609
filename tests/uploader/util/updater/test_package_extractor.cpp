/*
 * Feeds built zip archives to the package extractor and checks what lands on disk. Entry names are
 * tested alone first, then whole archives with hostile entries are unpacked into a folder whose
 * parent is watched for strays. Further tests cover file modes and replacement, the caps on
 * entries and bytes, and an archive that expands far beyond its size. Refused entries show up in
 * the report as skipped, while a broken or oversized archive ends in ArchiveError.
 */
#include <algorithm>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <windows.h>
#endif

#include "support/temp_dir.hpp"
#include "support/windows_skip.hpp"
#include "support/zip_bomb.hpp"
#include "support/zip_builder.hpp"
#include "uploader/util/updater/package_extractor.hpp"

namespace zepra::uploader::updater {
namespace {

namespace fs = std::filesystem;

// Every path below `root`, links not followed, relative to `root`.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    out.push_back(fs::relative(it->path(), root).generic_string());
  }
  // Directory iteration has no fixed order, so the paths are sorted to keep results stable.
  std::sort(out.begin(), out.end());
  return out;
}

// An empty result means the name is refused. Dots inside a part are harmless, so "a..b/c.." stays
// as it is, while a part that is exactly ".." refuses the name even where it would stay inside, as
// in "a\..\x".
TEST(SafeEntryPathTest, RefusesEscapesWithEitherSeparator) {
  const std::pair<std::string, std::string> cases[] = {
      {"ZEPRAUpdater/ZEPRAUpdater.exe", "ZEPRAUpdater/ZEPRAUpdater.exe"},
      {"ZEPRAUpdater\\ZEPRAUpdater.exe", "ZEPRAUpdater/ZEPRAUpdater.exe"},
      {"./a//b/./c", "a/b/c"},
      {"a..b/c..", "a..b/c.."},
      {"../x", ""},
      {"a/../../x", ""},
      {"a\\..\\x", ""},
      {"..", ""},
      {"/etc/passwd", ""},
      {"\\x", ""},
      {"C:\\x", ""},
      {"c:x", ""},
      {"\\\\server\\share\\x", ""},
      {"//server/share/x", ""},
      {"a/b:stream", ""},
      {"", ""},
      {".", ""},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(safe_entry_path(name).generic_string(), expected);
  }
}

// The last two fields may be left out of a row: prepare is then empty and fails is false.
struct HostileCase {
  const char* name;
  std::function<void(test::ZipBuilder&, const fs::path& outside)> add;
  // Set up the destination before extracting (e.g. plant a link).
  std::function<void(const fs::path& destination, const fs::path& outside)> prepare;
  // True when the whole extraction must throw instead of skipping the entry.
  bool fails;
};

// Each hostile entry stands between two harmless ones, which shows both that nothing escapes and
// that skipping one entry does not end the extraction.
TEST(PackageExtractorTest, HostileEntriesNeverWriteOutsideAndHarmlessOnesStillArrive) {
  ZEPRA_SKIP_ON_WINDOWS("plants symbolic links, which Wine cannot make");
  using B = test::ZipBuilder;
  const HostileCase cases[] = {
      {"dot-dot slash", [](B& z, auto&) { z.file("../evil.txt", "x"); }},
      {"dot-dot inside", [](B& z, auto&) { z.file("ZEPRAUpdater/../../evil.txt", "x"); }},
      {"dot-dot backslash", [](B& z, auto&) { z.file("..\\evil.txt", "x"); }},
      {"dot-dot backslash inside",
       [](B& z, auto&) { z.file("ZEPRAUpdater\\..\\..\\evil.txt", "x"); }},
      {"absolute", [](B& z, const fs::path& o) { z.file((o / "evil.txt").string(), "x"); }},
      {"backslash root", [](B& z, auto&) { z.file("\\evil.txt", "x"); }},
      {"drive prefix", [](B& z, auto&) { z.file("C:\\evil.txt", "x").file("C:evil.txt", "x"); }},
      {"unc prefix",
       [](B& z, auto&) {
         z.file("\\\\server\\share\\evil.txt", "x").file("//server/share/evil.txt", "x");
       }},
      {"symlink out then write through it",
       [](B& z, const fs::path& o) {
         // Two steps: if the link were created, the second entry would be written through it into
         // the outside folder.
         z.symlink("ZEPRAUpdater/link", o.string()).file("ZEPRAUpdater/link/evil.txt", "x");
       }},
      {"relative symlink out",
       [](B& z, auto&) {
         // Seen from install/ZEPRAUpdater, ".." is the install folder and "../.." is the folder
         // above it, so the link would lead out of the destination.
         z.symlink("ZEPRAUpdater/up", "../..").file("ZEPRAUpdater/up/evil.txt", "x");
       }},
      {"symlink as the executable",
       [](B& z, auto&) { z.symlink("ZEPRAUpdater/ZEPRAUpdater.exe", "/bin/sh"); }},
      {"symlink as the top folder",
       [](B& z, const fs::path& o) { z.symlink("top", o.string()).file("top/evil.txt", "x"); }},
      {"symlink over the victim",
       [](B& z, const fs::path& o) {
         // If the link were made and then opened for writing, the second entry would overwrite the
         // victim outside.
         z.symlink("ZEPRAUpdater/victim.txt", (o / "victim.txt").string())
             .file("ZEPRAUpdater/victim.txt", "overwritten");
       }},
      {"alternate data stream", [](B& z, auto&) { z.file("ZEPRAUpdater/ok.txt:stream", "x"); }},
      {"planted link in destination", [](B& z, auto&) { z.file("planted/evil.txt", "x"); },
       [](const fs::path& d, const fs::path& o) { fs::create_directory_symlink(o, d / "planted"); },
       true},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root;
    // Outside is the direct parent of the destination, so a single "../" that got through would
    // leave its file where the listing below finds it.
    const fs::path outside = root.path();
    const fs::path destination = root / "install";
    fs::create_directory(destination);
    root.write("victim.txt", "untouched");
    // The planted link has to be there before extraction starts, as it stands for a destination
    // that was already tampered with.
    if (c.prepare) c.prepare(destination, outside);

    test::ZipBuilder zip;
    zip.file("ZEPRAUpdater/before.txt", "before");
    c.add(zip, outside);
    zip.file("ZEPRAUpdater/after.txt", "after");
    zip.write(root / "package.zip");

    if (c.fails) {
      // A link already in the destination is an error for the whole package, not an entry to skip.
      EXPECT_THROW(extract_zip_package(root / "package.zip", destination), ArchiveError);
    } else {
      const ExtractReport report = extract_zip_package(root / "package.zip", destination);
      // The hostile entry must be reported, not dropped silently.
      EXPECT_FALSE(report.skipped.empty());
      EXPECT_EQ(test::read_file(destination / "ZEPRAUpdater/after.txt"), "after");
    }
    // Holds for the failing case too: entries written before the error stay on disk, so a failed
    // extraction does not roll back.
    EXPECT_EQ(test::read_file(destination / "ZEPRAUpdater/before.txt"), "before");
    EXPECT_EQ(test::read_file(root / "victim.txt"), "untouched");
    // Outside the destination only what the test put there.
    std::vector<std::string> outside_entries;
    for (const auto& entry : fs::directory_iterator(outside)) {
      outside_entries.push_back(entry.path().filename().string());
    }
    std::sort(outside_entries.begin(), outside_entries.end());
    // The exact list catches a stray file of whatever name, not just evil.txt.
    EXPECT_EQ(outside_entries, (std::vector<std::string>{"install", "package.zip", "victim.txt"}));
    for (const std::string& path : tree(destination)) {
      // No link from an archive may exist in the destination; the one exception is the link the
      // test planted itself.
      EXPECT_FALSE(fs::is_symlink(destination / path) && path != "planted") << path;
    }
  }
}

TEST(PackageExtractorTest, ReplacesFilesCreatesFoldersAndKeepsOnlyTheExecutableBit) {
  test::TempDir root;
  root.write("install/ZEPRAUpdater/ZEPRAUpdater.exe", "old version");
  test::ZipBuilder()
      .directory("ZEPRAUpdater/")
      .file("ZEPRAUpdater/ZEPRAUpdater.exe", "new version", 04777)
      .file("ZEPRAUpdater/deep/er/readme.txt", "text", 0666)
      .write(root / "package.zip");

  const ExtractReport report = extract_zip_package(root / "package.zip", root / "install");
  // The folder entry and the two files make three; "deep/er" has no entry of its own, so creating
  // it is not counted.
  EXPECT_EQ(report.extracted, 3u);
  EXPECT_TRUE(report.skipped.empty());
  EXPECT_EQ(test::read_file(root / "install/ZEPRAUpdater/ZEPRAUpdater.exe"), "new version");
  EXPECT_EQ(test::read_file(root / "install/ZEPRAUpdater/deep/er/readme.txt"), "text");
#if !defined(_WIN32)  // Windows files have no mode bits.
  struct stat exe {
  }, text{};
  ASSERT_EQ(::stat((root / "install/ZEPRAUpdater/ZEPRAUpdater.exe").c_str(), &exe), 0);
  ASSERT_EQ(::stat((root / "install/ZEPRAUpdater/deep/er/readme.txt").c_str(), &text), 0);
  // The mask 07777 keeps the set-user-id bit in view: 04777 must come out as 0755, without that
  // bit and without write access for group and others.
  EXPECT_EQ(exe.st_mode & 07777, 0755u);
  // 0666 has no executable bit and ends as 0644.
  EXPECT_EQ(text.st_mode & 07777, 0644u);
#endif
}

// An error page saved as a zip, an empty file and a missing file must all fail the same way as an
// archive over its caps.
TEST(PackageExtractorTest, FailsOnNonZipBodiesAndOnExceededCaps) {
  test::TempDir root;
  fs::create_directory(root / "out");
  root.write("html.zip", "<html><body>503 Service Unavailable</body></html>");
  root.write("empty.zip", "");
  const std::string big(4096, 'a');
  test::ZipBuilder().file("a", "1").file("b", "2").file("c", "3").write(root / "three.zip");
  test::ZipBuilder().file("small", "1").file("big", big).write(root / "big.zip");

  struct Case {
    const char* archive;
    ExtractLimits limits;
  };
  // Empty braces take the default limits, so the first three rows fail because of the file itself
  // and the last two because of the cap.
  const Case cases[] = {
      {"html.zip", {}},
      {"empty.zip", {}},
      {"missing.zip", {}},
      {"three.zip", {.max_entries = 2}},
      {"big.zip", {.max_total_bytes = 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    EXPECT_THROW(extract_zip_package(root / c.archive, root / "out", c.limits), ArchiveError);
  }
  // The count that the central directory declares is refused before any write.
  fs::create_directory(root / "untouched");
  try {
    extract_zip_package(root / "three.zip", root / "untouched", {.max_entries = 2});
    ADD_FAILURE() << "no error";
  } catch (const ArchiveError& error) {
    EXPECT_NE(std::string(error.what()).find("archive holds more than 2 entries (it declares 3)"),
              std::string::npos)
        << error.what();
  }
  // The declared count already settles the refusal, so not even the first two entries, which are
  // within the cap, may be written.
  EXPECT_TRUE(fs::is_empty(root / "untouched"));
  // The caps are inclusive: three entries pass with a cap of 3.
  EXPECT_NO_THROW(extract_zip_package(root / "three.zip", root / "out", {.max_entries = 3}));
  // The total is summed over the entries: 1 byte for "small" and 4096 for "big" make exactly 4097.
  EXPECT_NO_THROW(extract_zip_package(root / "big.zip", root / "out", {.max_total_bytes = 4097}));
}

// Bytes that files below `root` occupy on disk (a file that libarchive pads to
// its declared size stays sparse).
std::uintmax_t allocated_bytes(const fs::path& root) {
  // Counts allocated space rather than file length, since a sparse file can claim gigabytes while
  // holding little.
  std::uintmax_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
#if defined(_WIN32)
    DWORD high = 0;
    const DWORD low = GetCompressedFileSizeW(entry.path().c_str(), &high);
    // INVALID_FILE_SIZE is also a possible low half of a real size, so only the last error tells a
    // failure from a large file.
    if (low != INVALID_FILE_SIZE || GetLastError() == NO_ERROR) {
      total += (static_cast<std::uintmax_t>(high) << 32) | low;
    }
#else
    struct stat info {};
    if (::stat(entry.path().c_str(), &info) == 0) {
      // st_blocks counts units of 512 bytes on Linux, whatever the block size of the file system.
      total += static_cast<std::uintmax_t>(info.st_blocks) * 512;
    }
#endif
  }
  return total;
}

TEST(PackageExtractorTest, ZipBombStopsWithinItsFirstMegabytes) {
  test::TempDir root;
  fs::create_directory(root / "out");
  // About 4 MiB that would expand to 4 GiB, below the total cap on its own.
  test::write_zip_bomb(root / "bomb.zip", "ZEPRAUpdater/blob", 4, 1024);
  // Checks the premise first: the archive has to be small for its expansion to count as a bomb.
  ASSERT_LT(fs::file_size(root / "bomb.zip"), std::uintmax_t{6} << 20);
  try {
    // The total cap of 8 GiB lies above the 4 GiB the bomb holds, so only the limit on the
    // expansion ratio can stop it.
    extract_zip_package(root / "bomb.zip", root / "out",
                        {.max_total_bytes = std::uint64_t{8} << 30});
    FAIL() << "the bomb was unpacked";
  } catch (const ArchiveError& error) {
    EXPECT_NE(std::string(error.what()).find("archive expands more than 100 times"),
              std::string::npos)
        << error.what();
  }
  // One hundredth of 4 GiB is about 43 MB; more than that on disk would mean the check came too
  // late.
  EXPECT_LT(allocated_bytes(root / "out"), (std::uintmax_t{4} << 30) / 100);

  // Well-compressible content of a real size still arrives.
  test::ZipBuilder()
      .file("ZEPRAUpdater/zeros.bin", std::string(std::size_t{4} << 20, '\0'))
      .write(root / "zeros.zip");
  // Runs with the default limits and into the same folder that the stopped bomb was being unpacked
  // to.
  EXPECT_NO_THROW(extract_zip_package(root / "zeros.zip", root / "out"));
}

}  // namespace
}  // namespace zepra::uploader::updater
