/*
 * Runs SQL on a fixed set of SQLite connections, several for reading and one for writing, kept in
 * two queues. Each operation passes its work to `run`, which borrows a connection through a
 * `Lease`, commits whatever transaction the work leaves open, or rolls it back and rethrows, and
 * then gives the connection back. Prepared statements stay cached with their connection and are
 * reset after each use, before the commit or rollback. SQLite's result codes become the pool's
 * exceptions in one place, and parameters are rendered for the debug log apart from how they are
 * bound.
 */
#include "common/util/sqlite_connection_pool.hpp"

#include <cctype>
#include <climits>
#include <cmath>
#include <sstream>
#include <type_traits>

#include <sqlite3.h>

#include "common/core/constants.hpp"
#include "common/log/logger.hpp"
#include "common/util/text.hpp"
#include "common/util/utf8_path.hpp"
#include "platform/private_files.hpp"

namespace zepra::common {
namespace {

log::Logger& util_logger() {
  // Loggers live as long as the process; the lookup is done once.
  static log::Logger& logger = log::get_logger(UTIL_LOGGER_NAME);
  return logger;
}

// Statements kept per connection; past this many the cache starts anew.
constexpr std::size_t STATEMENT_CACHE_SIZE = 32;

// The one translation of SQLite's result codes into the pool's error kinds.
[[noreturn]] void throw_sqlite_error(sqlite3* db, int rc, const std::string& context = {}) {
  // The connection's message describes its latest failed call, so it is read before any other call
  // on `db`. Without a connection only the general text for `rc` is available.
  std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (!context.empty()) text += " (" + context + ")";
  // The low byte of an extended code is its primary code: 2067 (a UNIQUE violation) & 0xff gives
  // 19, SQLITE_CONSTRAINT. The exception still carries the full `rc`.
  switch (rc & 0xff) {
    case SQLITE_CONSTRAINT:
      throw IntegrityError(text, rc);
    case SQLITE_MISUSE:
    case SQLITE_RANGE:
      throw ProgrammingError(text, rc);
    case SQLITE_ERROR:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_CANTOPEN:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_INTERRUPT:
    case SQLITE_NOMEM:
    case SQLITE_PROTOCOL:
    case SQLITE_AUTH:
      throw OperationalError(text, rc);
    default:
      throw SQLiteError(text, rc);
  }
}

// Only for calls that report success as SQLITE_OK; `sqlite3_step` answers SQLITE_ROW or
// SQLITE_DONE, which would throw here, so `step_all` tests its result itself.
void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) throw_sqlite_error(db, rc);
}

// Runs a statement without parameters or rows.
void exec(sqlite3* db, const char* sql) {
  check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
}

