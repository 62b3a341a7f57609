#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/object_storage.hpp"
#include "support/temp_dir.hpp"
#include "uploader/util/storage/build_transfer.hpp"
#include "uploader/util/storage/content_digest.hpp"

namespace fs = std::filesystem;

namespace zepra::uploader::storage {
namespace {

using test::LocalObjectStorage;
using test::TempDir;

// Used as both multipart threshold and part size, so a file of several parts stays about 1 MiB.
constexpr std::uint64_t PART = 256 * 1024;

class BuildTransferThreadedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { storage_ = new LocalObjectStorage(); }
  static void TearDownTestSuite() {
    delete storage_;
    storage_ = nullptr;
  }

  // A build of small files in a few folders and one file of several parts.
  fs::path make_build(const std::string& name, int small_files) {
    const fs::path root = dir_ / name;
    // Sizes run from 0 to 2999 bytes, all below PART. File 0 is empty, file 1 has 37 bytes, and
    // file 82 has 34 (3034 % 3000). Folder and fill letter also come from i, so file 1 is
    // data/1/file 1.bin filled with 'b'.
    for (int i = 0; i < small_files; ++i) {
      dir_.write(
          name + "/data/" + std::to_string(i % 7) + "/file " + std::to_string(i) + ".bin",
          std::string(static_cast<std::size_t>(i * 37 % 3000), static_cast<char>('a' + i % 26)));
    }
    // 4 * 262144 + 1234 = 1049810 bytes, which makes four full parts and a fifth of 1234. The byte
    // pattern repeats every 251 bytes, which does not divide PART, so neighbouring parts differ
    // and a swapped pair would show in the byte comparison.
    std::string big;
    for (std::uint64_t i = 0; i < 4 * PART + 1234; ++i)
      big.push_back(static_cast<char>(i * 7919 % 251));
    dir_.write(name + "/big.pak", big);
    return root;
  }

  BuildTransfer transfer_for(const fs::path& root, const std::string& build_id) {
    BuildTransfer transfer;
    transfer.location = storage_->location();
    transfer.build_id = build_id;
    transfer.source = root.string();
    transfer.key_prefix = build_id + "/";
    transfer.files = read_source_tree(root);
    transfer.records = &records_;
    transfer.settings.multipart_threshold = PART;
    transfer.settings.part_size = PART;
    transfer.settings.concurrency = 4;
    transfer.settings.retry.timing.sleep = [](double, const std::stop_token&) {};
    return transfer;
  }

  // Runs the upload; the reason of a failure goes into the test's record.
  UploaderResult upload(const BuildTransfer& transfer) {
    const BuildUploadResult run = upload_build_files(transfer);
    if (!run.failure.empty()) RecordProperty("failure", run.failure);
    return run.result;
  }

  // Successful part uploads that the storage saw, by part number.
  std::map<int, int> part_puts(const std::string& key) const {
    std::map<int, int> counts;
    for (const auto& request : storage_->requests()) {
      const std::string query = request["query"];
      const auto at = query.find("partNumber=");
      if (request["method"] == "PUT" &&
          request["path"] == "/" + storage_->account().bucket + "/" + key &&
          at != std::string::npos && request["status"] == 200) {
        ++counts[std::stoi(query.substr(at + 11))];
      }
    }
    return counts;
  }

  static LocalObjectStorage* storage_;
  TempDir dir_;
  // Declared after dir_ because its path is built from it; members are initialized in declaration
  // order and destroyed in reverse, so the folder outlives the records.
  UploadRecords records_{dir_ / ".uploaderdata"};
};
LocalObjectStorage* BuildTransferThreadedTest::storage_ = nullptr;

TEST_F(BuildTransferThreadedTest, BuildArrivesByteIdenticalAndASecondRunSendsNothing) {
  const fs::path root = make_build("game", 300);
  const BuildTransfer transfer = transfer_for(root, "B100");
  const BuildUploadResult first = upload_build_files(transfer);
  ASSERT_EQ(first.result, UploaderResult::OK) << first.failure;
  const std::vector<StoredFile>& stored = first.stored;
  ASSERT_EQ(stored.size(), 301u);
  std::string problems;
  EXPECT_TRUE(storage_->holds_exactly(root, "B100/", {}, &problems)) << problems;
  EXPECT_EQ(part_puts("B100/big.pak"),
            (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}));

