#include "uploader/util/storage/upload_records.hpp"

#include <utility>
#include <vector>

#include <sqlite3.h>

#include "common/util/utf8_path.hpp"

namespace zepra::uploader::storage {

namespace {

sqlite3* handle(void* db) { return static_cast<sqlite3*>(db); }

[[noreturn]] void fail(sqlite3* db, const std::string& action) {
  throw UploadRecordsError("Failed to " + action + ": " +
                           (db ? std::string(sqlite3_errmsg(db)) : "out of memory"));
}

// One prepared statement with its text arguments bound in order.
class Query {
 public:
  Query(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) {
      fail(db, "prepare an upload records query");
    }
  }
  ~Query() { sqlite3_finalize(statement_); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Query& text(const std::string& value) {
    check(sqlite3_bind_text(statement_, ++index_, value.data(), static_cast<int>(value.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  Query& integer(std::int64_t value) {
    check(sqlite3_bind_int64(statement_, ++index_, value));
    return *this;
  }
  // Gives whether a row is there.
  bool step() {
    const int code = sqlite3_step(statement_);
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    fail(db_, "use the upload records");
  }
  std::string column_text(int column) const {
    const auto* text = sqlite3_column_text(statement_, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                : std::string();
  }
  std::int64_t column_integer(int column) const { return sqlite3_column_int64(statement_, column); }

 private:
  void check(int code) {
    if (code != SQLITE_OK) fail(db_, "bind an upload records value");
  }
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
  int index_ = 0;
};

}  // namespace

UploadRecords::UploadRecords(const std::filesystem::path& database) : db_(nullptr) {
  sqlite3* db = nullptr;
  const std::string name = common::path_to_utf8(database);
  if (sqlite3_open_v2(name.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    const std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw UploadRecordsError("Failed to open the upload records in " + name + ": " + message);
  }
  db_ = db;
  sqlite3_busy_timeout(db, 10000);
  try {
    execute("PRAGMA journal_mode=WAL");
    execute("PRAGMA synchronous=NORMAL");
    execute(
        "CREATE TABLE IF NOT EXISTS upload_builds (game_id TEXT NOT NULL, source TEXT NOT NULL, "
        "build_id TEXT NOT NULL, PRIMARY KEY (game_id, source))");
    execute(
        "CREATE TABLE IF NOT EXISTS upload_files (build_id TEXT NOT NULL, source TEXT NOT NULL, "
        "key TEXT NOT NULL, size INTEGER NOT NULL, modified INTEGER NOT NULL, "
        "upload_id TEXT NOT NULL, done INTEGER NOT NULL, etag TEXT NOT NULL, "
        "PRIMARY KEY (build_id, source, key))");
    execute(
        "CREATE TABLE IF NOT EXISTS upload_parts (build_id TEXT NOT NULL, source TEXT NOT NULL, "
        "key TEXT NOT NULL, part_number INTEGER NOT NULL, etag TEXT NOT NULL, "
        "PRIMARY KEY (build_id, source, key, part_number))");
  } catch (...) {
    sqlite3_close(db);
    db_ = nullptr;
    throw;
  }
}

UploadRecords::~UploadRecords() { sqlite3_close(handle(db_)); }

void UploadRecords::execute(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(handle(db_), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message ? message : "unknown error";
    sqlite3_free(message);
    throw UploadRecordsError("Failed to set up the upload records: " + text);
  }
}

std::map<std::string, FileUploadRecord> UploadRecords::load(const std::string& build_id,
                                                            const std::string& source) {
  std::lock_guard lock(mutex_);
  std::map<std::string, FileUploadRecord> records;
  Query files(handle(db_),
              "SELECT key, size, modified, upload_id, done, etag FROM upload_files "
              "WHERE build_id = ? AND source = ?");
  files.text(build_id).text(source);
  while (files.step()) {
    FileUploadRecord record;
    record.key = files.column_text(0);
    record.size = static_cast<std::uint64_t>(files.column_integer(1));
    record.modified = files.column_integer(2);
    record.upload_id = files.column_text(3);
    record.done = files.column_integer(4) != 0;
    record.etag = files.column_text(5);
    records.emplace(record.key, std::move(record));
  }
  Query parts(handle(db_),
              "SELECT key, part_number, etag FROM upload_parts WHERE build_id = ? AND source = ?");
  parts.text(build_id).text(source);
  while (parts.step()) {
    auto it = records.find(parts.column_text(0));
    if (it != records.end()) {
      it->second.parts[static_cast<int>(parts.column_integer(1))] = parts.column_text(2);
    }
  }
  return records;
}

std::string UploadRecords::recorded_build(const std::string& game_id, const std::string& source) {
  std::lock_guard lock(mutex_);
  Query query(handle(db_), "SELECT build_id FROM upload_builds WHERE game_id = ? AND source = ?");
  query.text(game_id).text(source);
  return query.step() ? query.column_text(0) : std::string();
}

void UploadRecords::remember_build(const std::string& game_id, const std::string& source,
                                   const std::string& build_id) {
  std::lock_guard lock(mutex_);
  Query query(handle(db_),
              "INSERT OR REPLACE INTO upload_builds (game_id, source, build_id) VALUES (?, ?, ?)");
  query.text(game_id).text(source).text(build_id).step();
}

void UploadRecords::store_multipart(const std::string& build_id, const std::string& source,
                                    const FileUploadRecord& record) {
  std::lock_guard lock(mutex_);
  Query clear(handle(db_),
              "DELETE FROM upload_parts WHERE build_id = ? AND source = ? AND key = ?");
  clear.text(build_id).text(source).text(record.key).step();
  Query query(handle(db_),
              "INSERT OR REPLACE INTO upload_files (build_id, source, key, size, modified, "
              "upload_id, done, etag) VALUES (?, ?, ?, ?, ?, ?, 0, '')");
  query.text(build_id)
      .text(source)
      .text(record.key)
      .integer(static_cast<std::int64_t>(record.size))
      .integer(record.modified)
      .text(record.upload_id)
      .step();
}

void UploadRecords::store_part(const std::string& build_id, const std::string& source,
                               const std::string& key, int part_number, const std::string& etag) {
  std::lock_guard lock(mutex_);
  Query query(handle(db_),
              "INSERT OR REPLACE INTO upload_parts (build_id, source, key, part_number, etag) "
              "VALUES (?, ?, ?, ?, ?)");
  query.text(build_id).text(source).text(key).integer(part_number).text(etag).step();
}

void UploadRecords::store_done(const std::string& build_id, const std::string& source,
                               const FileUploadRecord& record) {
  std::lock_guard lock(mutex_);
  Query query(handle(db_),
              "INSERT OR REPLACE INTO upload_files (build_id, source, key, size, modified, "
              "upload_id, done, etag) VALUES (?, ?, ?, ?, ?, ?, 1, ?)");
  query.text(build_id)
      .text(source)
      .text(record.key)
      .integer(static_cast<std::int64_t>(record.size))
      .integer(record.modified)
      .text(record.upload_id)
      .text(record.etag)
      .step();
}

void UploadRecords::forget_file(const std::string& build_id, const std::string& source,
                                const std::string& key) {
  std::lock_guard lock(mutex_);
  Query parts(handle(db_),
              "DELETE FROM upload_parts WHERE build_id = ? AND source = ? AND key = ?");
  parts.text(build_id).text(source).text(key).step();
  Query files(handle(db_),
              "DELETE FROM upload_files WHERE build_id = ? AND source = ? AND key = ?");
  files.text(build_id).text(source).text(key).step();
}

void UploadRecords::remove_build(const std::string& build_id, const std::string& source) {
  std::lock_guard lock(mutex_);
  Query parts(handle(db_), "DELETE FROM upload_parts WHERE build_id = ? AND source = ?");
  parts.text(build_id).text(source).step();
  Query files(handle(db_), "DELETE FROM upload_files WHERE build_id = ? AND source = ?");
  files.text(build_id).text(source).step();
  Query builds(handle(db_), "DELETE FROM upload_builds WHERE build_id = ? AND source = ?");
  builds.text(build_id).text(source).step();
}

}  // namespace zepra::uploader::storage
