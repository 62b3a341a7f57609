// The SQLite pool under 8 reader threads and 1 writer thread, against the same
// work on one raw connection per thread (WAL, the same busy timeout).
//
// Both variants run for the same wall time on a fresh database of 10000 rows;
// readers look rows up by random id, the writer inserts one row per statement
// (its own transaction). Reported per variant: reads/s, writes/s and the
// SQLITE_BUSY failures that reached a caller (expected: 0). The summary line
// gives the pool's throughputs as ratios to the raw connections'.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "common/util/sqlite_connection_pool.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int READERS = 8;
constexpr int ROWS = 10000;
constexpr double TIMEOUT_SECONDS = 10.0;
constexpr auto RUN_TIME = std::chrono::seconds(3);

struct Outcome {
  double reads_per_second = 0;
  double writes_per_second = 0;
  long busy = 0;
  long other_failures = 0;
};

void fill(const std::filesystem::path& path) {
  zepra::common::SQLiteConnectionPool pool(path, 1, TIMEOUT_SECONDS);
  pool.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL)", {}, true);
  std::vector<zepra::common::SQLiteParams> rows;
  for (int i = 1; i <= ROWS; ++i) rows.push_back({std::string("row-") + std::to_string(i)});
  pool.execute_many("INSERT INTO t (name) VALUES (?)", rows, true);
}

// Runs `read` on READERS threads and `write` on one for RUN_TIME; each returns
// the SQLite result code of its operation.
template <typename Read, typename Write>
Outcome run(Read read, Write write) {
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0}, writes{0}, busy{0}, other{0};
  auto account = [&](int rc, std::atomic<long>& done) {
    if (rc == SQLITE_OK) {
      ++done;
    } else if ((rc & 0xff) == SQLITE_BUSY) {
      ++busy;
    } else {
      ++other;
    }
  };
  std::vector<std::thread> threads;
  for (int r = 0; r < READERS; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 random(static_cast<unsigned>(r));
      std::uniform_int_distribution<std::int64_t> id(1, ROWS);
      while (!stop) account(read(r, id(random)), reads);
    });
  }
  threads.emplace_back([&] {
    std::int64_t n = 0;
    while (!stop) account(write(++n), writes);
  });
  const auto start = Clock::now();
  std::this_thread::sleep_for(RUN_TIME);
  stop = true;
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {reads / seconds, writes / seconds, busy.load(), other.load()};
}

Outcome run_pool(const std::filesystem::path& path) {
  using namespace zepra::common;
  SQLiteConnectionPool pool(path, READERS, TIMEOUT_SECONDS);
  const auto guarded = [](auto&& operation) {
    try {
      operation();
      return SQLITE_OK;
    } catch (const SQLiteError& error) {
      return error.code();
    } catch (...) {
      return SQLITE_ERROR;
    }
  };
  return run(
      [&](int, std::int64_t id) {
        return guarded([&] { pool.execute("SELECT name FROM t WHERE id = ?", {id}); });
      },
      [&](std::int64_t n) {
        return guarded([&] {
          pool.execute("INSERT INTO t (name) VALUES (?)", {"new-" + std::to_string(n)}, true);
        });
      });
}

sqlite3* open_raw(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  sqlite3_busy_timeout(db, static_cast<int>(TIMEOUT_SECONDS * 1000));
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  return db;
}

// One raw connection per thread, each statement prepared once and reused.
Outcome run_raw(const std::filesystem::path& path) {
  std::vector<sqlite3*> dbs;
  std::vector<sqlite3_stmt*> reads;
  for (int r = 0; r < READERS; ++r) {
    dbs.push_back(open_raw(path));
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(dbs.back(), "SELECT name FROM t WHERE id = ?", -1, &statement, nullptr);
    reads.push_back(statement);
  }
  sqlite3* writer = open_raw(path);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(writer, "INSERT INTO t (name) VALUES (?)", -1, &insert, nullptr);
  // Like the pool's callers, the readers take the value out of the row.
  const auto step_all = [](sqlite3_stmt* statement) {
    int rc;
    std::string value;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      if (const auto* text = sqlite3_column_text(statement, 0)) {
        value.assign(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
      }
    }
    sqlite3_reset(statement);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
  };
  const Outcome outcome = run(
      [&](int r, std::int64_t id) {
        sqlite3_bind_int64(reads[static_cast<std::size_t>(r)], 1, id);
        return step_all(reads[static_cast<std::size_t>(r)]);
      },
      [&](std::int64_t n) {
        const std::string name = "new-" + std::to_string(n);
        sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        return step_all(insert);
      });
  for (auto* statement : reads) sqlite3_finalize(statement);
  sqlite3_finalize(insert);
  for (auto* db : dbs) sqlite3_close(db);
  sqlite3_close(writer);
  return outcome;
}

void print(const char* name, const Outcome& o) {
  std::printf("%-16s reads/s %10.0f  writes/s %8.0f  busy %ld  other failures %ld\n", name,
              o.reads_per_second, o.writes_per_second, o.busy, o.other_failures);
}

}  // namespace

int main() {
  zepra::test::TempDir pool_dir;
  zepra::test::TempDir raw_dir;
  fill(pool_dir / "pool.db");
  fill(raw_dir / "raw.db");
  const Outcome pool = run_pool(pool_dir / "pool.db");
  const Outcome raw = run_raw(raw_dir / "raw.db");
  print("pool", pool);
  print("raw connections", raw);
  std::printf(
      "pool/raw: reads %.2f, writes %.2f; SQLITE_BUSY reaching a caller: pool %ld, raw %ld\n",
      pool.reads_per_second / raw.reads_per_second, pool.writes_per_second / raw.writes_per_second,
      pool.busy, raw.busy);
  return pool.busy == 0 && pool.other_failures == 0 ? 0 : 1;
}
