/*
 * Exercises an SQLite connection pool on real database files in temporary folders: parameter
 * binding, rollback, closing and lock contention. Statements run with the write flag use the
 * single write connection and those without it a reading connection, so a count taken through
 * count_rows shows only what has been committed. Log records are compared as exact text, which
 * ties these tests to the wording of the pool's messages. The contention tests take the write lock
 * outside the pool, through a second connection or a child process started from this same program.
 * That lock has to be held before the pool statement that is meant to wait or fail is started.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/core/constants.hpp"
#include "common/util/sqlite_connection_pool.hpp"
#include "support/log_capture.hpp"
#include "support/self_process.hpp"
#include "support/temp_dir.hpp"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace zepra::common {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::TempDir;

// Runs without the write flag, so the count comes from a reading connection. The table name is
// joined into the text because SQLite binds values, not identifiers; pass only fixed names.
std::int64_t count_rows(SQLiteConnectionPool& pool, const std::string& table = "t") {
  const SQLiteRows rows = pool.execute("SELECT COUNT(*) FROM " + table);
  return std::get<std::int64_t>(rows.at(0).at(0));
}

// A connection of our own beside the pool, holding the write lock while it
// lives (another connection locks the file as another process would).
class WriteLockHolder {
 public:
  explicit WriteLockHolder(const std::filesystem::path& path) {
    EXPECT_EQ(sqlite3_open(path.string().c_str(), &db_), SQLITE_OK);
    // IMMEDIATE takes the write lock at once; a plain BEGIN would leave the file unlocked until
    // the first write.
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~WriteLockHolder() { release(); }
  void release() {
    // The null check lets a test release early and the destructor call this again without effect.
    if (!db_) return;
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Polls for up to about 10 seconds (2000 sleeps of 5 ms) and then checks once more. A failed
// ASSERT returns only from this helper, so the calling test records the failure and goes on.
void wait_until(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000 && !condition(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(condition());
}

class SQLiteConnectionPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = std::make_unique<SQLiteConnectionPool>(path_, 5, 2.0);
    pool_->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL)", {}, true);
  }

  // The order of these members matters: path_ is built from dir_, and pool_, declared last, is
  // destroyed first, so its connections are gone before the folder object is.
  TempDir dir_;
  std::filesystem::path path_ = dir_ / ".uploaderdata";
  std::unique_ptr<SQLiteConnectionPool> pool_;
};

TEST_F(SQLiteConnectionPoolTest, HoldsPoolSizePlusOneConnectionsInWalMode) {
  EXPECT_EQ(pool_->idle_read_connections(), 5u);
  EXPECT_EQ(pool_->idle_write_connections(), 1u);
  EXPECT_EQ(std::get<std::string>(pool_->execute("PRAGMA journal_mode").at(0).at(0)), "wal");
}

TEST_F(SQLiteConnectionPoolTest, ValuesRoundTripThroughBoundParameters) {
  // Columns declared without a type have no affinity, so SQLite stores each value in the type it
  // was bound with and the comparison below is exact.
  pool_->execute("CREATE TABLE v (a, b, c, d, e, f, g, h)", {}, true);
  const SQLiteBlob blob{0, 1, 255};
  // The explicit length keeps the NUL and the b; built from the pointer alone, the string would
  // end after "a".
  const std::string with_nul("a\0b", 3);
  // A text that would change the statement if it were formatted into it.
  const std::string hostile = "x'); DROP TABLE t; --";
  EXPECT_TRUE(pool_
                  ->execute("INSERT INTO v VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                            {std::int64_t{-7}, 2.5, with_nul, blob, SQLiteBlob{}, std::monostate{},
                             true, MaskedStr("secret")},
                            true)
                  .empty());
  pool_->execute("INSERT INTO t (name) VALUES (?)", {hostile}, true);

  const SQLiteRows rows = pool_->execute("SELECT a, b, c, d, e, f, g, h FROM v");
  ASSERT_EQ(rows.size(), 1u);
  // Two values come back in another type: SQLite has no boolean, so true returns as the integer 1,
  // and the masked string is stored as its real text. The empty blob stays a blob and does not
  // turn into the null beside it.
  const SQLiteRow expected{
      std::int64_t{-7},     2.5, with_nul, blob, SQLiteBlob{}, std::monostate{}, std::int64_t{1},
      std::string("secret")};
  EXPECT_EQ(rows[0], expected);
  EXPECT_EQ(pool_->execute("SELECT name FROM t").at(0).at(0), SQLiteValue(hostile));
  // A literal is text and a plain int a whole number, not a bool or a double.
  EXPECT_EQ(pool_->execute("SELECT ?, typeof(?)", {"literal", 5}).at(0),
            (SQLiteRow{std::string("literal"), std::string("integer")}));
}

TEST_F(SQLiteConnectionPoolTest, DebugRecordsShowSecretsMasked) {
  LogCapture capture(UTIL_LOGGER_NAME);
  pool_->execute("INSERT INTO t (id, name) VALUES (?, ?)", {std::int64_t{1}, MaskedStr("secret")},
                 true);
  pool_->transaction({"DELETE FROM t", "INSERT INTO t (name) VALUES ('a')"}, true);
  // Both records hold the statement text as written, the masked parameter appears as asterisks,
  // and the transaction is shown between its BEGIN and COMMIT.
  EXPECT_EQ(capture.messages_at(log::LEVEL_DEBUG),
            (std::vector<std::string>{
                "Executing query: INSERT INTO t (id, name) VALUES (?, ?), params: [1, "
                "'********'], write operation: True",
                "Executing transaction: '''\nBEGIN TRANSACTION;\nDELETE FROM t\nINSERT INTO t "
                "(name) VALUES ('a')\nCOMMIT;\n''', write operation: True"}));
  EXPECT_FALSE(capture.contains("secret"));
  EXPECT_EQ(count_rows(*pool_), 1);
}

TEST_F(SQLiteConnectionPoolTest, FailuresRollBackAndLeaveThePoolUsable) {
  // This row is what the cases collide with: a second id 1 breaks the primary key. It also makes
  // one row the expected count after each rollback.
  pool_->execute("INSERT INTO t (id, name) VALUES (1, 'one')", {}, true);
  // One failing operation and the single error record it must leave.
  struct Case {
    std::string name;
    std::function<void(SQLiteConnectionPool&)> run;
    std::string record;
  };
  const std::vector<Case> cases = {
      {"execute",
       [](SQLiteConnectionPool& p) {
         p.execute("INSERT INTO t (id, name) VALUES (?, ?)", {std::int64_t{1}, std::string("x")},
                   true);
       },
       "Failed to execute query: IntegrityError: UNIQUE constraint failed: t.id"},
      {"execute_many, second set fails",
       [](SQLiteConnectionPool& p) {
         // The first set is valid and inserts id 2; the null name in the second then fails. A
         // count still at 1 afterwards shows that the first set was undone too.
         p.execute_many(
             "INSERT INTO t (id, name) VALUES (?, ?)",
             {{std::int64_t{2}, std::string("two")}, {std::int64_t{3}, std::monostate{}}}, true);
       },
       "Failed to execute query: IntegrityError: NOT NULL constraint failed: t.name"},
      {"transaction, second insert fails",
       [](SQLiteConnectionPool& p) {
         p.transaction({"INSERT INTO t (id, name) VALUES (2, 'two')",
                        "INSERT INTO t (id, name) VALUES (1, 'dup')"},
                       true);
       },
       "Failed to execute transaction: IntegrityError: UNIQUE constraint failed: t.id"},
      {"write_transaction, second bound statement fails",
       [](SQLiteConnectionPool& p) {
         // The insert of id 2 succeeds before the update sets the name of row 1 to null, so the
         // rollback has to remove a row that was already written.
         p.write_transaction([](SQLiteConnectionPool::Writer& writer) {
           writer.execute("INSERT INTO t (id, name) VALUES (?, ?)",
                          {std::int64_t{2}, std::string("two")});
           writer.execute("UPDATE t SET name = ? WHERE id = ?",
                          {std::monostate{}, std::int64_t{1}});
         });
       },
       "Failed to execute transaction: IntegrityError: NOT NULL constraint failed: t.name"},
      {"syntax error",
       [](SQLiteConnectionPool& p) { p.execute("INSERT INTO t VALUE (4)", {}, true); },
       "Failed to execute query: OperationalError: near \"VALUE\": syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture(UTIL_LOGGER_NAME);
    // The base type is expected here because the cases raise both IntegrityError and
    // OperationalError; the record compared next tells them apart.
    EXPECT_THROW(c.run(*pool_), SQLiteError);
    // Comparing the whole list also proves that a failure is logged once, not again at each level
    // it passes through.
    EXPECT_EQ(capture.messages_at(log::LEVEL_ERROR), std::vector<std::string>{c.record});
    EXPECT_EQ(count_rows(*pool_), 1);
    EXPECT_EQ(pool_->idle_write_connections(), 1u);
    // The connection came back without an open transaction: the next write
    // commits on its own.
    pool_->execute("INSERT INTO t (id, name) VALUES (9, 'nine')", {}, true);
    // Counted on a reading connection, row 9 is visible only if its insert was really committed.
    EXPECT_EQ(count_rows(*pool_), 2);
    // Takes row 9 out again so that the next case also starts from one row.
    pool_->execute("DELETE FROM t WHERE id = 9", {}, true);
  }
}

// Bound statements of one write transaction take effect together, also
// their reads of what the transaction wrote; a failure of the caller's own
// work in between undoes the statements before it.
TEST_F(SQLiteConnectionPoolTest, WriteTransactionCommitsItsBoundStatementsTogether) {
  pool_->write_transaction([](SQLiteConnectionPool::Writer& writer) {
    writer.execute("INSERT INTO t (id, name) VALUES (?, ?)", {std::int64_t{1}, std::string("a")});
    writer.execute("INSERT INTO t (id, name) VALUES (?, ?)", {std::int64_t{2}, std::string("b")});
    // The writer sees its own two inserts before the commit, while a reading connection would
    // still count 0 here.
    EXPECT_EQ(writer.execute("SELECT COUNT(*) FROM t").at(0).at(0), SQLiteValue(std::int64_t{2}));
  });
  EXPECT_EQ(count_rows(*pool_), 2);

  LogCapture capture(UTIL_LOGGER_NAME);
  // The caller's exception must come out with its own type, not wrapped in an SQLite error, after
  // the delete of row 1 has been rolled back.
  EXPECT_THROW(pool_->write_transaction([](SQLiteConnectionPool::Writer& writer) {
    writer.execute("DELETE FROM t WHERE id = ?", {std::int64_t{1}});
    throw ValueError("the caller's check failed");
  }),
               ValueError);
  EXPECT_EQ(capture.messages_at(log::LEVEL_ERROR),
            std::vector<std::string>{
                "Failed to execute transaction: ValueError: the caller's check failed"});
  EXPECT_EQ(count_rows(*pool_), 2);
  EXPECT_EQ(pool_->idle_write_connections(), 1u);
}

TEST_F(SQLiteConnectionPoolTest, KeptStatementsFollowSchemaChangesAndManyStatements) {
  pool_->execute("INSERT INTO t (id, name) VALUES (1, 'a')", {}, true);
  const std::string select_all = "SELECT * FROM t";
  // The read uses the write flag on purpose: there is one write connection, so the same statement
  // text meets the same connection before and after the ALTER. A kept statement must then return
  // three columns instead of two.
  EXPECT_EQ(pool_->execute(select_all, {}, true).at(0).size(), 2u);
  pool_->execute("ALTER TABLE t ADD COLUMN extra INTEGER DEFAULT 7", {}, true);
  EXPECT_EQ(pool_->execute(select_all, {}, true).at(0),
            (SQLiteRow{std::int64_t{1}, std::string("a"), std::int64_t{7}}));
  // More distinct statements than a connection keeps.
  for (int i = 0; i < 80; ++i) {
    // The number is part of the text, so each round is a different statement: for i = 79 it is
    // "SELECT 79 + ?", which gives 80 with 1 bound.
    const auto rows = pool_->execute("SELECT " + std::to_string(i) + " + ?", {std::int64_t{1}});
    ASSERT_EQ(rows.at(0).at(0), SQLiteValue(std::int64_t{i + 1}));
  }
  EXPECT_EQ(count_rows(*pool_), 1);
}

TEST_F(SQLiteConnectionPoolTest, StatementMistakesAreProgrammingErrors) {
  // In order: a parameter missing, one too many, a second statement in the text, and a parameter
  // for an empty text.
  const std::vector<std::pair<std::string, SQLiteParams>> cases = {
      {"SELECT ?", {}},
      {"SELECT ?", {std::int64_t{1}, std::int64_t{2}}},
      {"SELECT 1; SELECT 2", {}},
      {"", {std::int64_t{1}}},
  };
  for (const auto& [sql, params] : cases) {
    SCOPED_TRACE(sql);
    EXPECT_THROW(pool_->execute(sql, params), ProgrammingError);
  }
  // Trailing blanks, semicolons and comments are no second statement.
  EXPECT_EQ(pool_->execute("SELECT 1; -- done\n ;", {}).size(), 1u);
}

TEST_F(SQLiteConnectionPoolTest, EmptyBatchesWarnAndTouchNothing) {
  LogCapture capture(UTIL_LOGGER_NAME);
  EXPECT_TRUE(pool_->execute_many("INSERT INTO t (name) VALUES (?)", {}, true).empty());
  EXPECT_TRUE(pool_->transaction({}, true).empty());
  EXPECT_EQ(capture.messages_at(log::LEVEL_WARNING),
            (std::vector<std::string>{"No params to execute in execute_many.",
                                      "No queries to execute in transaction."}));
  // With no debug record either, the empty batches return before the point where a statement is
  // logged.
  EXPECT_TRUE(capture.messages_at(log::LEVEL_DEBUG).empty());
  EXPECT_EQ(count_rows(*pool_), 0);
}

TEST_F(SQLiteConnectionPoolTest, OperationsAfterCloseFailAtOnce) {
  // Closing twice is allowed; the second call must neither throw nor change the state.
  pool_->close();
  pool_->close();
  EXPECT_TRUE(pool_->closed());
  EXPECT_EQ(pool_->idle_read_connections(), 0u);
  LogCapture capture(UTIL_LOGGER_NAME);
  EXPECT_THROW(pool_->execute("SELECT 1"), RuntimeError);
  EXPECT_THROW(pool_->execute("SELECT 1", {}, true), RuntimeError);
  EXPECT_THROW(pool_->transaction({"SELECT 1"}), RuntimeError);
  EXPECT_TRUE(capture.contains_line(
      "ERROR Failed to execute transaction: RuntimeError: SQLite connection pool is closed"));
}

TEST(SQLiteConnectionPoolSetup, RefusesBadSizesAndMissingFolders) {
  TempDir dir;
  for (const long long size : {0LL, -1LL}) {
    SCOPED_TRACE(size);
    try {
      SQLiteConnectionPool pool(dir / "db", size);
      // Reached only if the constructor accepts the size. The try block is used in place of
      // EXPECT_THROW because the message is checked as well.
      ADD_FAILURE() << "no error";
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()),
                "SQLite connection pool size must be at least 1, not " + std::to_string(size));
    }
  }
  // SQLite creates a missing database file but not a missing folder, so opening fails.
  EXPECT_THROW(SQLiteConnectionPool(dir / "missing" / "db"), OperationalError);

  // Capturing starts after the refused pools, so the list holds the record of this one only.
  LogCapture capture(UTIL_LOGGER_NAME);
  SQLiteConnectionPool pool(dir / "db", 2);
  EXPECT_EQ(capture.messages_at(log::LEVEL_INFO),
            std::vector<std::string>{"SQLite connection pool initialized (path: " +
                                     (dir / "db").string() + ", pool size: 2)"});
}

#if !defined(_WIN32)
constexpr const char* LOCK_HOLDER_VARIABLE = "ZEPRA_TEST_SQLITE_LOCK_HOLDER";

// The other process of the test below: this test program started again with
// the variable set holds the write lock on that database, says so on standard
// output and keeps it until standard input ends.
[[maybe_unused]] const bool lock_holder_started = [] {
  // Runs while static objects are initialised, before main. In a normal run the variable is unset
  // and the tests start as usual; in the child this code ends the process, so no test runs there.
  const char* path = std::getenv(LOCK_HOLDER_VARIABLE);
  if (!path) return false;
  sqlite3* db = nullptr;
  if (sqlite3_open(path, &db) != SQLITE_OK ||
      sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    ::_exit(1);
  }
  // Sent only once the lock is held, so the parent's one-byte read doubles as the signal that it
  // may start. If the lock cannot be had, the child exits with 1 and sends nothing.
  char byte = 'r';
  (void)!::write(1, &byte, 1);
  // Blocks until the parent closes its end of the pipe, when read returns 0. Leaving without
  // COMMIT is enough, as the system drops the file lock when the process ends.
  while (::read(0, &byte, 1) > 0) {
  }
  ::_exit(0);
}();

// Another process holds the write lock longer than the busy timeout.
TEST(SQLiteConnectionPoolSetup, DatabaseLockedByAnotherProcessBeyondTheBusyTimeout) {
  TempDir dir;
  const auto path = dir / "db";
  // A short busy timeout makes the blocked insert fail quickly, while the child holds its lock
  // until told to stop.
  SQLiteConnectionPool pool(path, 1, 0.2);
  // Must come before the child starts, since creating a table needs the write lock too.
  pool.execute("CREATE TABLE t (x)", {}, true);

  test::SelfChild holder = test::start_self(LOCK_HOLDER_VARIABLE, path.string());
  char byte = 0;
  ASSERT_EQ(::read(holder.from_child, &byte, 1), 1);

  {
    LogCapture capture(UTIL_LOGGER_NAME);
    try {
      pool.execute("INSERT INTO t VALUES (1)", {}, true);
      ADD_FAILURE() << "no error";
    } catch (const OperationalError& error) {
      EXPECT_EQ(std::string(error.what()), "database is locked");
    }
    EXPECT_EQ(capture.messages_at(log::LEVEL_ERROR),
              std::vector<std::string>{"Failed to execute query: OperationalError: database is "
                                       "locked"});
    // Readers go on while the other process writes.
    EXPECT_EQ(count_rows(pool), 0);
  }

  ::close(holder.to_child);
  // Closing the child's input ends its loop. Waiting for the exit makes sure the lock is gone
  // before the insert below, and status 0 shows that the child did get the lock.
  EXPECT_EQ(test::wait_for_exit(holder.pid), 0);
  ::close(holder.from_child);
  pool.execute("INSERT INTO t VALUES (1)", {}, true);
  EXPECT_EQ(count_rows(pool), 1);
}
#endif

TEST(SQLiteConnectionPoolThreaded, ConcurrentReadersWithOneWriter) {
  TempDir dir;
  // Four reading connections serve six reader threads, so readers also have to wait for one to be
  // handed back.
  SQLiteConnectionPool pool(dir / "db", 4, 10.0);
  pool.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER)", {}, true);
  constexpr int WRITES = 200;
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < WRITES; ++i) {
      try {
        pool.execute("INSERT INTO t (n) VALUES (?)", {std::int64_t{i}}, true);
      } catch (...) {
        // Failures are counted, since an exception leaving a thread function would end the whole
        // program.
        ++failures;
      }
    }
    // Reached even when inserts fail, because each exception is caught inside the loop; without it
    // the readers would never stop.
    writing = false;
  });
  for (int r = 0; r < 6; ++r) {
    threads.emplace_back([&] {
      // Kept per thread: counts are compared only with earlier reads of the same thread, as reads
      // of different threads have no fixed order.
      std::int64_t last = 0;
      while (writing) {
        try {
          const auto count = std::get<std::int64_t>(pool.execute("SELECT COUNT(*) FROM t")[0][0]);
          // Each read sees a committed state that never goes back.
          if (count < last) ++failures;
          last = count;
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count_rows(pool), WRITES);
  // Each borrowed connection must be back after the joins; a lower number would mean one was lost
  // on the way.
  EXPECT_EQ(pool.idle_read_connections(), 4u);
  EXPECT_EQ(pool.idle_write_connections(), 1u);
}

// A read connection is held by a statement that waits on another connection's
// write lock (within the busy timeout), so the single reading connection stays
// borrowed as long as the test wants.
TEST(SQLiteConnectionPoolThreaded, FurtherReaderWaitsAndCloseWhileBorrowed) {
  TempDir dir;
  const auto path = dir / "db";
  // One reading connection makes the second reader wait, and the long busy timeout keeps the
  // blocked insert waiting instead of failing while the test makes its checks.
  SQLiteConnectionPool pool(path, 1, 30.0);
  pool.execute("CREATE TABLE t (x)", {}, true);

  // The open round has to come first, because the other one closes the pool for good.
  for (const bool close_meanwhile : {false, true}) {
    SCOPED_TRACE(close_meanwhile ? "closed while borrowed" : "open");
    // Taken before the holder thread starts; otherwise its insert would finish at once and hand
    // the connection back.
    WriteLockHolder lock(path);
    std::atomic<bool> holder_done{false};
    std::atomic<bool> waiter_done{false};
    std::atomic<bool> waiter_refused{false};
    std::thread holder([&] {
      pool.execute("INSERT INTO t VALUES (1)");  // on the reading connection
      holder_done = true;
    });
    // Makes sure the holder has the connection before the waiter starts, so it is the waiter that
    // has to queue.
    wait_until([&] { return pool.idle_read_connections() == 0; });
    std::thread waiter([&] {
      try {
        pool.execute("SELECT 1");
      } catch (const RuntimeError&) {
        waiter_refused = true;
      }
      waiter_done = true;
    });
    wait_until([&] { return pool.waiting_readers() == 1; });
    EXPECT_FALSE(waiter_done.load());
    if (close_meanwhile) {
      // Called with the lock still held, so the waiter can end only through the close, not by
      // getting the returned connection.
      pool.close();
      // The waiting reader is refused at once; the borrowed connection works on.
      waiter.join();
      EXPECT_TRUE(waiter_refused.load());
      EXPECT_FALSE(holder_done.load());
    }
    lock.release();
    holder.join();
    // In the closing round the waiter was joined above, and joining a thread twice throws.
    if (!close_meanwhile) waiter.join();
    EXPECT_TRUE(holder_done.load());
    EXPECT_EQ(waiter_refused.load(), close_meanwhile);
  }
  // The connection borrowed at close was closed when it came back.
  EXPECT_EQ(pool.idle_read_connections(), 0u);
  EXPECT_THROW(pool.execute("SELECT 1"), RuntimeError);
  SQLiteConnectionPool reopened(path, 1);
  // Each of the two rounds added one row, so 2 shows that the insert still running when the pool
  // was closed was committed as well.
  EXPECT_EQ(count_rows(reopened), 2);
}

}  // namespace
}  // namespace zepra::common