  const auto manifest = nlohmann::json::parse(build_manifest("B100", transfer.settings, stored));
  EXPECT_EQ(manifest["file_count"], 301);
  EXPECT_EQ(manifest["files"][0]["path"], "big.pak");
  EXPECT_NE(manifest["files"][0]["etag"].get<std::string>(), "");
  // The digests, computed as the bytes were sent (the parts by several
  // transfers at once, the joined file never read again), are those of the
  // files.
  for (const StoredFile& file : stored) {
    SCOPED_TRACE(file.key);
    const std::string bytes = test::read_file(root / file.key);
    EXPECT_EQ(file.sha256, digest_bytes(bytes, false).sha256);
    if (file.part_size == 0) {
      EXPECT_EQ(file.md5, md5_hex(bytes));
      continue;
    }
    ASSERT_EQ(file.parts.size(), 5u);
    for (std::size_t p = 0; p < file.parts.size(); ++p) {
      const std::string part = bytes.substr(p * PART, PART);
      EXPECT_EQ(file.parts[p].md5, md5_hex(part));
      EXPECT_EQ(file.parts[p].sha256, digest_bytes(part, false).sha256);
    }
  }

  // The second run only checks a HEAD per object; continued as a build of
  // an earlier run, it also lists the prefix (objects, unfinished uploads)
  // and finds nothing to remove.
  BuildTransfer continued = transfer;
  continued.continued = true;
  for (const bool as_continued : {false, true}) {
    SCOPED_TRACE(as_continued ? "continued" : "in the same run");
    const std::size_t before = storage_->requests().size();
    const BuildUploadResult second = upload_build_files(as_continued ? continued : transfer);
    ASSERT_EQ(second.result, UploaderResult::OK) << second.failure;
    EXPECT_EQ(second.stored.size(), 301u);
    std::map<std::string, int> methods;
    const auto requests = storage_->requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      const bool listing = requests[i]["path"] == "/" + storage_->account().bucket;
      ++methods[requests[i]["method"].get<std::string>() + (listing ? " listing" : "")];
    }
    EXPECT_EQ(methods, as_continued
                           ? (std::map<std::string, int>{{"HEAD", 301}, {"GET listing", 2}})
                           : (std::map<std::string, int>{{"HEAD", 301}}));
  }
}

TEST_F(BuildTransferThreadedTest, StoppedUploadGoesOnWithOnlyTheMissingParts) {
  const fs::path root = make_build("stopped", 3);
  BuildTransfer transfer = transfer_for(root, "B200");
  transfer.settings.concurrency = 1;
  std::stop_source stop;
  std::uint64_t sent = 0;
  transfer.stop = stop.get_token();
  transfer.observer.on_bytes = [&](std::uint64_t n) {
    sent += n;
    if (sent > 2 * PART + PART / 2) stop.request_stop();
  };
  ASSERT_EQ(upload(transfer), UploaderResult::STOPPED);
  const auto recorded = records_.load("B200", root.string());
  ASSERT_TRUE(recorded.count("big.pak"));
  const auto& parts_before = recorded.at("big.pak").parts;
  EXPECT_GE(parts_before.size(), 1u);
  EXPECT_LT(parts_before.size(), 5u);

  transfer.stop = {};
  transfer.observer = {};
  ASSERT_EQ(upload(transfer), UploaderResult::OK);
  // Recorded parts went once; the part in flight at the stop may have arrived
  // unconfirmed and went again.
  const auto puts = part_puts("B200/big.pak");
  for (int number = 1; number <= 5; ++number) {
    SCOPED_TRACE(number);
    ASSERT_TRUE(puts.count(number));
    if (parts_before.count(number)) {
      EXPECT_EQ(puts.at(number), 1);
    }
  }
  std::string problems;
  EXPECT_TRUE(storage_->holds_exactly(root, "B200/", {}, &problems)) << problems;
}

