/*
 * Keeps the progress of uploads in three SQLite tables: the current build of a game and source
 * directory, the files of a build, and the confirmed parts of those files. The constructor brings
 * the tables up to the columns the queries below name, so it must succeed before any other method
 * works. Single statements go through `run` and grouped changes through `write`, which both turn
 * failures into UploadRecordsError. For a multipart file, `store_multipart` comes first, then
 * `store_part` for the parts and `store_done` at the end; `load` puts files and parts back
 * together for a resumed run. The lock functions stand apart: no method here takes or checks the
 * lock.
 */
#include "uploader/util/storage/upload_records.hpp"

#include <system_error>
#include <utility>
#include <vector>

#include "common/util/utf8_path.hpp"

namespace zepra::uploader::storage {

namespace {

using common::SQLiteParams;
using common::SQLiteRows;
using common::SQLiteValue;

// Gives an empty string when the value holds another type, NULL included, so reading a column
// never throws over its type.
std::string text_of(const SQLiteValue& value) {
  const auto* text = std::get_if<std::string>(&value);
  return text ? *text : std::string();
}

// Gives 0 when the value holds no integer. Flags read through it therefore count as unset in that
// case.
std::int64_t integer_of(const SQLiteValue& value) {
  const auto* number = std::get_if<std::int64_t>(&value);
  return number ? *number : 0;
}

// The primary keys carry the rules: one build per game and source, one row per file of a build,
// one row per part number. The INSERT OR REPLACE statements below rely on them to overwrite
// instead of adding duplicates. IF NOT EXISTS leaves an existing table as it is, so a new column
// must also go into ADDED_COLUMNS.
const char* const TABLES[] = {
    "CREATE TABLE IF NOT EXISTS upload_builds (game_id TEXT NOT NULL, source TEXT NOT NULL, "
    "build_id TEXT NOT NULL, finished INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (game_id, "
    "source))",
    "CREATE TABLE IF NOT EXISTS upload_files (build_id TEXT NOT NULL, source TEXT NOT NULL, "
    "key TEXT NOT NULL, size INTEGER NOT NULL, modified INTEGER NOT NULL, "
    "upload_id TEXT NOT NULL, done INTEGER NOT NULL, etag TEXT NOT NULL, "
    "part_size INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (build_id, source, key))",
    "CREATE TABLE IF NOT EXISTS upload_parts (build_id TEXT NOT NULL, source TEXT NOT NULL, "
    "key TEXT NOT NULL, part_number INTEGER NOT NULL, etag TEXT NOT NULL, "
    "PRIMARY KEY (build_id, source, key, part_number))",
};

// Columns that earlier versions' tables lack: table, column, definition.
const char* const ADDED_COLUMNS[][3] = {
    {"upload_builds", "finished", "INTEGER NOT NULL DEFAULT 0"},
    {"upload_files", "part_size", "INTEGER NOT NULL DEFAULT 0"},
    {"upload_files", "sha256", "TEXT NOT NULL DEFAULT ''"},
    {"upload_files", "md5", "TEXT NOT NULL DEFAULT ''"},
    {"upload_files", "copied_from", "TEXT NOT NULL DEFAULT ''"},
    {"upload_parts", "sha256", "TEXT NOT NULL DEFAULT ''"},
    {"upload_parts", "copied", "INTEGER NOT NULL DEFAULT 0"},
};

}  // namespace

// `+=` appends to the name without a separator, so "data/records.db" gives "data/records.db.lock";
// `/=` would name a file inside a folder called "records.db".
std::filesystem::path upload_records_lock_path(const std::filesystem::path& store) {
  std::filesystem::path lock = store;
  lock += ".lock";
  return lock;
}

platform::FileLock lock_upload_records(const std::filesystem::path& store,
                                       std::chrono::milliseconds timeout,
                                       const std::function<void()>& on_wait) {
  const std::filesystem::path path = upload_records_lock_path(store);
  try {
    return platform::FileLock::acquire(path, timeout, on_wait);
  } catch (const std::system_error& error) {
    // Only a timeout means that another run holds the lock. UploadRecordsBusy derives from
    // UploadRecordsError, so a caller that treats the two differently must catch it first.
    if (error.code() == std::errc::timed_out) {
      throw UploadRecordsBusy("another run of the engine uses the upload records (it holds " +
                              common::path_to_utf8(path) + "); let it end first");
    }
    throw UploadRecordsError("cannot lock the upload records: " + std::string(error.what()));
  }
}

UploadRecords::UploadRecords(std::shared_ptr<common::SQLiteConnectionPool> pool)
    : pool_(std::move(pool)) {
  if (!pool_) throw UploadRecordsError("Failed to create the upload records: no database");
  for (const char* sql : TABLES) run("create the upload records tables", sql, {}, true);
  // Runs after the tables exist, on new databases too: columns such as `sha256` are absent from
  // TABLES and are added here. On the next start they are found and nothing is altered. SQLite
  // accepts a NOT NULL column in ADD COLUMN only with a non-null default, which is why each
  // definition has one.
  for (const auto& [table, column, definition] : ADDED_COLUMNS) {
    bool present = false;
    for (const auto& row : run("read the upload records tables",
                               std::string("PRAGMA table_info(") + table + ")", {}, false)) {
      // Column 1 of a `table_info` row is the column's name; column 0 is its position.
      present = present || text_of(row.at(1)) == column;
    }
    if (!present) {
      run("update the upload records tables",
          std::string("ALTER TABLE ") + table + " ADD COLUMN " + column + " " + definition, {},
          true);
    }
  }
  // One commit per confirmed object or part: in WAL mode NORMAL keeps every
  // commit through a crash or kill of the process and leaves out the sync per
  // commit; an operating system crash can lose the last records, which only
  // means sending those objects again.
  run("set up the upload records", "PRAGMA synchronous=NORMAL", {}, true);
}

// The pool is opened inside the argument of the delegated constructor, because a try block in this
// constructor's body would run too late to catch a failure to open it.
UploadRecords::UploadRecords(const std::filesystem::path& database)
    : UploadRecords([&] {
        try {
          return std::make_shared<common::SQLiteConnectionPool>(database, 2, 10.0);
        } catch (const std::exception& error) {
          throw UploadRecordsError("Failed to open the upload records: " +
                                   common::describe_error(error));
        }
      }()) {}

UploadRecords::~UploadRecords() = default;

// `action` completes the sentence "Failed to ...", so it must start with a verb. In this function
// the parameter `write` hides the method of that name.
SQLiteRows UploadRecords::run(const char* action, const std::string& sql,
                              const SQLiteParams& params, bool write) {
  try {
    return pool_->execute(sql, params, write);
  } catch (const std::exception& error) {
    throw UploadRecordsError(std::string("Failed to ") + action + ": " +
                             common::describe_error(error));
  }
}

void UploadRecords::write(const char* action,
                          const std::function<void(common::SQLiteConnectionPool::Writer&)>& work) {
  try {
    pool_->write_transaction(work);
  } catch (const std::exception& error) {
    throw UploadRecordsError(std::string("Failed to ") + action + ": " +
                             common::describe_error(error));
  }
}

// Reads files first and parts second, then joins them in memory by key. A build without records
// gives an empty map.
std::map<std::string, FileUploadRecord> UploadRecords::load(const std::string& build_id,
                                                            const std::string& source) {
  std::map<std::string, FileUploadRecord> records;
  for (const auto& row : run("read the upload records",
                             "SELECT key, size, modified, upload_id, done, etag, part_size, "
                             "sha256, md5, copied_from FROM upload_files "
                             "WHERE build_id = ? AND source = ?",
                             {build_id, source}, false)) {
    FileUploadRecord record;
    record.key = text_of(row.at(0));
    // SQLite integers are signed 64-bit, so sizes are cast to int64 when stored and back here.
    record.size = static_cast<std::uint64_t>(integer_of(row.at(1)));
    record.modified = integer_of(row.at(2));
    record.upload_id = text_of(row.at(3));
    record.done = integer_of(row.at(4)) != 0;
    record.etag = text_of(row.at(5));
    record.part_size = static_cast<std::uint64_t>(integer_of(row.at(6)));
    record.sha256 = text_of(row.at(7));
    record.md5 = text_of(row.at(8));
    record.copied_from = text_of(row.at(9));
    // The key is copied before the record is moved from, since a pair builds its first member
    // first. Keys cannot repeat here: the primary key makes them unique within a build and source.
    records.emplace(record.key, std::move(record));
  }
  for (const auto& row : run("read the upload records",
                             "SELECT key, part_number, etag, sha256, copied FROM upload_parts "
                             "WHERE build_id = ? AND source = ?",
                             {build_id, source}, false)) {
    auto it = records.find(text_of(row.at(0)));
    // A part whose file has no row is dropped, as nothing says which upload it belongs to.
    if (it != records.end()) {
      it->second.parts[static_cast<int>(integer_of(row.at(1)))] =
          RecordedPart{text_of(row.at(2)), text_of(row.at(3)), integer_of(row.at(4)) != 0};
    }
  }
  return records;
}

// The primary key allows at most one row here, so the first is the whole answer.
std::optional<RecordedBuild> UploadRecords::recorded_build(const std::string& game_id,
                                                           const std::string& source) {
  const auto rows =
      run("read the upload records",
          "SELECT build_id, finished FROM upload_builds WHERE game_id = ? AND source = ?",
          {game_id, source}, false);
  if (rows.empty()) return std::nullopt;
  return RecordedBuild{text_of(rows.front().at(0)), integer_of(rows.front().at(1)) != 0};
}

// Replaces the row of the game and source and resets `finished` to 0, even for the same build id.
// If the row held build "a" with finished 1, storing "b" leaves only "b" with 0. The file and part
// rows of "a" stay until `remove_build` is called for it.
void UploadRecords::remember_build(const std::string& game_id, const std::string& source,
                                   const std::string& build_id) {
  run("store the upload record",
      "INSERT OR REPLACE INTO upload_builds (game_id, source, build_id, finished) "
      "VALUES (?, ?, ?, 0)",
      {game_id, source, build_id}, true);
}

// Matching `build_id` as well keeps a late call for an older build from marking its successor
// finished. When no row matches, nothing changes and no error is raised.
void UploadRecords::mark_finished(const std::string& game_id, const std::string& source,
                                  const std::string& build_id) {
  run("store the upload record",
      "UPDATE upload_builds SET finished = 1 WHERE game_id = ? AND source = ? AND build_id = ?",
      {game_id, source, build_id}, true);
}

// A row with an empty `upload_id` is a single object and has no multipart upload to report; rows
// written by `store_done` are left out by `done = 0`.
std::vector<RecordedUpload> UploadRecords::unfinished_uploads(const std::string& build_id,
                                                              const std::string& source) {
  std::vector<RecordedUpload> uploads;
  for (const auto& row :
       run("read the upload records",
           "SELECT key, upload_id FROM upload_files WHERE build_id = ? AND source = ? AND "
           "done = 0 AND upload_id != ''",
           {build_id, source}, false)) {
    uploads.push_back({text_of(row.at(0)), text_of(row.at(1))});
  }
  return uploads;
}

void UploadRecords::store_multipart(const std::string& build_id, const std::string& source,
                                    const FileUploadRecord& record) {
  write("store the upload record", [&](common::SQLiteConnectionPool::Writer& writer) {
    // Parts confirmed for an earlier upload of this key must not count towards the new
    // `upload_id`. The shared transaction prevents old parts from ever appearing beside the new
    // upload.
    writer.execute("DELETE FROM upload_parts WHERE build_id = ? AND source = ? AND key = ?",
                   {build_id, source, record.key});
    // The replaced row is deleted first, so the columns not named here, `md5` and `copied_from`,
    // fall back to empty. `record.parts`, `record.done` and `record.etag` are not used.
    writer.execute(
        "INSERT OR REPLACE INTO upload_files (build_id, source, key, size, modified, upload_id, "
        "done, etag, part_size, sha256) VALUES (?, ?, ?, ?, ?, ?, 0, '', ?, ?)",
        {build_id, source, record.key, static_cast<std::int64_t>(record.size), record.modified,
         record.upload_id, static_cast<std::int64_t>(record.part_size), record.sha256});
  });
}

// Storing the same part number again overwrites its row. The file's row is not checked, so
// `store_multipart` must come before: called afterwards it would delete this part, and without it
// `load` ignores the part.
void UploadRecords::store_part(const std::string& build_id, const std::string& source,
                               const std::string& key, int part_number, const RecordedPart& part) {
  run("store the upload record",
      "INSERT OR REPLACE INTO upload_parts (build_id, source, key, part_number, etag, sha256, "
      "copied) VALUES (?, ?, ?, ?, ?, ?, ?)",
      {build_id, source, key, static_cast<std::int64_t>(part_number), part.etag, part.sha256,
       static_cast<std::int64_t>(part.copied)},
      true);
}

// Writes `done` as 1 whatever `record.done` says, and needs no earlier row for the file.
void UploadRecords::store_done(const std::string& build_id, const std::string& source,
                               const FileUploadRecord& record) {
  write("store the upload record", [&](common::SQLiteConnectionPool::Writer& writer) {
    writer.execute(
        "INSERT OR REPLACE INTO upload_files (build_id, source, key, size, modified, upload_id, "
        "done, etag, part_size, sha256, md5, copied_from) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?, ?, "
        "?, ?)",
        {build_id, source, record.key, static_cast<std::int64_t>(record.size), record.modified,
         record.upload_id, record.etag, static_cast<std::int64_t>(record.part_size), record.sha256,
         record.md5, record.copied_from});
    // Adds or overwrites only the parts in the record. Those stored earlier by `store_part` stay,
    // so an empty map removes nothing.
    for (const auto& [number, part] : record.parts) {
      writer.execute(
          "INSERT OR REPLACE INTO upload_parts (build_id, source, key, part_number, etag, sha256, "
          "copied) VALUES (?, ?, ?, ?, ?, ?, ?)",
          {build_id, source, record.key, static_cast<std::int64_t>(number), part.etag, part.sha256,
           static_cast<std::int64_t>(part.copied)});
    }
  });
}

void UploadRecords::forget_file(const std::string& build_id, const std::string& source,
                                const std::string& key) {
  // The tables declare no foreign keys, so deleting the file's row would not take its parts along;
  // both are deleted explicitly.
  write("delete the upload record", [&](common::SQLiteConnectionPool::Writer& writer) {
    writer.execute("DELETE FROM upload_parts WHERE build_id = ? AND source = ? AND key = ?",
                   {build_id, source, key});
    writer.execute("DELETE FROM upload_files WHERE build_id = ? AND source = ? AND key = ?",
                   {build_id, source, key});
  });
}

void UploadRecords::remove_build(const std::string& build_id, const std::string& source) {
  write("delete the upload records", [&](common::SQLiteConnectionPool::Writer& writer) {
    writer.execute("DELETE FROM upload_parts WHERE build_id = ? AND source = ?",
                   {build_id, source});
    writer.execute("DELETE FROM upload_files WHERE build_id = ? AND source = ?",
                   {build_id, source});
    // Matches by build id, so the entry goes only while it still names this build; one that
    // `remember_build` has since pointed to another build remains.
    writer.execute("DELETE FROM upload_builds WHERE build_id = ? AND source = ?",
                   {build_id, source});
  });
}

}  // namespace zepra::uploader::storage
