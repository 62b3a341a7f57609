#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/util/error.hpp"
#include "common/util/sqlite_connection_pool.hpp"

namespace zepra::uploader::storage {

// A failure of the upload records' database.
using common::Error;
ZEPRA_DEFINE_ERROR_KIND(UploadRecordsError, Error);

// What is known to be stored of one file of a build.
struct FileUploadRecord {
  std::string key;
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  // The multipart upload the file goes into; empty for a single object.
  std::string upload_id;
  // Confirmed parts: part number -> ETag.
  std::map<int, std::string> parts;
  // Set once the whole object is stored, with its ETag.
  bool done = false;
  std::string etag;
};

// The upload records of builds in the SQLite store (through the pool), so
// that an upload that was stopped or killed goes on where it ended. Records
// are kept per build (build id) and source directory. Safe to use from
// several threads; each change is committed before the call returns, a
// change of several rows in one transaction (all rows or none). Every method
// throws UploadRecordsError naming what failed.
class UploadRecords {
 public:
  // Creates the tables when missing.
  explicit UploadRecords(std::shared_ptr<common::SQLiteConnectionPool> pool);
  // Opens a pool of its own on `database` (tests, tools).
  explicit UploadRecords(const std::filesystem::path& database);
  ~UploadRecords();
  UploadRecords(const UploadRecords&) = delete;
  UploadRecords& operator=(const UploadRecords&) = delete;

  // The records of the build, by key.
  std::map<std::string, FileUploadRecord> load(const std::string& build_id,
                                               const std::string& source);
  // The build last recorded for `game_id` and `source`, or empty.
  std::string recorded_build(const std::string& game_id, const std::string& source);
  void remember_build(const std::string& game_id, const std::string& source,
                      const std::string& build_id);

  void store_multipart(const std::string& build_id, const std::string& source,
                       const FileUploadRecord& record);
  void store_part(const std::string& build_id, const std::string& source, const std::string& key,
                  int part_number, const std::string& etag);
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
