/*
 * Checks that a build manifest survives writing and reading, that the older format is still
 * readable, and that flawed or oversized input is refused with a telling reason. Everything starts
 * from one small valid manifest: the round trip compares its fields, and most refusal cases write
 * it to JSON, spoil one spot and read it again. Reading always gets the build id the caller
 * expects, here B1, and a refusal arrives as a ValueError whose text is searched for the reason.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/util/error.hpp"
#include "uploader/util/storage/build_manifest.hpp"

namespace zepra::uploader::storage {
namespace {

// Digests of the right form rather than of real content: 64 and 32 lower-case hex digits, the
// lengths of SHA-256 and MD5. Reading checks their form, as the cases with an upper-case or short
// digest show.
const std::string SHA(64, 'a');
const std::string MD5(32, 'b');

// One file of each kind, with numbers that agree. The 3 bytes of a.txt stay below the threshold of
// 4, so it has no parts and a plain MD5 as ETag. The 9 bytes of Game.pak split by 4 into 4 + 4 +
// 1, hence three parts, the ETag suffix -3 and an empty whole-file MD5. The total is 3 + 9 = 12.
BuildManifest sample() {
  BuildManifest manifest;
  manifest.build_id = "B1";
  manifest.part_size = 4;
  manifest.multipart_threshold = 4;
  manifest.files.push_back({"a.txt", 3, MD5, SHA, MD5, 0, {}});
  manifest.files.push_back(
      {"d/Game.pak", 9, MD5 + "-3", SHA, "", 4, {{MD5, SHA}, {MD5, SHA}, {MD5, SHA}}});
  return manifest;
}

TEST(BuildManifest, WrittenManifestReadsBackAndTheOldFormatReadsWithoutDigests) {
  const std::string text = write_manifest(sample());
  const auto json = nlohmann::json::parse(text);
  EXPECT_EQ(json["format"], 2);
  EXPECT_EQ(json["file_count"], 2);
  EXPECT_EQ(json["total_size"], 12);
  EXPECT_EQ(json["files"][1]["parts"].size(), 3u);
  const BuildManifest read = read_manifest(text, "B1");
  ASSERT_EQ(read.files.size(), 2u);
  EXPECT_EQ(read.files[0].md5, MD5);
  EXPECT_EQ(read.files[1].parts[2].sha256, SHA);
  EXPECT_EQ(read.files[1].etag, MD5 + "-3");

  // Format 1, as earlier versions wrote it: the files without digests.
  const BuildManifest old = read_manifest(
      R"({"build_id": "B1", "part_size": 8, "multipart_threshold": 16, "files": [
          {"path": "Game.pak", "size": 20, "etag": ")" +
          MD5 + R"(-3", "part_size": 8}, {"path": "a", "size": 1, "etag": ")" + MD5 +
          R"("}], "file_count": 2, "total_size": 21, "later": {"member": [1, 2]}})",
      "B1");
  // The text names no format, and that reads as 1. Its numbers agree too: 20 bytes in parts of 8
  // make 8 + 8 + 4, so the ETag ends in -3, and 20 + 1 = 21. The unknown member "later" does not
  // hinder reading.
  EXPECT_EQ(old.format, 1);
  ASSERT_EQ(old.files.size(), 2u);
  EXPECT_EQ(old.files[0].key, "Game.pak");  // in key order
  EXPECT_FALSE(old.files[0].has_digests());
}

// Outside input: each flaw refuses the whole manifest, and the reason says
// which.
TEST(BuildManifest, FlawedManifestsAreRefusedWithTheirReason) {
  // Starts from a fresh valid manifest on each call, so a case carries its own change and nothing
  // from its neighbours.
  const auto with = [](auto change) {
    nlohmann::json json = nlohmann::json::parse(write_manifest(sample()));
    change(json);
    return json.dump();
  };
  using J = nlohmann::json;
  struct Case {
    std::string name;
    std::string text;
    std::string reason;
  };
  // Several changes break the totals as well: a size of 5 TiB + 1 no longer fits total_size 12,
  // yet the reason expected is the file's own. Checks on single files therefore have to report
  // before the sums are compared. Limits are tried one step beyond, such as a path of 896 bytes
  // against 895. Files are numbered from 0 in the reasons but parts from 1, so parts[1] is "part
  // 2".
  const std::vector<Case> cases = {
      {"not JSON", "{\"format\": 2,", "it is not JSON"},
      {"a list", "[]", "it is not a JSON object"},
      {"a number", "7", "it is not a JSON object"},
      {"no files", R"({"format": 2, "build_id": "B1"})", "no \"files\" list"},
      {"another build", with([](J& j) { j["build_id"] = "B2"; }), "names the build \"B2\""},
      {"a newer format", with([](J& j) { j["format"] = 3; }), "format 3 is not known"},
      {"a negative size", with([](J& j) { j["files"][0]["size"] = -1; }),
       "files[0] (\"a.txt\") \"size\" is a negative number"},
      {"a text size", with([](J& j) { j["files"][0]["size"] = "3"; }), "\"size\" is text"},
      {"files not a list", with([](J& j) { j["files"] = J::object(); }), "\"files\" is an object"},
      {"a file not an object", with([](J& j) { j["files"][0] = 1; }), "a file is a number"},
      {"a path upward", with([](J& j) { j["files"][0]["path"] = "../a.txt"; }), "\"..\" part"},
      {"an absolute path", with([](J& j) { j["files"][0]["path"] = "/a.txt"; }), "empty"},
      {"a refused name", with([](J& j) { j["files"][0]["path"] = "bin/nul.txt"; }),
       "files[0] has the path \"bin/nul.txt\""},
      {"a path not UTF-8",
       [&] {
         // Edits the written text because dump() throws on a string that is not UTF-8. The byte c3
         // opens a two-byte sequence, which the closing quote then cuts off.
         std::string text = write_manifest(sample());
         return text.replace(text.find("a.txt"), 5, "a\xc3");
       }(),
       "is not JSON"},
      {"a path too long", with([](J& j) { j["files"][0]["path"] = std::string(896, 'a'); }),
       "longer than 895 bytes"},
      {"two files of one path", with([](J& j) { j["files"][1]["path"] = "a.txt"; }),
       "listed twice"},
      {"an upper-case digest", with([](J& j) { j["files"][0]["sha256"] = std::string(64, 'A'); }),
       "no SHA-256"},
      {"a short MD5", with([](J& j) { j["files"][0]["md5"] = "abc"; }), "no MD5"},
      {"a part's digest", with([](J& j) { j["files"][1]["parts"][1]["md5"] = "x"; }), "part 2"},
      {"an ETag of another form", with([](J& j) { j["files"][0]["etag"] = "\"quoted\""; }),
       "no ETag"},
      {"too few parts", with([](J& j) { j["files"][1]["parts"].erase(0); }),
       "lists 2 parts, its size needs 3"},
      {"parts above 5 GiB", with([](J& j) { j["files"][1]["part_size"] = (5ull << 30) + 1; }),
       "larger than 5 GiB"},
      {"a file above 5 TiB", with([](J& j) { j["files"][0]["size"] = (5ull << 40) + 1; }),
       "larger than"},
      {"a wrong count", with([](J& j) { j["file_count"] = 3; }), "file_count 3"},
      {"a wrong total", with([](J& j) { j["total_size"] = 1; }), "total_size 1"},
      {"deep nesting", R"({"x":)" + std::string(20, '[') + std::string(20, ']') + "}",
       "nests deeper"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only ValueError is caught, so an exception of another type, such as one from the JSON
    // library, fails the test.
    try {
      read_manifest(c.text, "B1");
      ADD_FAILURE() << "read";
    } catch (const common::ValueError& error) {
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
    }
  }
}

TEST(BuildManifest, BoundsOfSizeAndCountHoldBeforeTheWholeIsRead) {
  ManifestLimits limits;
  limits.max_bytes = 100;
  EXPECT_THROW(read_manifest(std::string(101, ' '), "B1", limits), common::ValueError);
  // Restores the default byte limit; the sample text is longer than 100 bytes and would otherwise
  // exceed that bound as well as the file count.
  limits = {};
  limits.max_files = 1;
  try {
    read_manifest(write_manifest(sample()), "B1", limits);
    ADD_FAILURE() << "read";
  } catch (const common::ValueError& error) {
    EXPECT_NE(std::string(error.what()).find("more than 1 files"), std::string::npos);
  }
}

}  // namespace
}  // namespace zepra::uploader::storage