TEST_F(BuildTransferThreadedTest, FileChangedSinceAStopIsSentAnewAndItsOldUploadGivenUp) {
  const fs::path root = make_build("changed", 1);
  BuildTransfer transfer = transfer_for(root, "B250");
  transfer.settings.concurrency = 1;
  std::stop_source stop;
  transfer.stop = stop.get_token();
  transfer.observer.on_bytes = [&](std::uint64_t) { stop.request_stop(); };
  ASSERT_EQ(upload(transfer), UploaderResult::STOPPED);
  const std::string old_upload = records_.load("B250", root.string()).at("big.pak").upload_id;
  ASSERT_FALSE(old_upload.empty());

  std::ofstream(root / "big.pak", std::ios::app) << "a new ending";
  transfer = transfer_for(root, "B250");
  ASSERT_EQ(upload(transfer), UploaderResult::OK);
  std::string problems;
  EXPECT_TRUE(storage_->holds_exactly(root, "B250/", {}, &problems)) << problems;
  // The old upload was given up, and the storage took the abort.
  std::vector<int> aborts;
  for (const auto& request : storage_->requests()) {
    if (request["method"] == "DELETE" &&
        request["path"] == "/" + storage_->account().bucket + "/B250/big.pak" &&
        request["query"] == "uploadId=" + old_upload) {
      aborts.push_back(request["status"]);
    }
  }
  EXPECT_EQ(aborts, std::vector<int>{204});
  EXPECT_THROW(StorageSession(storage_->location()).list_parts("B250/big.pak", old_upload),
               StorageRequestError);
}

TEST_F(BuildTransferThreadedTest, RecordThatDiffersFromTheStorageIsAMismatchAndIsDropped) {
  const fs::path root = make_build("mismatch", 2);
  const BuildTransfer transfer = transfer_for(root, "B300");
  ASSERT_EQ(upload(transfer), UploaderResult::OK);
  auto record = records_.load("B300", root.string()).at("data/1/file 1.bin");
  record.etag = "0123456789abcdef0123456789abcdef";
  records_.store_done("B300", root.string(), record);
  const BuildUploadResult mismatch = upload_build_files(transfer);
  EXPECT_EQ(mismatch.result, UploaderResult::UPLOAD_FILES_AND_PARTS_FAILED_PARTS_MISMATCH);
  EXPECT_NE(mismatch.failure.find("data/1/file 1.bin"), std::string::npos) << mismatch.failure;
  EXPECT_TRUE(mismatch.stored.empty());
  // The file's records went with the mismatch: the next run sends it anew.
  ASSERT_EQ(upload(transfer), UploaderResult::OK);
}

TEST_F(BuildTransferThreadedTest, WrongSecretIsRefusedInTheTransferStep) {
  const fs::path root = dir_ / "small";
  dir_.write("small/a.txt", "a");
  dir_.write("small/b.txt", "b");
  BuildTransfer transfer = transfer_for(root, "B400");
  transfer.location = storage_->location("wrong-secret");
  const BuildUploadResult refused = upload_build_files(transfer);
  EXPECT_EQ(refused.result, UploaderResult::UPLOAD_FILES_AND_PARTS_CANNOT_RETRY_REQUEST);
  EXPECT_NE(refused.failure.find("SignatureDoesNotMatch"), std::string::npos) << refused.failure;
  EXPECT_EQ(refused.failure.find("wrong-secret"), std::string::npos);
}

TEST_F(BuildTransferThreadedTest, FileThatChangesWhileItIsSentFailsTheUpload) {
  const fs::path root = make_build("changing", 0);
  BuildTransfer transfer = transfer_for(root, "B500");
  transfer.settings.concurrency = 1;
  bool changed = false;
  transfer.observer.on_bytes = [&](std::uint64_t) {
    if (changed) return;
    changed = true;
    std::ofstream(root / "big.pak", std::ios::app) << "appended while uploading";
  };
  const BuildUploadResult changing = upload_build_files(transfer);
  EXPECT_EQ(changing.result, UploaderResult::COMPLETE_MULTIPART_FAILED);
  EXPECT_NE(changing.failure.find("changed while it was uploaded"), std::string::npos)
      << changing.failure;
  EXPECT_FALSE(StorageSession(storage_->location()).head_object("B500/big.pak"));
}

