#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/util/error.hpp"
#include "common/util/sqlite_connection_pool.hpp"
#include "platform/file_lock.hpp"

namespace zepra::uploader::storage {

// A failure of the upload records' database.
using common::Error;
ZEPRA_DEFINE_ERROR_KIND(UploadRecordsError, Error);
// Another run holds the lock of the upload records.
ZEPRA_DEFINE_ERROR_KIND(UploadRecordsBusy, UploadRecordsError);

// The lock file of the upload records in `store`: "<store>.lock" beside it.
std::filesystem::path upload_records_lock_path(const std::filesystem::path& store);

// Takes the exclusive lock of the upload records in `store` for one run of
// the engine, so that two runs never write the records (and the builds they
// name) at once. Waits at most `timeout` while another run holds it, calling
// `on_wait` once before waiting. The lock file is private to the user and
// never followed as a link. Throws UploadRecordsBusy when another run still
// holds the lock, UploadRecordsError when the lock file cannot be used; both
// name the file.
platform::FileLock lock_upload_records(const std::filesystem::path& store,
                                       std::chrono::milliseconds timeout,
                                       const std::function<void()>& on_wait = {});

// A confirmed part of a multipart upload.
struct RecordedPart {
  std::string etag;    // the MD5 of its bytes
  std::string sha256;  // of its bytes; empty in records of an earlier version
  // Whether the storage copied it from the previous build instead of
  // receiving it.
  bool copied = false;
};

// What is known to be stored of one file of a build.
struct FileUploadRecord {
  std::string key;
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  // The multipart upload the file goes into; empty for a single object.
  std::string upload_id;
  // The size of its parts but the last (0 for a single object, and in
  // records of an earlier version, which did not note it).
  std::uint64_t part_size = 0;
  // Confirmed parts: part number -> part.
  std::map<int, RecordedPart> parts;
  // Set once the whole object is stored, with its ETag.
  bool done = false;
  std::string etag;
  // The SHA-256 of the whole file and, for a single object, the MD5 of its
  // bytes, once known (empty in records of an earlier version).
  std::string sha256;
  std::string md5;
  // The key of the previous build's object that the storage copied to this
  // one, or empty when the bytes were sent.
  std::string copied_from;
};

// The build last recorded for a game and source directory.
struct RecordedBuild {
  std::string build_id;
  // Set once its end was reported to the platform (or was about to be): such
  // a build is never written again.
  bool finished = false;
};

// An unfinished multipart upload of the records.
struct RecordedUpload {
  std::string key;  // relative to the source directory
  std::string upload_id;
};

// The upload records of builds in the SQLite store (through the pool), so
// that an upload that was stopped or killed goes on where it ended. Records
// are kept per build (build id) and source directory. Safe to use from
// several threads; each change is committed before the call returns, a
// change of several rows in one transaction (all rows or none). Every method
// throws UploadRecordsError naming what failed.
class UploadRecords {
 public:
  // Creates the tables when missing (and the columns that earlier versions
  // did not have).
  explicit UploadRecords(std::shared_ptr<common::SQLiteConnectionPool> pool);
  // Opens a pool of its own on `database` (tests, tools).
  explicit UploadRecords(const std::filesystem::path& database);
  ~UploadRecords();
  UploadRecords(const UploadRecords&) = delete;
  UploadRecords& operator=(const UploadRecords&) = delete;

  // The records of the build, by key.
  std::map<std::string, FileUploadRecord> load(const std::string& build_id,
                                               const std::string& source);
  // The build last recorded for `game_id` and `source`, or absent.
  std::optional<RecordedBuild> recorded_build(const std::string& game_id,
                                              const std::string& source);
  void remember_build(const std::string& game_id, const std::string& source,
                      const std::string& build_id);
  // Notes that the end of `build_id` is being reported: from now on the
  // build is not resumed.
  void mark_finished(const std::string& game_id, const std::string& source,
                     const std::string& build_id);
  // The multipart uploads of the build that are not joined yet.
  std::vector<RecordedUpload> unfinished_uploads(const std::string& build_id,
                                                 const std::string& source);

  void store_multipart(const std::string& build_id, const std::string& source,
                       const FileUploadRecord& record);
  void store_part(const std::string& build_id, const std::string& source, const std::string& key,
                  int part_number, const RecordedPart& part);
  // Notes the file's object as stored, and its parts (`record.parts`, for a
  // multipart object copied whole) in the same transaction.
  void store_done(const std::string& build_id, const std::string& source,
                  const FileUploadRecord& record);
  // Forgets one file (its parts too), so that it is uploaded anew.
  void forget_file(const std::string& build_id, const std::string& source, const std::string& key);
  // Removes every record of the build.
  void remove_build(const std::string& build_id, const std::string& source);

 private:
  common::SQLiteRows run(const char* action, const std::string& sql,
                         const common::SQLiteParams& params, bool write);
  void write(const char* action,
             const std::function<void(common::SQLiteConnectionPool::Writer&)>& work);
  std::shared_ptr<common::SQLiteConnectionPool> pool_;
};

}  // namespace zepra::uploader::storage