int busy_timeout_ms(double seconds) {
  if (!(seconds > 0)) return 0;  // also NaN
  // Rounded up so that a tiny positive timeout does not become 0, which turns waiting off: 0.0001
  // s is 0.1 ms and gives 1. Values past INT_MAX, infinity included, are clamped before the cast,
  // which would be undefined for them.
  const double ms = std::ceil(seconds * 1000.0);
  return ms >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

// The database file is made private before SQLite opens it by name: SQLite
// gives its -wal and -shm files the mode of the database file.
void create_database_file(const std::filesystem::path& path) {
  const std::string text = path_to_utf8(path);
  // SQLite gives the empty name a temporary database and ":memory:" one in memory, and "file:"
  // starts its URI form, so none of them is taken here as the plain path of a file to create.
  if (text.empty() || text == ":memory:" || text.starts_with("file:")) return;
  try {
    platform::create_private_file(path);
  } catch (const std::system_error& error) {
    // Reported as SQLite would report a failed open, so that callers handle one kind of error for
    // both steps.
    throw OperationalError("unable to open database file: " + std::string(error.what()),
                           SQLITE_CANTOPEN);
  }
}

SQLiteConnection open_connection(const std::filesystem::path& path, double timeout) {
  sqlite3* raw = nullptr;
  // FULLMUTEX: a connection may be used from any thread (one at a time here).
  const int rc =
      sqlite3_open_v2(path_to_utf8(path).c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // SQLite usually hands out a handle even when the open fails. Taking ownership before the check
  // closes it on the throw, and the error text can still be read from it.
  SQLiteConnection db(raw);
  if (rc != SQLITE_OK) throw_sqlite_error(db.get(), rc, "path: " + path_to_utf8(path));
  sqlite3_extended_result_codes(db.get(), 1);
  // Set before the journal mode is changed, since that statement may already meet a lock held by
  // another connection.
  check(db.get(), sqlite3_busy_timeout(db.get(), busy_timeout_ms(timeout)));
  // In WAL mode readers go on while one connection writes, which is what lets the read connections
  // work beside the write connection.
  exec(db.get(), "PRAGMA journal_mode=WAL");
  return db;
}

// Skips blanks, empty statements and comments; true when nothing else is left.
bool only_trivia_left(std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size()) {
    const char c = rest[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';') {
      ++i;
    } else if (rest.substr(i, 2) == "--") {
      const auto end = rest.find('\n', i);
      i = end == std::string_view::npos ? rest.size() : end + 1;
    } else if (rest.substr(i, 2) == "/*") {
      const auto end = rest.find("*/", i + 2);
      i = end == std::string_view::npos ? rest.size() : end + 2;
    } else {
      return false;
    }
  }
  return true;
}

// Whether the statement changes data in the way that opens an implicit
// transaction: it starts with INSERT, UPDATE, DELETE or REPLACE.
bool opens_implicit_transaction(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  // Only the first word decides, in any letter case: "insert into t" gives INSERT and matches,
  // while SELECT, CREATE or WITH does not, and such a statement runs without an added BEGIN.
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i]))) {
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i])));
    ++i;
  }
  return word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE";
}

// Prepares exactly one statement of `sql`; null when `sql` holds none.
SQLiteStatement prepare_one(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  // Owned before `check` and the tail test, either of which may throw.
  SQLiteStatement statement(raw);
  check(db, rc);
  // SQLite compiles up to the first statement's end and points `tail` behind it. For "SELECT 1;
  // SELECT 2" the rest is " SELECT 2", which is refused; a rest of "; -- done" passes.
  if (!only_trivia_left(sql.substr(static_cast<std::size_t>(tail - sql.data())))) {
    throw ProgrammingError("You can only execute one statement at a time.", SQLITE_MISUSE);
  }
  return statement;
}

void bind_params(sqlite3* db, sqlite3_stmt* statement, const SQLiteParams& params) {
  // This is the highest parameter index, not the number of marks: "?3" alone counts as 3 and needs
  // three values.
  const int expected = sqlite3_bind_parameter_count(statement);
  if (expected != static_cast<int>(params.size())) {
    throw ProgrammingError("Incorrect number of bindings supplied. The current statement uses " +
                               std::to_string(expected) + ", and there are " +
                               std::to_string(params.size()) + " supplied.",
                           SQLITE_RANGE);
  }
  // SQLite refuses to bind to a statement that was stepped and not reset, which is its state after
  // the previous set in `execute_many`.
  check(db, sqlite3_reset(statement));
  check(db, sqlite3_clear_bindings(statement));
  for (int i = 1; i <= expected; ++i) {
    // SQLite numbers parameters from 1, the vector from 0: parameter 1 takes `params[0]`.
    const SQLiteParam& param = params[static_cast<std::size_t>(i - 1)];
    const int rc = std::visit(
        [&](const auto& value) -> int {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return sqlite3_bind_null(statement, i);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return sqlite3_bind_int64(statement, i, value);
          } else if constexpr (std::is_same_v<T, bool>) {
            return sqlite3_bind_int(statement, i, value ? 1 : 0);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(statement, i, value);
          } else if constexpr (std::is_same_v<T, std::string>) {
            // SQLITE_TRANSIENT makes SQLite copy the bytes, so the cached statement holds no
            // pointer into the caller's parameters. The explicit size keeps NUL bytes inside the
            // text.
            return sqlite3_bind_text64(statement, i, value.data(), value.size(), SQLITE_TRANSIENT,
                                       SQLITE_UTF8);
          } else if constexpr (std::is_same_v<T, MaskedStr>) {
            // The database receives `value()`, whereas `render_param` puts `masked_value()` into
            // the log; keep the two apart.
            return sqlite3_bind_text64(statement, i, value.value().data(), value.value().size(),
                                       SQLITE_TRANSIENT, SQLITE_UTF8);
          } else {
            // An empty blob still binds a blob, not NULL.
            if (value.empty()) return sqlite3_bind_zeroblob(statement, i, 0);
            return sqlite3_bind_blob64(statement, i, value.data(), value.size(), SQLITE_TRANSIENT);
          }
        },
        param);
    check(db, rc);
  }
}