// A file of the build swapped after the walk, while the upload runs: the
// swap happens when the first part of big.pak is sent (one transfer at a
// time, largest file first), so the swapped file has not been opened yet,
// except for big.pak itself, which is read through the handle it was opened
// with and opened again, and checked, for its join.
TEST_F(BuildTransferThreadedTest, FileSwappedDuringTheUploadIsNotReadFromOutside) {
  struct Case {
    const char* name;
    const char* victim;
    bool link;  // else another file with the same size and time
  };
  const Case cases[] = {
      {"a link to a file outside", "victim.bin", true},
      {"another file with the same size and time", "victim.bin", false},
      {"the multipart file, after its first part", "big.pak", false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string name = "swapped" + std::to_string(i);
    const fs::path root = make_build(name, 0);
    const fs::path victim = root / c.victim;
    if (std::string(c.victim) == "victim.bin") dir_.write(name + "/victim.bin", "build's bytes");
    const std::string secret(fs::file_size(victim), 'S');
    const fs::path outside = dir_.write(name + "-outside.key", secret);
    const std::string build_id = "B7" + std::to_string(i);
    BuildTransfer transfer = transfer_for(root, build_id);
    transfer.settings.concurrency = 1;
    bool swapped = false;
    transfer.observer.on_bytes = [&](std::uint64_t) {
      if (std::exchange(swapped, true)) return;
      const auto time = fs::last_write_time(victim);
      fs::remove(victim);
      if (c.link) {
        fs::create_symlink(outside, victim);
      } else {
        fs::copy_file(outside, victim);
        fs::last_write_time(victim, time);
      }
    };
    const BuildUploadResult run = upload_build_files(transfer);
    EXPECT_EQ(run.result, UploaderResult::UPLOAD_SETUP_INVALID_SRC_PATH) << run.failure;
    EXPECT_NE(run.failure.find(c.victim), std::string::npos) << run.failure;
    const nlohmann::json objects = storage_->objects_by_boto3();
    for (auto it = objects.begin(); it != objects.end(); ++it) {
      EXPECT_NE((*it)["md5"], md5_hex(secret)) << it.key();
    }
    EXPECT_FALSE(StorageSession(storage_->location()).head_object(build_id + "/" + c.victim));
  }
}

// A stopped build goes on with files deleted from the source, an object and
// a multipart upload that a killed run made without recording them: the
// build ends holding exactly the source as it is, with no upload left over.
TEST_F(BuildTransferThreadedTest, ContinuedBuildEndsHoldingExactlyTheCurrentTree) {
  const fs::path root = make_build("exact", 4);
  dir_.write("exact/mid.pak", std::string(2 * PART + 5, 'm'));
  BuildTransfer transfer = transfer_for(root, "B800");
  transfer.settings.concurrency = 1;
  std::stop_source stop;
  transfer.stop = stop.get_token();
  std::size_t done = 0;
  transfer.observer.on_file_done = [&](const SourceFile&) {
    if (++done == 3) stop.request_stop();
  };
  ASSERT_EQ(upload(transfer), UploaderResult::STOPPED);
  const auto recorded = records_.load("B800", root.string());
  ASSERT_FALSE(recorded.at("mid.pak").done);
  ASSERT_TRUE(recorded.count("data/1/file 1.bin") && recorded.at("data/1/file 1.bin").done);

  // Gone from the source: a stored file and a multipart file begun.
  fs::remove(root / "data" / "1" / "file 1.bin");
  fs::remove(root / "mid.pak");
  // What a killed run left unrecorded under the prefix.
  StorageSession session(storage_->location());
  session.put_object("B800/stray.bin", "a put whose record was never written");
  session.create_multipart_upload("B800/big.pak");

  transfer = transfer_for(root, "B800");
  transfer.continued = true;
  ASSERT_EQ(upload(transfer), UploaderResult::OK);
  std::string problems;
  EXPECT_TRUE(storage_->holds_exactly(root, "B800/", {}, &problems)) << problems;
  EXPECT_EQ(storage_->unfinished_uploads_by_boto3("B800/"), nlohmann::json::array());
  const auto now = records_.load("B800", root.string());
  EXPECT_FALSE(now.count("mid.pak"));
  EXPECT_FALSE(now.count("data/1/file 1.bin"));
}

// A recorded part that the storage holds differently (stored again with
// other bytes between two runs): the real part listing shows it, the upload
// fails with 3204 and forgets the file, and the next run sends it anew.
TEST_F(BuildTransferThreadedTest, TamperedPartIsAMismatchFoundByThePartListing) {
  const fs::path root = make_build("tampered", 1);
  BuildTransfer transfer = transfer_for(root, "B850");
  transfer.settings.concurrency = 1;
  std::stop_source stop;
  transfer.stop = stop.get_token();
  transfer.observer.on_bytes = [&, sent = std::uint64_t{0}](std::uint64_t n) mutable {
    if ((sent += n) > 2 * PART + PART / 2) stop.request_stop();
  };
  ASSERT_EQ(upload(transfer), UploaderResult::STOPPED);
  const auto record = records_.load("B850", root.string()).at("big.pak");
  ASSERT_TRUE(record.parts.count(2));
  StorageSession(storage_->location())
      .upload_part("B850/big.pak", record.upload_id, 2, std::string(PART, 'T'));

  transfer = transfer_for(root, "B850");
  transfer.continued = true;
  const BuildUploadResult mismatch = upload_build_files(transfer);
  EXPECT_EQ(mismatch.result, UploaderResult::UPLOAD_FILES_AND_PARTS_FAILED_PARTS_MISMATCH);
  EXPECT_NE(mismatch.failure.find("part 2 of B850/big.pak"), std::string::npos) << mismatch.failure;
  EXPECT_FALSE(records_.load("B850", root.string()).count("big.pak"));
  ASSERT_EQ(upload(transfer), UploaderResult::OK);
  std::string problems;
  EXPECT_TRUE(storage_->holds_exactly(root, "B850/", {}, &problems)) << problems;
  EXPECT_EQ(storage_->unfinished_uploads_by_boto3("B850/"), nlohmann::json::array());
}

// Bytes of object and part bodies that the storage received under `prefix`.
std::uint64_t received_under(const LocalObjectStorage& storage, const std::string& prefix) {
  std::uint64_t bytes = 0;
  for (const auto& request : storage.requests()) {
    if (request["method"] == "PUT" && request["path"].get<std::string>().rfind(
                                          "/" + storage.account().bucket + "/" + prefix, 0) == 0) {
      bytes += request["received"].get<std::uint64_t>();
    }
  }
  return bytes;
}

// Build A, then build B with a file changed, one added, one removed, one
// renamed and one part of the multipart file changed in place: B holds
// exactly its source, the storage received only the new bytes (the changed
// file, the added one and the changed part), and B's manifest describes
// every object as A's did.
TEST_F(BuildTransferThreadedTest, DeltaBuildCopiesWhatDidNotChangeAndSendsTheRest) {
  const fs::path a = make_build("delta-a", 20);
  // A multipart file that stays as it is: copied whole, as one object.
  std::string mid(2 * PART + 5, 'm');
  for (std::size_t i = 0; i < mid.size(); i += 1000) mid[i] = static_cast<char>('0' + i % 10);
  dir_.write("delta-a/mid.pak", mid);
  BuildTransfer first = transfer_for(a, "D100");
  const BuildUploadResult stored_a = upload_build_files(first);
  ASSERT_EQ(stored_a.result, UploaderResult::OK) << stored_a.failure;
  const PreviousBuild previous{
      "D100", read_manifest(build_manifest("D100", first.settings, stored_a.stored), "D100")};

  fs::copy(a, dir_ / "delta-b", fs::copy_options::recursive);
  const fs::path b = dir_ / "delta-b";
  dir_.write("delta-b/data/3/file 3.bin", std::string(2000, 'X'));  // changed
  dir_.write("delta-b/data/new.bin", std::string(1500, 'N'));       // added
  fs::remove(b / "data/4/file 4.bin");                              // removed
  fs::create_directories(b / "moved");
  fs::rename(b / "data/5/file 5.bin", b / "moved/file 5 renamed.bin");  // renamed
  {
    std::fstream big(b / "big.pak", std::ios::in | std::ios::out | std::ios::binary);
    big.seekp(static_cast<std::streamoff>(2 * PART + 100));
    big << "changed in place";
  }
  BuildTransfer second = transfer_for(b, "D101");
  second.previous = &previous;
  TransferPlan plan;
  std::atomic<std::uint64_t> copied = 0;  // the transfer threads add to it
  second.observer.on_plan = [&](const TransferPlan& p) { plan = p; };
  second.observer.on_copied = [&](std::uint64_t n) { copied += n; };
  const BuildUploadResult stored_b = upload_build_files(second);
  ASSERT_EQ(stored_b.result, UploaderResult::OK) << stored_b.failure;
  std::string problems;
  EXPECT_TRUE(storage_->holds_exactly(b, "D101/", {}, &problems)) << problems;
  EXPECT_EQ(received_under(*storage_, "D101/"), 2000u + 1500u + PART);
  EXPECT_EQ(plan.parts_reused, 4u);
  // 17 unchanged small files, the renamed one and mid.pak.
  EXPECT_EQ(plan.files_reused, 19u);
  EXPECT_EQ(plan.bytes_to_send, 2000u + 1500u + PART);
  EXPECT_EQ(plan.bytes_reused + plan.bytes_to_send, plan.bytes);
  EXPECT_EQ(copied.load(), plan.bytes_reused);

  // B's manifest: each entry's digests are those of B's file.
  const BuildManifest manifest =
      read_manifest(build_manifest("D101", second.settings, stored_b.stored), "D101");
  ASSERT_EQ(manifest.files.size(), transfer_for(b, "D101").files.size());
  const nlohmann::json objects = storage_->objects_by_boto3();
  for (const auto& file : manifest.files) {
    SCOPED_TRACE(file.key);
    EXPECT_EQ(file.size, objects["D101/" + file.key]["size"].get<std::uint64_t>());
    if (file.part_size == 0) {
      EXPECT_EQ(file.md5, objects["D101/" + file.key]["md5"]);
    }
  }
}

// A file whose size over the configured part size passes 10,000 parts (a
// sparse file, and a part size the tests' gateway takes) goes in larger
// parts: 5001 parts of twice the size, the object whole. The gateway is
// reached directly (5001 requests); the joined ETag counts the parts.
TEST(BuildTransferLargeFile, FileOfMoreThanTenThousandPartsGoesInLargerParts) {
  constexpr std::uint64_t SMALL_PART = 4 * 1024;
  const LocalObjectStorage storage({}, std::nullopt, test::StorageRoute::DIRECT);
  TempDir dir;
  const fs::path root = dir / "sparse";
  fs::create_directories(root);
  std::ofstream(root / "huge.pak", std::ios::binary).close();
  fs::resize_file(root / "huge.pak", (MAX_PARTS + 1) * SMALL_PART);
  UploadRecords records(dir / ".uploaderdata");
  BuildTransfer transfer;
  transfer.location = storage.location();
  transfer.build_id = "B900";
  transfer.source = root.string();
  transfer.key_prefix = "B900/";
  transfer.files = read_source_tree(root);
  transfer.records = &records;
  transfer.settings.part_size = SMALL_PART;
  transfer.settings.multipart_threshold = SMALL_PART;
  transfer.settings.concurrency = 8;
  const BuildUploadResult run = upload_build_files(transfer);
  ASSERT_EQ(run.result, UploaderResult::OK) << run.failure;
  ASSERT_EQ(run.stored.size(), 1u);
  EXPECT_EQ(run.stored[0].part_size, 2 * SMALL_PART);
  const std::string& etag = run.stored[0].etag;
  EXPECT_EQ(etag.substr(etag.find('-')), "-5001");
  const auto info = StorageSession(storage.location()).head_object("B900/huge.pak");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->size, (MAX_PARTS + 1) * SMALL_PART);
  EXPECT_EQ(info->etag, etag);
  const auto manifest =
      nlohmann::json::parse(build_manifest("B900", transfer.settings, run.stored));
  EXPECT_EQ(manifest["files"][0]["part_size"], 2 * SMALL_PART);
}

