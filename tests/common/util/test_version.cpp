#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "common/core/constants.hpp"
#include "common/log/logger.hpp"
#include "common/util/version.hpp"
#include "platform/file_version.hpp"
#include "platform/process.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/windows_skip.hpp"

namespace zepra::common {
namespace {

// The git command of these tests is the build machine's, no Windows program.
[[maybe_unused]] constexpr const char* NEEDS_GIT = "needs the git command";

using CaptureHandler = test::RenderedLogCapture;

// Googletest makes a new fixture for each test, so the captured lines start empty. The handler
// must come off the logger in TearDown, because the logger is looked up by name and would
// otherwise keep feeding this test's handler during later tests.
class VersionTest : public ::testing::Test {
 protected:
  void SetUp() override { log::get_logger(UTIL_LOGGER_NAME).add_handler(messages_); }
  void TearDown() override { log::get_logger(UTIL_LOGGER_NAME).remove_handler(messages_); }
  std::vector<std::string> messages() const { return messages_->lines(); }

  test::TempDir dir_;
  std::shared_ptr<CaptureHandler> messages_ = std::make_shared<CaptureHandler>();
};

TEST_F(VersionTest, PeFileVersionResource) {
#if defined(ZEPRA_PE_FIXTURE_PATH)
  EXPECT_EQ(get_version_from_file(ZEPRA_PE_FIXTURE_PATH), "2.3.4.5");
  const std::uint32_t size = platform::file_version_info_size(ZEPRA_PE_FIXTURE_PATH);
  ASSERT_GT(size, 0u);
  const auto block = platform::file_version_info(ZEPRA_PE_FIXTURE_PATH, size);
  ASSERT_TRUE(block);
  const auto value = platform::query_fixed_file_info(*block);
  ASSERT_TRUE(value);
  // The size must match before the memcpy below, which reads sizeof info bytes whatever the block
  // holds.
  ASSERT_EQ(value->size(), sizeof(platform::VsFixedFileInfo));
  platform::VsFixedFileInfo info;
  std::memcpy(&info, value->data(), sizeof info);
  EXPECT_EQ(info.dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(info.dwFileVersionMS, 0x00020003u);
  EXPECT_EQ(info.dwFileVersionLS, 0x00040005u);
  EXPECT_EQ(info.dwProductVersionMS, 0x00090008u);
  EXPECT_TRUE(messages().empty());
#else
  GTEST_SKIP() << "the mingw-w64 tools that build the PE fixture are not installed";
#endif
}

TEST_F(VersionTest, TheBuiltCommandReadsItsOwnVersion) {
  EXPECT_EQ(get_version_from_file(ZEPRA_CLI_PATH), "0.1.0.1");
  EXPECT_TRUE(messages().empty());
}

TEST_F(VersionTest, InstalledRunReadsTheRunningExecutable) {
  if (!IS_CURRENT_PROCESS_EXECUTABLE()) GTEST_SKIP() << "a development run";
#if defined(ZEPRA_TEST_PROGRAM_VERSION)
  // Windows test programs carry a version resource, as every program there.
  EXPECT_EQ(get_version(), ZEPRA_TEST_PROGRAM_VERSION);
  EXPECT_TRUE(messages().empty());
#else
  // The test program carries no version resource.
  EXPECT_EQ(get_version(), "0.0.0.0");
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "Failed to get version from file: GetFileVersionInfoSizeW failed"}));
#endif
}

TEST_F(VersionTest, FilesWithoutAResourceGiveTheErrorVersion) {
  // Plain text, no file at all, and an "MZ" start followed only by zeros: all three stop at the
  // size query and so log the same line.
  const std::filesystem::path files[] = {
      dir_.write("plain.txt", "no resource here"), dir_ / "missing.exe",
      dir_.write("fake.exe", std::string("MZ") + std::string(100, '\0'))};
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    EXPECT_EQ(get_version_from_file(file), "0.0.0.0");
  }
  // One line per file; the count 3 has to follow the length of the array above.
  EXPECT_EQ(messages(), std::vector<std::string>(
                            3, "Failed to get version from file: GetFileVersionInfoSizeW failed"));
}

TEST_F(VersionTest, MalformedVersionBlocksNameTheirStep) {
  // A well-formed head whose value is empty, and a head with a wrong key.
  std::vector<std::byte> empty_value(40);
  const char16_t key[] = u"VS_VERSION_INFO";
  // The head is three 16-bit fields, so the key starts at byte 6. With its terminator it takes 32
  // bytes and ends at 38, which padding to a multiple of four makes 40, the total length stored
  // here. The value length stays zero.
  empty_value[0] = std::byte{40};
  std::memcpy(empty_value.data() + 6, key, sizeof key);
  const auto value = platform::query_fixed_file_info(empty_value);
  ASSERT_TRUE(value);
  // An empty value is still a successful query, distinct from the missing result that a wrong key
  // gives.
  EXPECT_TRUE(value->empty());
  std::vector<std::byte> wrong_key = empty_value;
  wrong_key[6] = std::byte{'X'};
#if !defined(_WIN32)  // Windows' own VerQueryValueW does not check the key.
  EXPECT_FALSE(platform::query_fixed_file_info(wrong_key));
#endif
}

