/*
 * Exercises http_download_file against the fake platform: whole bodies, failure statuses, broken
 * and stalled transfers, size bounds and a destination that cannot be opened. A test usually
 * scripts an answer for one path, downloads it into the scratch folder and checks the returned
 * status or the exception, the file on disk and the log. A failure status comes back as a return
 * value, while transport and file errors are logged and thrown.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "http_test_fixture.hpp"
#include "support/zip_bomb.hpp"

namespace zepra::test {
namespace {

using common::http_download_file;

class HttpDownloadTest : public HttpTest {
 protected:
  const std::string path_ = "/tools/UploadTool/ZEPRAUpdater.zip";
};

TEST_F(HttpDownloadTest, WritesBodyAndLogsStreamedRequest) {
  server_.script("GET", path_,
                 ScriptedResponse{.body = "zip bytes", .content_type = "application/zip"});
  const auto dest = temp_ / "ZEPRAUpdater.zip";
  // The older file is longer than the new body, so leftover bytes at its end would show if the
  // download did not truncate it.
  temp_.write("ZEPRAUpdater.zip", "an older and much longer package");

  EXPECT_EQ(http_download_file(url(path_), dest), 200);

  EXPECT_EQ(read_file(dest), "zip bytes");
  EXPECT_EQ(log_.messages(), (std::vector<std::string>{
                                 "Making HTTP request: [GET] " + url(path_),
                                 "  * Download file destination path: " + dest.string(),
                                 "Verify server's TLS certificate: True",
                                 "Stream response: True",
                                 "Ignoring timeout for stream request.",
                                 "HTTP request succeeded: status code 200",
                             }));
}

TEST_F(HttpDownloadTest, FailureStatusWritesNoFile) {
  server_.script("GET", path_, ScriptedResponse{.status = 404, .body = "not here"});
  const auto dest = temp_ / "ZEPRAUpdater.zip";
  // A 404 raises no exception: the caller must look at the returned status, and the error body is
  // not saved.
  EXPECT_EQ(http_download_file(url(path_), dest), 404);
  EXPECT_FALSE(std::filesystem::exists(dest));
  EXPECT_TRUE(log_.contains("HTTP request failed: status code 404"));
}

TEST_F(HttpDownloadTest, EmptyBodyLeavesAnEmptyFile) {
  server_.script("GET", path_, ScriptedResponse{.status = 204});
  const auto dest = temp_ / "empty.bin";
  EXPECT_EQ(http_download_file(url(path_), dest), 204);
  // A body of no bytes still creates the file, so a caller can open it after a success status.
  ASSERT_TRUE(std::filesystem::exists(dest));
  EXPECT_EQ(std::filesystem::file_size(dest), 0u);
}

TEST_F(HttpDownloadTest, StreamsALargeBodyToDisk) {
  // 48 MiB plus 123 bytes: the reads below take 48 full blocks of 1 MiB and then a short one, so a
  // lost or doubled tail would show.
  constexpr std::uint64_t SIZE = 48ull * 1024 * 1024 + 123;
  server_.script(
      "GET", path_,
      ScriptedResponse{.content_type = "application/octet-stream", .generated_size = SIZE});
  const auto dest = temp_ / "large.bin";
  ASSERT_EQ(http_download_file(url(path_), dest), 200);
  ASSERT_EQ(std::filesystem::file_size(dest), SIZE);
  std::ifstream in(dest, std::ios::binary);
  std::vector<char> block(1 << 20);
  std::uint64_t offset = 0;
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    // The last read hits the end and sets the fail state, but gcount still gives its 123 bytes;
    // they are checked before the loop ends.
    const auto got = static_cast<std::size_t>(in.gcount());
    for (std::size_t i = 0; i < got; ++i) {
      ASSERT_EQ(block[i], generated_body_byte(offset + i)) << "at " << offset + i;
    }
    offset += got;
  }
  EXPECT_EQ(offset, SIZE);
}

TEST_F(HttpDownloadTest, BrokenTransfersAreErrors) {
  struct Case {
    const char* name;
    BodyFault fault;
    const char* kind;
  };
  const std::vector<Case> cases = {
      {"truncated body", BodyFault::TRUNCATE, "ChunkedEncodingError"},
      {"dropped body", BodyFault::DROP, "ChunkedEncodingError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so that the one expected error belongs to this case.
    log_.clear();
    server_.script("GET", path_,
                   ScriptedResponse{.body = std::string(200000, 'z'),
                                    .content_type = "application/octet-stream",
                                    .fault = c.fault});
    EXPECT_THROW(http_download_file(url(path_), temp_ / "broken.bin"), common::RequestError);
    const auto errors = log_.messages_at(common::log::LEVEL_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // text may vary.
    EXPECT_EQ(errors[0].rfind("HTTP request failed: " + std::string(c.kind) + ": ", 0), 0u)
        << errors[0];
  }
}

// Text that gzip shrinks about fourfold: words of a small vocabulary.
std::string wordy_text(std::size_t size) {
  static const char* const WORDS[] = {"zepra",   "upload",   "build ", "part",  "storage", "engine",
                                      "updater", "manifest", "retry",  "token", "region",  "key"};
  std::string out;
  // A fixed nonzero start for the xorshift steps: the text is the same on each run, and a state of
  // zero would stay zero.
  std::uint64_t x = 88172645463325252ull;
  while (out.size() < size) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out += WORDS[x % 12];
    out += static_cast<char>('a' + x / 12 % 26);
    out += ' ';
  }
  // The last word may run past the size, so the text is cut to it exactly.
  out.resize(size);
  return out;
}

// A bounded download ends where its body passes the bound, the content
// encoding undone: refused before any byte when its declared length says so,
// else as the decoded bytes pass it, with the transfer stopped there (the
// second half of the stalling body would hold it for the stall guard's minute)
// and no more than the bound written. One that its encoding expands too far is
// refused as well; one at the bound arrives whole.
TEST_F(HttpDownloadTest, BoundedDownloadEndsWhereItPassesTheBound) {
  constexpr std::uint64_t BOUND = 1 << 20;
  const std::string too_large =
      "ContentTooLarge: The download is larger than 1048576 bytes, its bound";
  const auto gzipped = [](const std::string& bytes, BodyFault fault = BodyFault::NONE) {
    return ScriptedResponse{.body = gzip(bytes),
                            .content_type = "application/octet-stream",
                            .headers = {{"Content-Encoding", "gzip"}},
                            .fault = fault};
  };
  struct Case {
    const char* name;
    ScriptedResponse answer;
    std::uint64_t bound;
    std::string error;  // a prefix; empty: downloaded
  };
  // The third answer packs 4 MiB into about 1 MiB, so the half sent before the stall decodes to
  // about 2 MiB and passes the 1 MiB bound. The last packs 64 MiB of zeros under a bound of 512
  // MiB, so only the expansion limit can refuse it.
  const Case cases[] = {
      {"at the bound",
       {.content_type = "application/octet-stream", .generated_size = BOUND},
       BOUND,
       ""},
      {"declared beyond the bound",
       {.content_type = "application/octet-stream", .generated_size = BOUND + 1},
       BOUND,
       too_large + " (its declared length)"},
      {"beyond the bound once decoded, stalling after half of it",
       gzipped(wordy_text(4 * BOUND), BodyFault::STALL), BOUND, too_large},
      {"expanded too far", gzipped(std::string(64 * BOUND, '\0')), 512 * BOUND,
       "ContentTooLarge: The answer's content encoding expands it more than 100 times ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.script("GET", path_, c.answer);
    const auto dest = temp_ / "bounded.bin";
    // A file from the row before would spoil the size check after a refusal.
    std::filesystem::remove(dest);
    log_.clear();
    try {
      EXPECT_EQ(http_download_file(url(path_), dest, c.bound), 200);
      EXPECT_EQ(c.error, "") << "downloaded";
      // BOUND fits here because the one row that downloads is exactly that long.
      EXPECT_EQ(std::filesystem::file_size(dest), BOUND);
    } catch (const common::RequestError& error) {
      EXPECT_EQ(common::describe_error(error).rfind(c.error, 0), 0u)
          << common::describe_error(error);
      // An empty prefix matches any text, so this line catches an error in the row that should
      // download.
      EXPECT_FALSE(c.error.empty());
      // A refusal may come before the file is created, which counts as 0 bytes.
      EXPECT_LE(std::filesystem::exists(dest) ? std::filesystem::file_size(dest) : 0, c.bound);
    }
  }
}

TEST_F(HttpDownloadTest, StalledStreamEndsByItsGuard) {
  // A limit of one second keeps the test short. The certificate bundle is given again because the
  // settings are passed as a whole, and the fixture's destructor puts them back.
  common::set_http_transport_settings({.ca_bundle = shared_test_certificates().ca_cert,
                                       .stream_stall_timeout = std::chrono::seconds(1)});
  server_.script("GET", path_,
                 ScriptedResponse{.body = std::string(400000, 's'),
                                  .content_type = "application/octet-stream",
                                  .fault = BodyFault::STALL});
  try {
    http_download_file(url(path_), temp_ / "stalled.bin");
    FAIL() << "no error";
  } catch (const common::TimeoutError& error) {
    EXPECT_NE(std::string(error.what()).find("No data received for 1 seconds"), std::string::npos)
        << error.what();
  }
  EXPECT_TRUE(log_.contains("HTTP request failed: TimeoutError: No data received for 1 seconds"));
}

TEST_F(HttpDownloadTest, UnwritableDestinationIsAnError) {
  server_.script("GET", path_, ScriptedResponse{.body = "data"});
  // The parent folder does not exist and the download does not create it, so opening the file
  // fails.
  EXPECT_THROW(http_download_file(url(path_), temp_ / "missing-folder" / "f.zip"), common::OSError);
  EXPECT_TRUE(log_.contains("HTTP request failed: OSError: Cannot open download destination"));
}

TEST_F(HttpDownloadTest, EmptyUrlIsLoggedAndThrown) {
  // Nothing is scripted, because an empty URL names no host that a request could go to.
  EXPECT_THROW(http_download_file("", temp_ / "f.zip"), common::ValueError);
  EXPECT_EQ(log_.messages_at(common::log::LEVEL_ERROR),
            std::vector<std::string>{"HTTP request failed: ValueError: Empty host information"});
}

}  // namespace
}  // namespace zepra::test