// Storage failures on one request of a build's upload, from the proxy's
// fault script: retryable ones are retried up to the attempts, the rest end
// the step at once. `requests` counts what the storage saw of that request.
TEST_F(BuildTransferThreadedTest, ScriptedStorageFailuresAreRetriedUpToTheAttempts) {
  struct Case {
    const char* name;
    const char* method;
    std::string query;  // searched in the request's query
    std::vector<std::string> faults;
    UploaderResult result;
    std::vector<int> statuses;  // of the faulted request's attempts, in order
  };
  const Case cases[] = {
      {"503 burst on a part",
       "PUT",
       "partNumber=2&",
       {"503*2"},
       UploaderResult::OK,
       {503, 503, 200}},
      {"SlowDown on the join", "POST", "^uploadId=", {"slowdown"}, UploaderResult::OK, {503, 200}},
      {"reset while a part is sent",
       "PUT",
       "partNumber=3&",
       {"reset"},
       UploaderResult::OK,
       {0, 200}},
      {"a part refused on every attempt",
       "PUT",
       "partNumber=2&",
       {"503*3"},
       UploaderResult::UPLOAD_FILES_AND_PARTS_RETRY_COUNT_EXCEEDED,
       {503, 503, 503}},
      {"creation failing on every attempt",
       "POST",
       "^uploads=",
       {"500*3"},
       UploaderResult::CREATE_MULTIPART_RETRY_COUNT_EXCEEDED,
       {500, 500, 500}},
      {"a part refused for good",
       "PUT",
       "partNumber=2&",
       {"403"},
       UploaderResult::UPLOAD_FILES_AND_PARTS_CANNOT_RETRY_REQUEST,
       {403}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string build_id = "B6" + std::to_string(i);
    const fs::path root = make_build("faults" + std::to_string(i), 2);
    const std::string path = "/" + storage_->account().bucket + "/" + build_id + "/big.pak";
    storage_->set_faults(nlohmann::json::array({{{"method", c.method},
                                                 {"path", "^" + path + "$"},
                                                 {"query", c.query},
                                                 {"faults", c.faults}}}));
    const BuildTransfer transfer = transfer_for(root, build_id);
    const BuildUploadResult run = upload_build_files(transfer);
    EXPECT_EQ(run.result, c.result) << run.failure;
    std::vector<int> statuses;
    for (const auto& request : storage_->requests()) {
      if (request["method"] == c.method && request["path"] == path &&
          std::regex_search(request["query"].get<std::string>(), std::regex(c.query))) {
        statuses.push_back(request["status"]);
      }
    }
    EXPECT_EQ(statuses, c.statuses);
    if (c.result == UploaderResult::OK) {
      std::string problems;
      EXPECT_TRUE(storage_->holds_exactly(root, build_id + "/", {}, &problems)) << problems;
    }
  }
  storage_->set_faults(nlohmann::json::array());
}

TEST(PartSize, NoFileNeedsMoreThanTenThousandParts) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  struct Case {
    std::uint64_t file_size;
    std::uint64_t configured;
    std::uint64_t part_size;
  };
  const Case cases[] = {
      {0, 8 * MiB, 8 * MiB},
      {1, 8 * MiB, 8 * MiB},
      {10000 * 8 * MiB, 8 * MiB, 8 * MiB},  // exactly 10,000 parts
      {10000 * 8 * MiB + 1, 8 * MiB, 16 * MiB},
      {10008 * 64 * 1024, 64 * 1024, 128 * 1024},
      {20000 * 64 * 1024 + 1, 64 * 1024, 192 * 1024},
      {MAX_OBJECT_SIZE, 8 * MiB, 528 * MiB},
      {MAX_OBJECT_SIZE, 512 * MiB, 1024 * MiB},
      {MAX_OBJECT_SIZE, 64 * 1024, 8389 * 64 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.file_size) + " bytes in parts of " +
                 std::to_string(c.configured));
    const std::uint64_t part = choose_part_size(c.file_size, c.configured);
    EXPECT_EQ(part, c.part_size);
    EXPECT_EQ(part % c.configured, 0u);
    EXPECT_LE((c.file_size + part - 1) / part, MAX_PARTS);
    EXPECT_LE(part, MAX_PART_SIZE);
    // The smallest such multiple: one step smaller needs more parts.
    if (part > c.configured) {
      const std::uint64_t smaller = part - c.configured;
      EXPECT_GT((c.file_size + smaller - 1) / smaller, MAX_PARTS);
    }
  }
}

}  // namespace
}  // namespace zepra::uploader::storage
