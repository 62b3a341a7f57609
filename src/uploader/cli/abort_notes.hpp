#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/util/sqlite_connection_pool.hpp"

namespace zepra::uploader::cli {

// Who aborted a build: a run of the engine that finds an unfinished build of
// its game that is not an upload of its own source aborts it and leaves this
// note, so that the run whose build it was, when the platform no longer takes
// its build, can name the run that ended it. The notes are the user's and
// shared by all installations on the machine (two CI jobs of one game in two
// workspaces of one agent), not kept per engine folder.
struct AbortNote {
  std::string build_id;
  std::string game_id;
  // UTC, "2024-05-01T09:30:00.250Z".
  std::string aborted_at;
  long process_id = 0;
  // The source directory of the run that aborted it.
  std::string source;
};

// The notes in the table `aborted_builds` of their own SQLite file; the
// newest 100 are kept. Every method throws the pool's errors.
class AbortNotes {
 public:
  // Opens (or makes, private to the user) the file `database` and its folder.
  explicit AbortNotes(const std::filesystem::path& database);

  void remember(const AbortNote& note);
  std::optional<AbortNote> find(const std::string& build_id);

 private:
  std::shared_ptr<common::SQLiteConnectionPool> pool_;
};

// The notes' file in the user's state folder
// (platform::user_state_directory()), or absent without one.
std::optional<std::filesystem::path> default_abort_notes_path();

// "another run of game <game> aborted it at <time> (process <id>, source <source>)".
std::string describe_abort(const AbortNote& note);

}  // namespace zepra::uploader::cli