// A git repository in a scratch directory.
class GitRepo {
 public:
  explicit GitRepo(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    // The branch name is fixed because VersionFromBranchTags asks for "main", while git's default
    // depends on the user's configuration.
    git({"init", "-q", "-b", "main"});
  }
  // The -c settings must stand before the subcommand. They supply an identity and turn signing
  // off, so commits and tags do not depend on the machine's git configuration. A failed ASSERT
  // leaves only this function: the failure is recorded, but the calling test goes on.
  void git(std::vector<std::string> args) const {
    args.insert(args.begin(),
                {"git", "-c", "user.name=Test", "-c", "user.email=test@example.invalid", "-c",
                 "commit.gpgsign=false", "-c", "tag.gpgsign=false"});
    platform::ProcessOptions options;
    options.working_directory = dir_;
    options.capture_output = true;
    const auto result = platform::run_process(args, options);
    ASSERT_EQ(result.exit_code, 0) << result.standard_error;
  }
  void commit(const std::string& name) const {
    // Appending gives each commit a change, without which git commit would fail. The temporary
    // stream closes at the end of the statement, so the text is on disk before git add.
    std::ofstream(dir_ / "file.txt", std::ios::app) << name << "\n";
    git({"add", "file.txt"});
    git({"commit", "-q", "-m", name});
  }
  void commits(int n) const {
    for (int i = 0; i < n; ++i) commit("c" + std::to_string(i));
  }
  void tag(const std::string& name) const { git({"tag", name}); }
  GitOptions options() const { return {.working_directory = dir_}; }

 private:
  std::filesystem::path dir_;
};