// Reads the current row, so it must run between a step that returned SQLITE_ROW and the next step
// or reset. The type follows the stored value, not the column's declaration, and may differ from
// row to row.
SQLiteValue column_value(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(statement, column));
    case SQLITE_FLOAT:
      return sqlite3_column_double(statement, column);
    case SQLITE_TEXT: {
      // The text is fetched before its size: the fetch may convert the value to UTF-8, and the
      // byte count must be that of the converted form.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      return std::string(text ? text : "",
                         static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, column));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
      // SQLite returns a null pointer for a blob of length zero; it becomes an empty blob,
      // distinct from the NULL of the default case.
      return data ? SQLiteBlob(data, data + size) : SQLiteBlob();
    }
    default:
      return std::monostate{};
  }
}

// Steps `statement` to its end; keeps the rows when `rows` is given.
void step_all(sqlite3* db, sqlite3_stmt* statement, SQLiteRows* rows) {
  for (;;) {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) return;
    if (rc != SQLITE_ROW) throw_sqlite_error(db, rc);
    // Unwanted rows are still stepped over, because the statement has finished its work only at
    // SQLITE_DONE.
    if (!rows) continue;
    const int columns = sqlite3_column_count(statement);
    SQLiteRow row;
    row.reserve(static_cast<std::size_t>(columns));
    // The values are copied out here, since SQLite's column pointers end with the next step.
    for (int c = 0; c < columns; ++c) row.push_back(column_value(statement, c));
    rows->push_back(std::move(row));
  }
}

// Resets a cached statement when its use ends, so that it holds no read
// snapshot or lock while the connection is idle, and forgets its bindings.
class StatementReset {
 public:
  explicit StatementReset(sqlite3_stmt* statement) : statement_(statement) {}
  ~StatementReset() {
    // The result is ignored: after a failed step, a reset only repeats the error that `step_all`
    // has already thrown.
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  StatementReset(const StatementReset&) = delete;
  StatementReset& operator=(const StatementReset&) = delete;

 private:
  sqlite3_stmt* statement_;
};

void begin_implicit_transaction(sqlite3* db, std::string_view sql) {
  // Autocommit is on only while no transaction is open. With three parameter sets in
  // `execute_many`, the first opens the transaction and the other two join it; `run` commits them
  // together.
  if (opens_implicit_transaction(sql) && sqlite3_get_autocommit(db)) exec(db, "BEGIN");
}

// For log text only: a quote gets a backslash (it's becomes 'it\'s'), whereas SQL would need it
// doubled.
std::string quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string render_param(const SQLiteParam& param) {
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "None";
        } else if constexpr (std::is_same_v<T, bool>) {
          return value ? "True" : "False";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(value);
        } else if constexpr (std::is_same_v<T, double>) {
          std::ostringstream out;
          // Seventeen significant digits identify a double exactly, at the price of showing 0.1 as
          // 0.10000000000000001.
          out.precision(17);
          out << value;
          return out.str();
        } else if constexpr (std::is_same_v<T, std::string>) {
          return quote(value);
        } else if constexpr (std::is_same_v<T, MaskedStr>) {
          return quote(value.masked_value());
        } else {
          // Only the size is shown, so that binary data stays out of the log.
          return "<blob of " + std::to_string(value.size()) + " bytes>";
        }
      },
      param);
}

}  // namespace

