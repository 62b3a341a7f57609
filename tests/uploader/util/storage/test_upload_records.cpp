// The upload records: a store of an earlier version gains the new columns and
// keeps its rows; the finished mark; one run per store under its lock file.
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"
#include "support/windows_skip.hpp"
#include "uploader/util/storage/upload_records.hpp"

namespace fs = std::filesystem;

namespace zepra::uploader::storage {
namespace {

using test::TempDir;

// Builds the older store with plain SQLite, then opens it through UploadRecords and goes through
// the life of a build: read, update, finish, register anew, open again.
TEST(UploadRecords, StoreOfAnEarlierVersionGainsItsColumnsAndKeepsItsRows) {
  TempDir dir;
  const fs::path store = dir / ".uploaderdata";
  sqlite3* db = nullptr;
  // SQLite takes the name in UTF-8 on every system.
  const std::u8string name = store.u8string();
  ASSERT_EQ(sqlite3_open(reinterpret_cast<const char*>(name.c_str()), &db), SQLITE_OK);
  // The tables have no column for the part size or the finished mark. Of the two files, big.pak is
  // a multipart upload still under way and a.txt is done.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE upload_builds (game_id TEXT NOT NULL, source TEXT NOT NULL, "
                         "build_id TEXT NOT NULL, PRIMARY KEY (game_id, source));"
                         "CREATE TABLE upload_files (build_id TEXT NOT NULL, source TEXT NOT NULL, "
                         "key TEXT NOT NULL, size INTEGER NOT NULL, modified INTEGER NOT NULL, "
                         "upload_id TEXT NOT NULL, done INTEGER NOT NULL, etag TEXT NOT NULL, "
                         "PRIMARY KEY (build_id, source, key));"
                         "INSERT INTO upload_builds VALUES ('g', '/src', 'B1');"
                         "INSERT INTO upload_files VALUES ('B1', '/src', 'big.pak', 9, 1, 'u1', 0, "
                         "'');"
                         "INSERT INTO upload_files VALUES ('B1', '/src', 'a.txt', 1, 1, '', 1, "
                         "'e');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  UploadRecords records(store);
  const auto build = records.recorded_build("g", "/src");
  ASSERT_TRUE(build.has_value());
  EXPECT_EQ(build->build_id, "B1");
  // An old row says nothing about finishing, so the build must count as unfinished.
  EXPECT_FALSE(build->finished);
  const auto files = records.load("B1", "/src");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.at("big.pak").part_size, 0u);  // unknown: such parts are not gone on with
  // Only big.pak is listed: it has an upload id and is not done, while a.txt is done and has none.
  ASSERT_EQ(records.unfinished_uploads("B1", "/src").size(), 1u);
  EXPECT_EQ(records.unfinished_uploads("B1", "/src")[0].upload_id, "u1");

  FileUploadRecord record = files.at("big.pak");
  record.upload_id = "u2";
  record.part_size = 4096;
  records.store_multipart("B1", "/src", record);
  // The row for the same key is replaced, so the new part size takes the place of the unknown one.
  EXPECT_EQ(records.load("B1", "/src").at("big.pak").part_size, 4096u);
  records.mark_finished("g", "/src", "B1");
  EXPECT_TRUE(records.recorded_build("g", "/src")->finished);
  // A build registered anew starts unfinished.
  records.remember_build("g", "/src", "B2");
  EXPECT_FALSE(records.recorded_build("g", "/src")->finished);
  // Opening it again changes nothing.
  UploadRecords again(store);
  // Both rows of B1 survive, although the game and source now point to B2 and the store is opened
  // a second time.
  EXPECT_EQ(again.load("B1", "/src").size(), 2u);
}

TEST(UploadRecords, OneRunPerStoreHoldsItsLock) {
  ZEPRA_SKIP_ON_WINDOWS("plants a symbolic link, which Wine cannot make");
  TempDir dir;
  const fs::path store = dir / ".uploaderdata";
  {
    // The lock lives as long as this object, so the block around it sets how long the store is
    // taken.
    const platform::FileLock held = lock_upload_records(store, std::chrono::milliseconds(0));
#if !defined(_WIN32)  // Windows files have no mode bits
    struct stat status {};
    ASSERT_EQ(::stat(upload_records_lock_path(store).c_str(), &status), 0);
    // The mask drops the file type bits; what is left must be access for the owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
#endif
    bool waited = false;
    try {
      // The callback has to run when the lock is found taken, before the 50 milliseconds are over
      // and the call gives up.
      lock_upload_records(store, std::chrono::milliseconds(50), [&] { waited = true; });
      FAIL() << "two holders";
    } catch (const UploadRecordsBusy& error) {
      EXPECT_TRUE(waited);
      EXPECT_NE(std::string(error.what()).find(".uploaderdata.lock"), std::string::npos);
    }
  }
  // Works without any waiting because the first holder went out of scope.
  EXPECT_NO_THROW(lock_upload_records(store, std::chrono::milliseconds(0)));
  // A link planted at the lock file's name is refused, not followed.
  const fs::path other = dir / "other";
  fs::remove(upload_records_lock_path(store));
  // The link points to an existing file, so following it would open and lock a file that is not
  // the store's.
  fs::create_symlink(dir.write("target", "theirs"), upload_records_lock_path(other));
  try {
    lock_upload_records(other, std::chrono::milliseconds(0));
    FAIL() << "locked through a link";
  } catch (const UploadRecordsBusy&) {
    // A link must not look like a busy store, which would tell the user to wait for a run that
    // does not exist.
    FAIL() << "taken for another run";
  } catch (const UploadRecordsError& error) {
    EXPECT_NE(std::string(error.what()).find("other.lock"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace zepra::uploader::storage
