// ReadOnlyFile and file_facts_no_follow on every system: positional reads of
// the opened file, its identity against the name's, links and non-files
// refused.
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/read_only_file.hpp"
#include "support/platform_child.hpp"
#include "support/temp_dir.hpp"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace zepra::platform {
namespace {

namespace fs = std::filesystem;

// Asks for length bytes and cuts the string to the count that was read, so a short read shows as a
// shorter string and a read past the end as an empty one.
std::string read_at(const ReadOnlyFile& file, std::uint64_t offset, std::size_t length) {
  std::string out(length, '\0');
  out.resize(file.read_at(offset, out.data(), length));
  return out;
}

TEST(ReadOnlyFileTest, ReadsAtOffsetsFromSeveralThreads) {
  test::TempDir dir;
  std::string content;
  // The pattern repeats every 251 bytes, and 12500 leaves 201 when divided by 251, so each of the
  // eight pieces below starts at another point of it. Pieces read from the wrong offset would not
  // join up to the content.
  for (int i = 0; i < 100000; ++i) content.push_back(static_cast<char>(i * 31 % 251));
  const fs::path path = dir.path() / test::utf8_path("빌드 파일.pak");
  // The unnamed stream is closed at the end of this statement, so all bytes are in the file before
  // it is opened below. Binary mode keeps Windows from widening the newline bytes in the pattern.
  std::ofstream(path, std::ios::binary) << content;
  const ReadOnlyFile file = ReadOnlyFile::open(path);
  const FileFacts facts = file.facts();
  EXPECT_TRUE(facts.regular);
  EXPECT_EQ(facts.size, content.size());
  EXPECT_EQ(facts.identity, file_facts_no_follow(path).identity);
  EXPECT_EQ(facts.modified, file_facts_no_follow(path).modified);

  std::vector<std::string> pieces(8);
  {
    std::vector<std::thread> readers;
    for (std::size_t t = 0; t < pieces.size(); ++t) {
      // Eight pieces of 12500 bytes cover all 100000; thread 3, for instance, reads from 37500.
      // The threads share one open file, which works only if a read does not depend on a common
      // file position. Each writes to its own element of a vector that no longer grows, and t is
      // copied because the loop changes it.
      readers.emplace_back([&, t] { pieces[t] = read_at(file, t * 12500, 12500); });
    }
    for (auto& reader : readers) reader.join();
  }
  std::string joined;
  for (const auto& piece : pieces) joined += piece;
  EXPECT_EQ(joined, content);
  // Short only at the end; nothing past it.
  EXPECT_EQ(read_at(file, content.size() - 10, 100), content.substr(content.size() - 10));
  // Starting beyond the end is no error and yields nothing.
  EXPECT_EQ(read_at(file, content.size() + 5, 10), "");
}

TEST(ReadOnlyFileTest, IdentityTellsFilesApartAndFollowsTheOpenFile) {
  test::TempDir dir;
  const fs::path a = dir.write("a.bin", "same bytes");
  const fs::path b = dir.write("b.bin", "same bytes");
  // Equal content must not make equal identities, while a second hard link to one file must.
  EXPECT_NE(file_facts_no_follow(a).identity, file_facts_no_follow(b).identity);
  std::error_code linked;
  // The error code form lets the test go on where the file system has no hard links.
  fs::create_hard_link(a, dir / "a-again.bin", linked);
  if (!linked) {
    EXPECT_EQ(file_facts_no_follow(a).identity, file_facts_no_follow(dir / "a-again.bin").identity);
  }
  // The open file stays what it was when another file takes its name. (On
  // Windows the name of an open file cannot be taken while it is open.)
  const ReadOnlyFile opened = ReadOnlyFile::open(a);
  const FileIdentity before = opened.facts().identity;
  fs::rename(b, dir / "moved.bin");
  fs::remove(a);
  std::error_code taken;
  fs::rename(dir / "moved.bin", a, taken);
#if !defined(_WIN32)
  ASSERT_FALSE(taken) << taken.message();
#endif
  EXPECT_EQ(opened.facts().identity, before);
  // The name leads to the other file only if the rename worked, so the comparison is made only
  // then.
  if (!taken) {
    EXPECT_NE(file_facts_no_follow(a).identity, before);
  }
  // Both files held the same ten bytes, so the identity check above tells them apart; this one
  // shows that the open file can still be read.
  EXPECT_EQ(read_at(opened, 0, 100), "same bytes");
}

TEST(ReadOnlyFileTest, RefusesLinksFoldersAndMissingFilesNamingThePath) {
  test::TempDir dir;
  const fs::path target = dir.write("target.txt", "outside");
  std::error_code made;
  // Making a link can need a special right on Windows; where it fails, the link checks are left
  // out.
  fs::create_symlink(target, dir / "link.txt", made);
  if (!made) {
    for (const bool open : {true, false}) {
      SCOPED_TRACE(open ? "open" : "facts");
      try {
        if (open) {
          ReadOnlyFile::open(dir / "link.txt");
        } else {
          file_facts_no_follow(dir / "link.txt");
        }
        FAIL() << "the link was followed";
      } catch (const std::system_error& error) {
        // The code tells a refused link from a file that is missing or may not be read.
        EXPECT_EQ(error.code(), std::errc::too_many_symbolic_link_levels) << error.what();
        EXPECT_NE(std::string(error.what()).find("link.txt"), std::string::npos) << error.what();
      }
    }
  }
  fs::create_directories(dir / "folder");
  try {
    ReadOnlyFile::open(dir / "folder");
    FAIL() << "a folder was opened";
  } catch (const std::system_error& error) {
    // For folders and missing files the test fixes just the path in the message, not the error
    // code.
    EXPECT_NE(std::string(error.what()).find("folder"), std::string::npos) << error.what();
  }
  try {
    ReadOnlyFile::open(dir / "missing.txt");
    FAIL() << "a missing file was opened";
  } catch (const std::system_error& error) {
    EXPECT_NE(std::string(error.what()).find("missing.txt"), std::string::npos) << error.what();
  }
}

#if !defined(_WIN32)
TEST(ReadOnlyFileTest, FifoInTheFilesPlaceIsRefusedWithoutWaitingForAWriter) {
  test::TempDir dir;
  // A plain open of a FIFO for reading waits until someone opens it for writing. Nobody does here,
  // so an open that waits would hang the test.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  try {
    ReadOnlyFile::open(dir / "pipe");
    FAIL() << "a FIFO was opened";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::invalid_argument) << error.what();
  }
}
#endif

}  // namespace
}  // namespace zepra::platform
