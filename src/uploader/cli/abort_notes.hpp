#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/util/sqlite_connection_pool.hpp"

namespace zepra::uploader::cli {

// Who aborted a build: a run of the engine that found an unfinished build of
// its game that was not an upload of its own source leaves this note in the
// engine's store, so that the run whose build it was (on this machine, from
// the same engine folder) can name it when the platform no longer takes its
// build.
struct AbortNote {
  std::string build_id;
  std::string game_id;
  // UTC, "2024-05-01T09:30:00.250Z".
  std::string aborted_at;
  long process_id = 0;
  // The source directory of the run that aborted it.
  std::string source;
};

// The notes in the table `aborted_builds` of the engine's store; the newest
// 100 are kept. Every method throws the pool's errors.
class AbortNotes {
 public:
  explicit AbortNotes(std::shared_ptr<common::SQLiteConnectionPool> pool);

  void remember(const AbortNote& note);
  std::optional<AbortNote> find(const std::string& build_id);

 private:
  std::shared_ptr<common::SQLiteConnectionPool> pool_;
};

// "another run of game <game> aborted it at <time> (process <id>, source <source>)".
std::string describe_abort(const AbortNote& note);

}  // namespace zepra::uploader::cli
