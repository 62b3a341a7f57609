#include "uploader/cli/abort_notes.hpp"

#include <utility>

#include "platform/private_files.hpp"
#include "platform/process_info.hpp"

namespace zepra::uploader::cli {
namespace {

constexpr int KEPT_NOTES = 100;

std::string text_of(const common::SQLiteValue& value) {
  const auto* text = std::get_if<std::string>(&value);
  return text ? *text : std::string();
}

}  // namespace

AbortNotes::AbortNotes(const std::filesystem::path& database) {
  platform::create_private_directories(database.parent_path());
  platform::create_private_file(database);
  pool_ = std::make_shared<common::SQLiteConnectionPool>(database, 1, 5.0);
  pool_->execute(
      "CREATE TABLE IF NOT EXISTS aborted_builds (build_id TEXT PRIMARY KEY, game_id TEXT NOT "
      "NULL, aborted_at TEXT NOT NULL, process_id INTEGER NOT NULL, source TEXT NOT NULL)",
      {}, true);
}

void AbortNotes::remember(const AbortNote& note) {
  pool_->write_transaction([&](common::SQLiteConnectionPool::Writer& writer) {
    writer.execute("REPLACE INTO aborted_builds VALUES (?, ?, ?, ?, ?)",
                   {note.build_id, note.game_id, note.aborted_at,
                    static_cast<std::int64_t>(note.process_id), note.source});
    writer.execute(
        "DELETE FROM aborted_builds WHERE rowid NOT IN (SELECT rowid FROM aborted_builds ORDER BY "
        "aborted_at DESC LIMIT ?)",
        {static_cast<std::int64_t>(KEPT_NOTES)});
  });
}

std::optional<AbortNote> AbortNotes::find(const std::string& build_id) {
  const auto rows = pool_->execute(
      "SELECT build_id, game_id, aborted_at, process_id, source FROM aborted_builds WHERE "
      "build_id = ?",
      {build_id});
  if (rows.empty()) return std::nullopt;
  const auto& row = rows.front();
  const auto* process = std::get_if<std::int64_t>(&row.at(3));
  return AbortNote{.build_id = text_of(row.at(0)),
                   .game_id = text_of(row.at(1)),
                   .aborted_at = text_of(row.at(2)),
                   .process_id = process ? static_cast<long>(*process) : 0,
                   .source = text_of(row.at(4))};
}

std::optional<std::filesystem::path> default_abort_notes_path() {
  const auto state = platform::user_state_directory();
  if (!state) return std::nullopt;
  return *state / "ZEPRAUploaderCLICore" / "aborted_builds.db";
}

std::string describe_abort(const AbortNote& note) {
  return "another run of game " + note.game_id + " aborted it at " + note.aborted_at +
         " (process " + std::to_string(note.process_id) + ", source " + note.source + ")";
}

}  // namespace zepra::uploader::cli
