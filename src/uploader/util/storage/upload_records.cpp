#include "uploader/util/storage/upload_records.hpp"

#include <utility>
#include <vector>

namespace zepra::uploader::storage {

namespace {

using common::SQLiteParams;
using common::SQLiteRows;
using common::SQLiteValue;

std::string text_of(const SQLiteValue& value) {
  const auto* text = std::get_if<std::string>(&value);
  return text ? *text : std::string();
}

std::int64_t integer_of(const SQLiteValue& value) {
  const auto* number = std::get_if<std::int64_t>(&value);
  return number ? *number : 0;
}

const char* const TABLES[] = {
    "CREATE TABLE IF NOT EXISTS upload_builds (game_id TEXT NOT NULL, source TEXT NOT NULL, "
    "build_id TEXT NOT NULL, PRIMARY KEY (game_id, source))",
    "CREATE TABLE IF NOT EXISTS upload_files (build_id TEXT NOT NULL, source TEXT NOT NULL, "
    "key TEXT NOT NULL, size INTEGER NOT NULL, modified INTEGER NOT NULL, "
    "upload_id TEXT NOT NULL, done INTEGER NOT NULL, etag TEXT NOT NULL, "
    "PRIMARY KEY (build_id, source, key))",
    "CREATE TABLE IF NOT EXISTS upload_parts (build_id TEXT NOT NULL, source TEXT NOT NULL, "
    "key TEXT NOT NULL, part_number INTEGER NOT NULL, etag TEXT NOT NULL, "
    "PRIMARY KEY (build_id, source, key, part_number))",
};

}  // namespace

UploadRecords::UploadRecords(std::shared_ptr<common::SQLiteConnectionPool> pool)
    : pool_(std::move(pool)) {
  if (!pool_) throw UploadRecordsError("Failed to create the upload records: no database");
  for (const char* sql : TABLES) run("create the upload records tables", sql, {}, true);
  // One commit per confirmed object or part: in WAL mode NORMAL keeps every
  // commit through a crash or kill of the process and leaves out the sync per
  // commit; an operating system crash can lose the last records, which only
  // means sending those objects again.
  run("set up the upload records", "PRAGMA synchronous=NORMAL", {}, true);
}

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

std::map<std::string, FileUploadRecord> UploadRecords::load(const std::string& build_id,
                                                            const std::string& source) {
  std::map<std::string, FileUploadRecord> records;
  for (const auto& row : run("read the upload records",
                             "SELECT key, size, modified, upload_id, done, etag FROM upload_files "
                             "WHERE build_id = ? AND source = ?",
                             {build_id, source}, false)) {
    FileUploadRecord record;
    record.key = text_of(row.at(0));
    record.size = static_cast<std::uint64_t>(integer_of(row.at(1)));
    record.modified = integer_of(row.at(2));
    record.upload_id = text_of(row.at(3));
    record.done = integer_of(row.at(4)) != 0;
    record.etag = text_of(row.at(5));
    records.emplace(record.key, std::move(record));
  }
  for (const auto& row :
       run("read the upload records",
           "SELECT key, part_number, etag FROM upload_parts WHERE build_id = ? AND source = ?",
           {build_id, source}, false)) {
    auto it = records.find(text_of(row.at(0)));
    if (it != records.end()) {
      it->second.parts[static_cast<int>(integer_of(row.at(1)))] = text_of(row.at(2));
    }
  }
  return records;
}

std::string UploadRecords::recorded_build(const std::string& game_id, const std::string& source) {
  const auto rows = run("read the upload records",
                        "SELECT build_id FROM upload_builds WHERE game_id = ? AND source = ?",
                        {game_id, source}, false);
  return rows.empty() ? std::string() : text_of(rows.front().at(0));
}

void UploadRecords::remember_build(const std::string& game_id, const std::string& source,
                                   const std::string& build_id) {
  run("store the upload record",
      "INSERT OR REPLACE INTO upload_builds (game_id, source, build_id) VALUES (?, ?, ?)",
      {game_id, source, build_id}, true);
}

void UploadRecords::store_multipart(const std::string& build_id, const std::string& source,
                                    const FileUploadRecord& record) {
  write("store the upload record", [&](common::SQLiteConnectionPool::Writer& writer) {
    writer.execute("DELETE FROM upload_parts WHERE build_id = ? AND source = ? AND key = ?",
                   {build_id, source, record.key});
    writer.execute(
        "INSERT OR REPLACE INTO upload_files (build_id, source, key, size, modified, upload_id, "
        "done, etag) VALUES (?, ?, ?, ?, ?, ?, 0, '')",
        {build_id, source, record.key, static_cast<std::int64_t>(record.size), record.modified,
         record.upload_id});
  });
}

void UploadRecords::store_part(const std::string& build_id, const std::string& source,
                               const std::string& key, int part_number, const std::string& etag) {
  run("store the upload record",
      "INSERT OR REPLACE INTO upload_parts (build_id, source, key, part_number, etag) "
      "VALUES (?, ?, ?, ?, ?)",
      {build_id, source, key, static_cast<std::int64_t>(part_number), etag}, true);
}

void UploadRecords::store_done(const std::string& build_id, const std::string& source,
                               const FileUploadRecord& record) {
  run("store the upload record",
      "INSERT OR REPLACE INTO upload_files (build_id, source, key, size, modified, upload_id, "
      "done, etag) VALUES (?, ?, ?, ?, ?, ?, 1, ?)",
      {build_id, source, record.key, static_cast<std::int64_t>(record.size), record.modified,
       record.upload_id, record.etag},
      true);
}

void UploadRecords::forget_file(const std::string& build_id, const std::string& source,
                                const std::string& key) {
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
    writer.execute("DELETE FROM upload_builds WHERE build_id = ? AND source = ?",
                   {build_id, source});
  });
}

}  // namespace zepra::uploader::storage