TEST_F(VersionTest, CommitVersionFromTags) {
  ZEPRA_SKIP_ON_WINDOWS(NEEDS_GIT);
  struct Case {
    const char* name;
    std::function<void(const GitRepo&)> build;
    std::string commit;
    std::string prefix;
    std::string version;
    std::optional<std::string> tag;
    long long ahead;
  };
  const Case cases[] = {
      {"version sort",
       [](const GitRepo& r) {
         r.commit("a");
         r.tag("v1.9.0");
         r.commit("b");
         // Compared as text, "v1.9.0" would come after "v1.10.0"; the numbers have to be compared
         // as numbers.
         r.tag("v1.10.0");
       },
       "HEAD", "", "1.10.0.0", "v1.10.0", 0},
      {"on the tag",
       [](const GitRepo& r) {
         r.commit("a");
         r.tag("v1.2.3");
       },
       "HEAD", "", "1.2.3.0", "v1.2.3", 0},
      {"five later",
       [](const GitRepo& r) {
         r.commit("a");
         r.tag("v1.2.3");
         // The commits since the tag become the fourth number: five after v1.2.3 give 1.2.3.5.
         r.commits(5);
       },
       "HEAD", "", "1.2.3.5", "v1.2.3", 5},
      {"numbers as written",
       [](const GitRepo& r) {
         r.commit("a");
         // The leading zero must survive, so the numbers are carried over as text.
         r.tag("v01.2.3");
         r.commits(2);
       },
       "HEAD", "", "01.2.3.2", "v01.2.3", 2},
      {"prefix",
       [](const GitRepo& r) {
         r.commit("a");
         r.tag("tool-v1.0.0");
         r.commits(1);
         // None of these three tags may match the prefix "tool": one has no prefix, one ends in
         // -rc1 and one only contains "tool-v" further in. The count therefore runs from
         // tool-v1.0.0 over both later commits.
         r.tag("v9.9.9");
         r.tag("tool-v2.0.0-rc1");
         r.tag("xtool-v3.0.0");
         r.commits(1);
       },
       "HEAD", "tool", "1.0.0.2", "tool-v1.0.0", 2},
      {"no prefix ignores pre-releases",
       [](const GitRepo& r) {
         r.commit("a");
         r.tag("v1.0.0");
         r.commit("b");
         r.tag("v1.2.3-rc1");
         // Both higher tags sit on HEAD itself and are still passed over, which leaves v1.0.0 one
         // commit back.
         r.tag("tool-v5.0.0");
       },
       "HEAD", "", "1.0.0.1", "v1.0.0", 1},
      {"commit other than HEAD",
       [](const GitRepo& r) {
         r.commit("a");
         r.tag("v2.0.0");
         // HEAD is one commit past v2.1.0, so HEAD~2 is the commit just before that tag. It cannot
         // reach v2.1.0 and lies two commits after v2.0.0.
         r.commits(3);
         r.tag("v2.1.0");
         r.commits(1);
       },
       "HEAD~2", "", "2.0.0.2", "v2.0.0", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GitRepo repo(dir_ / c.name);
    c.build(repo);
    const GitVersionInfo info = get_version_from_commit(c.commit, c.prefix, repo.options());
    EXPECT_EQ(info.version, c.version);
    EXPECT_EQ(info.tag, c.tag);
    EXPECT_EQ(info.commits_ahead, c.ahead);
    EXPECT_FALSE(info.commit_hash.empty());
    EXPECT_FALSE(info.is_dirty);
  }
  EXPECT_TRUE(messages().empty());
}

TEST_F(VersionTest, DirtyTreeOnlyForHead) {
  ZEPRA_SKIP_ON_WINDOWS(NEEDS_GIT);
  const GitRepo repo(dir_ / "dirty");
  repo.commit("a");
  repo.tag("v1.0.0");
  repo.commit("b");
  std::ofstream(dir_ / "dirty" / "file.txt", std::ios::app) << "uncommitted\n";
  EXPECT_TRUE(get_version_from_commit("HEAD", "", repo.options()).is_dirty);
  // The same uncommitted change is still in the tree, but it does not belong to an older commit.
  // HEAD~1 is the tagged commit, hence a fourth number of 0.
  const GitVersionInfo other = get_version_from_commit("HEAD~1", "", repo.options());
  EXPECT_EQ(other.version, "1.0.0.0");
  EXPECT_FALSE(other.is_dirty);
}

TEST_F(VersionTest, NoMatchingTagGivesDefaultsSilently) {
  ZEPRA_SKIP_ON_WINDOWS(NEEDS_GIT);
  const GitRepo repo(dir_ / "untagged");
  repo.commit("a");
  repo.tag("release-1");
  const GitVersionInfo info = get_version_from_commit("HEAD", "", repo.options());
  EXPECT_EQ(info.version, "0.0.0.0");
  EXPECT_FALSE(info.tag);
  // Without a matching tag the hash stays empty too, although the commit exists.
  EXPECT_TRUE(info.commit_hash.empty());
  EXPECT_TRUE(messages().empty());
}

TEST_F(VersionTest, GitFailuresAreLoggedWithTheCommit) {
  ZEPRA_SKIP_ON_WINDOWS(NEEDS_GIT);
  const GitRepo repo(dir_ / "repo");
  repo.commit("a");
  EXPECT_EQ(get_version_from_commit("no-such-ref", "", repo.options()).version, "0.0.0.0");
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_TRUE(
      messages()[0].starts_with("Failed to get version from commit no-such-ref: "
                                "CalledProcessError: Command 'git tag"))
      << messages()[0];

  // No git program on PATH.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::filesystem::create_directories(dir_ / "empty-bin");
  test::set_env("PATH", (dir_ / "empty-bin").string());
  const GitVersionInfo info = get_version_from_commit("HEAD", "", repo.options());
  // PATH belongs to the whole process, so it is put back before any check: an ASSERT that returned
  // early would leave later tests without git.
  test::set_env("PATH", old_path);
  EXPECT_EQ(info.version, "0.0.0.0");
  ASSERT_EQ(messages().size(), 2u);
  EXPECT_TRUE(messages()[1].starts_with("Failed to get version from commit HEAD: "))
      << messages()[1];
  EXPECT_NE(messages()[1].find("git"), std::string::npos) << messages()[1];
}

TEST_F(VersionTest, VersionFromBranchTags) {
  ZEPRA_SKIP_ON_WINDOWS(NEEDS_GIT);
  const GitRepo repo(dir_ / "branch");
  repo.commit("a");
  repo.tag("v1.4.0");
  repo.commits(2);
  repo.tag("other-2.0.0");
  repo.commits(1);
  // The same history is counted from different tags: v1.4.0 has 2 + 1 commits after it,
  // other-2.0.0 only the last one.
  EXPECT_EQ(get_version_from_git_tag("main", "v{version}", false, false, repo.options()),
            "1.4.0.3");
  EXPECT_EQ(get_version_from_git_tag("main", "other-{version}", false, false, repo.options()),
            "2.0.0.1");
  EXPECT_EQ(get_version_from_git_tag("main", "none-{version}", false, false, repo.options()),
            std::nullopt);
  EXPECT_TRUE(messages().empty());
  // An unknown branch returns no value, just as a pattern without a matching tag does; only the
  // logged line tells the two apart.
  EXPECT_EQ(get_version_from_git_tag("no-branch", "v{version}", false, false, repo.options()),
            std::nullopt);
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_TRUE(messages()[0].starts_with("Failed to get version from git tag: ")) << messages()[0];
}

}  // namespace
}  // namespace zepra::common