namespace detail {
// The v2 form accepts a connection that still has prepared statements and frees it once the last
// is finalized, so the handle and its cached statements may go in either order.
void SQLiteCloser::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
void SQLiteStatementFinalizer::operator()(sqlite3_stmt* statement) const noexcept {
  sqlite3_finalize(statement);
}
}  // namespace detail

std::string render_sqlite_params(const SQLiteParams& params) {
  std::string out = "[";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i) out += ", ";
    out += render_param(params[i]);
  }
  return out + "]";
}

// A borrowed connection, given back to its queue when the operation ends, or
// closed then when the pool was closed meanwhile.
class SQLiteConnectionPool::Lease {
 public:
  Lease(BoundedBlockingQueue<SQLitePooledConnection>& queue, SQLitePooledConnection connection)
      : queue_(queue), connection_(std::move(connection)) {}
  // `run` creates the lease outside its try block, so this happens after the commit or rollback
  // and the next borrower finds no transaction of this one.
  ~Lease() {
    // A returned item comes back only when the queue is closed; it is then
    // closed here, when the optional goes.
    (void)queue_.put(std::move(connection_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  sqlite3* get() const noexcept { return connection_.db.get(); }

  // The prepared statement of `sql` (one statement; see `prepare_one`), from
  // the connection's cache when it was prepared before; null when `sql` holds
  // none. The caller resets it after use.
  sqlite3_stmt* statement(std::string_view sql) {
    auto& cache = connection_.statements;
    // The key is the exact SQL text; the same query with other spacing is prepared and kept
    // separately.
    if (auto found = cache.find(sql); found != cache.end()) {
      return found->second.get();
    }
    SQLiteStatement prepared = prepare_one(get(), sql);
    if (!prepared) return nullptr;
    // The 33rd distinct text drops the 32 kept statements and then becomes the only entry. That
    // finalizes pointers returned earlier, so a caller must be done with one statement before
    // asking for another. Preparing comes first, so a text that fails to compile leaves the cache
    // as it was.
    if (cache.size() >= STATEMENT_CACHE_SIZE) cache.clear();
    return cache.emplace(std::string(sql), std::move(prepared)).first->second.get();
  }

 private:
  BoundedBlockingQueue<SQLitePooledConnection>& queue_;
  SQLitePooledConnection connection_;
};

// The member initializers run before the size check in the body, so a size below 1 is first turned
// into 0; casting -1 directly would give a huge queue capacity. The size counts read connections
// only: 4 opens five connections in all.
SQLiteConnectionPool::SQLiteConnectionPool(const std::filesystem::path& db_path,
                                           long long pool_size, double timeout)
    : db_path_(db_path),
      pool_size_(pool_size < 1 ? 0 : static_cast<std::size_t>(pool_size)),
      read_queue_(pool_size_),
      write_queue_(1) {
  if (pool_size < 1) {
    throw ValueError("SQLite connection pool size must be at least 1, not " +
                     std::to_string(pool_size));
  }
  // Must come before the first open, which would otherwise create the file itself.
  create_database_file(db_path_);
  for (std::size_t i = 0; i < pool_size_; ++i) {
    (void)read_queue_.put({open_connection(db_path_, timeout), {}});
  }
  (void)write_queue_.put({open_connection(db_path_, timeout), {}});
  util_logger().info("SQLite connection pool initialized (path: " + path_to_utf8(db_path_) +
                     ", pool size: " + std::to_string(pool_size_) + ")");
}

SQLiteConnectionPool::~SQLiteConnectionPool() { close(); }

void SQLiteConnectionPool::close() {
  // The drained connections close as the vectors go.
  (void)read_queue_.close();
  (void)write_queue_.close();
}

// `write` picks the queue, and as the write queue has a single connection, at most one such work
// runs at a time in this pool. `action` serves only the log messages.
template <typename Work>
SQLiteRows SQLiteConnectionPool::run(std::string_view action, bool write, Work&& work) {
  auto& queue = write ? write_queue_ : read_queue_;
  std::optional<SQLitePooledConnection> taken = queue.take();
  if (!taken) {
    const RuntimeError error("SQLite connection pool is closed (path: " + path_to_utf8(db_path_) +
                             ")");
    util_logger().error("Failed to " + std::string(action) + ": " + describe_error(error));
    throw error;
  }
  // Built before the try block, so that the connection is still held while the handler rolls back.
  Lease lease(queue, std::move(*taken));
  sqlite3* db = lease.get();
  try {
    SQLiteRows rows = work(lease);
    // Inside the try block, so that a failed COMMIT that leaves the transaction open is rolled
    // back too. After a plain read in autocommit there is nothing to commit.
    if (!sqlite3_get_autocommit(db)) exec(db, "COMMIT");
    return rows;
  } catch (...) {
    // Roll back whatever the work left open; the original failure is the one
    // that counts.
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    util_logger().error("Failed to " + std::string(action) + ": " + describe_current_exception());
    throw;
  }
}

SQLiteRows SQLiteConnectionPool::execute(std::string_view sql, const SQLiteParams& params,
                                         bool write) {
  log::Logger& logger = util_logger();
  // Tested first, so that the parameters are rendered only when the message will be used.
  if (logger.is_enabled_for(log::LEVEL_DEBUG)) {
    logger.debug("Executing query: " + std::string(sql) +
                 ", params: " + render_sqlite_params(params) +
                 ", write operation: " + std::string(bool_text(write)));
  }
  return run("execute query", write, [&](Lease& lease) {
    sqlite3* db = lease.get();
    SQLiteRows rows;
    sqlite3_stmt* statement = lease.statement(sql);
    // The text holds only blanks, comments or semicolons: it yields no rows, but parameters given
    // for it count as a mismatch.
    if (!statement) {
      if (params.empty()) return rows;
      throw ProgrammingError(
          "Incorrect number of bindings supplied. The current statement uses 0, "
          "and there are " +
              std::to_string(params.size()) + " supplied.",
          SQLITE_RANGE);
    }
    // Created before binding, so that a bind that fails halfway leaves no values in the cached
    // statement.
    const StatementReset reset(statement);
    bind_params(db, statement, params);
    // After binding, so that a wrong number of parameters fails before any transaction is opened.
    begin_implicit_transaction(db, sql);
    step_all(db, statement, &rows);
    return rows;
  });
}

SQLiteRows SQLiteConnectionPool::execute_many(std::string_view sql,
                                              const std::vector<SQLiteParams>& param_sets,
                                              bool write) {
  log::Logger& logger = util_logger();
  // Returns before a connection is borrowed, so this case also succeeds on a closed pool.
  if (param_sets.empty()) {
    logger.warning("No params to execute in execute_many.");
    return {};
  }
  if (logger.is_enabled_for(log::LEVEL_DEBUG)) {
    std::string rendered = "[";
    for (std::size_t i = 0; i < param_sets.size(); ++i) {
      if (i) rendered += ", ";
      rendered += render_sqlite_params(param_sets[i]);
    }
    rendered += "]";
    logger.debug("Executing query: " + std::string(sql) + ", params: " + rendered +
                 ", write operation: " + std::string(bool_text(write)));
  }
  return run("execute query", write, [&](Lease& lease) {
    sqlite3* db = lease.get();
    sqlite3_stmt* statement = lease.statement(sql);
    if (!statement) return SQLiteRows{};
    const StatementReset reset(statement);
    // One prepared statement serves all sets. For an INSERT, a failure in the third set makes
    // `run` roll back the first two as well.
    for (const SQLiteParams& params : param_sets) {
      bind_params(db, statement, params);
      begin_implicit_transaction(db, sql);
      step_all(db, statement, nullptr);
    }
    return SQLiteRows{};
  });
}

// Opens no transaction and rolls nothing back: it works inside the one of `write_transaction`. An
// error undoes that transaction only if it leaves the caller's work; if the work catches it and
// returns, `run` commits what is still open.
SQLiteRows SQLiteConnectionPool::Writer::execute(std::string_view sql, const SQLiteParams& params) {
  log::Logger& logger = util_logger();
  if (logger.is_enabled_for(log::LEVEL_DEBUG)) {
    logger.debug("Executing query in transaction: " + std::string(sql) +
                 ", params: " + render_sqlite_params(params));
  }
  sqlite3* db = lease_.get();
  SQLiteRows rows;
  sqlite3_stmt* statement = lease_.statement(sql);
  if (!statement) {
    if (params.empty()) return rows;
    throw ProgrammingError(
        "Incorrect number of bindings supplied. The current statement uses 0, and there are " +
            std::to_string(params.size()) + " supplied.",
        SQLITE_RANGE);
  }
  // Resets on return, so the next call may empty the cache and the final COMMIT meets no
  // unfinished statement.
  const StatementReset reset(statement);
  bind_params(db, statement, params);
  step_all(db, statement, &rows);
  return rows;
}

void SQLiteConnectionPool::write_transaction(const std::function<void(Writer&)>& work) {
  run("execute transaction", true, [&](Lease& lease) {
    // Takes the write lock at once, so that waiting for another writer happens here, before the
    // work has read anything, and not at its first change. `run` issues the matching COMMIT.
    exec(lease.get(), "BEGIN IMMEDIATE");
    // The writer uses this lease and must not be kept after the work returns. Until then the only
    // write connection is lent out, so the work has to write through `writer`, not through the
    // pool.
    Writer writer(lease);
    work(writer);
    return SQLiteRows{};
  });
}

SQLiteRows SQLiteConnectionPool::transaction(const std::vector<std::string>& statements,
                                             bool write) {
  log::Logger& logger = util_logger();
  if (statements.empty()) {
    logger.warning("No queries to execute in transaction.");
    return {};
  }
  std::vector<std::string> all;
  all.reserve(statements.size() + 2);
  all.emplace_back("BEGIN TRANSACTION;");
  all.insert(all.end(), statements.begin(), statements.end());
  all.emplace_back("COMMIT;");
  std::string listed;
  std::string script;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Statements "A" and "B" give the script "BEGIN TRANSACTION;; A; B; COMMIT;". The doubled
    // semicolon is harmless: it forms an empty statement, which the loop below skips.
    if (i) {
      listed += '\n';
      script += "; ";
    }
    listed += all[i];
    script += all[i];
  }
  if (logger.is_enabled_for(log::LEVEL_DEBUG)) {
    logger.debug("Executing transaction: '''\n" + listed +
                 "\n''', write operation: " + std::string(bool_text(write)));
  }
  return run("execute transaction", write, [&](Lease& lease) {
    sqlite3* db = lease.get();
    // As a script: a transaction left open on the connection is committed
    // first, then the statements run in order until one fails.
    if (!sqlite3_get_autocommit(db)) exec(db, "COMMIT");
    const char* next = script.c_str();
    const char* const end = script.c_str() + script.size();
    // Each statement is compiled only after the one before it has run, so it can use a table that
    // an earlier one created. The script's own COMMIT turns autocommit back on, and `run` then
    // adds none; on a failure before it, `run` rolls back.
    while (next < end) {
      sqlite3_stmt* raw = nullptr;
      const char* tail = nullptr;
      const int rc = sqlite3_prepare_v2(db, next, static_cast<int>(end - next), &raw, &tail);
      SQLiteStatement statement(raw);
      check(db, rc);
      next = tail;
      // Null for an empty piece or a comment. Rows are discarded, and the statement is finalized
      // at the end of each turn, not cached.
      if (statement) step_all(db, statement.get(), nullptr);
    }
    return SQLiteRows{};
  });
}

}  // namespace zepra::common
