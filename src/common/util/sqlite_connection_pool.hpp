#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/data/masked_str.hpp"
#include "common/util/bounded_blocking_queue.hpp"
#include "common/util/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zepra::common {

// Failures reported by SQLite. The kind tells the class of failure, the text is
// SQLite's own message; `code` is the extended result code.
class SQLiteError : public Error {
 public:
  SQLiteError(const std::string& text, int code) : Error(text), code_(code) {}
  std::string_view kind() const noexcept override { return "SQLiteError"; }
  int code() const noexcept { return code_; }

 private:
  int code_;
};

#define ZEPRA_DEFINE_SQLITE_ERROR_KIND(Name)                          \
  class Name : public SQLiteError {                                   \
   public:                                                            \
    using SQLiteError::SQLiteError;                                   \
    std::string_view kind() const noexcept override { return #Name; } \
  }

// A constraint was violated (UNIQUE, NOT NULL, CHECK, FOREIGN KEY).
ZEPRA_DEFINE_SQLITE_ERROR_KIND(IntegrityError);
// The database could not do the work: locked beyond the busy timeout, a file
// that cannot be opened, no such table, full disk, ...
ZEPRA_DEFINE_SQLITE_ERROR_KIND(OperationalError);
// The statement itself is wrong: a syntax error, a wrong number of bindings,
// more than one statement where one is expected.
ZEPRA_DEFINE_SQLITE_ERROR_KIND(ProgrammingError);
#undef ZEPRA_DEFINE_SQLITE_ERROR_KIND

// A BLOB column value or parameter.
using SQLiteBlob = std::vector<std::uint8_t>;

// One column value of a result row: NULL, INTEGER, REAL, TEXT or BLOB.
using SQLiteValue = std::variant<std::monostate, std::int64_t, double, std::string, SQLiteBlob>;

// One parameter bound to a placeholder. A `MaskedStr` is bound with its clear
// value and logged with its masked one; a bool is bound as 0 or 1.
using SQLiteParam =
    std::variant<std::monostate, std::int64_t, double, std::string, SQLiteBlob, bool, MaskedStr>;
using SQLiteParams = std::vector<SQLiteParam>;
using SQLiteRow = std::vector<SQLiteValue>;
using SQLiteRows = std::vector<SQLiteRow>;

// Renders parameters for the log: [1, 2.5, 'text', None, <blob of 3 bytes>,
// True, '********'], secrets by their masked form.
std::string render_sqlite_params(const SQLiteParams& params);

namespace detail {
struct SQLiteCloser {
  void operator()(sqlite3* db) const noexcept;
};
struct SQLiteStatementFinalizer {
  void operator()(sqlite3_stmt* statement) const noexcept;
};
}  // namespace detail

// An open database connection, closed on destruction.
using SQLiteConnection = std::unique_ptr<sqlite3, detail::SQLiteCloser>;
// A prepared statement, finalized on destruction.
using SQLiteStatement = std::unique_ptr<sqlite3_stmt, detail::SQLiteStatementFinalizer>;

// A pooled connection with the statements it has prepared, kept by their SQL
// text so that repeated statements are not parsed again. The statements go
// before the connection.
struct SQLitePooledConnection {
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  SQLiteConnection db;
  std::unordered_map<std::string, SQLiteStatement, TextHash, std::equal_to<>> statements;
};

inline constexpr long long DEFAULT_POOL_SIZE = 5;
inline constexpr double DEFAULT_CONNECTION_TIMEOUT = 10.0;

// Shared access to one SQLite database file for the threads of a process:
// `pool_size` reading connections and one writing connection, all opened at
// construction (WAL journal, busy timeout = `timeout` seconds, usable from any
// thread) and reused for every operation.
//
// Each operation borrows a connection from the queue that `write` selects,
// waiting without a time limit for a free one, runs its work in one
// commit-or-rollback scope and gives the connection back. Parameters are
// always bound to placeholders, never formatted into SQL text. Database
// failures are logged on "PyTrellon.Common.Util" as "Failed to <action>:
// <error>" and then thrown, after the rollback; the pool stays usable.
//
// `close` (also run by the destructor) closes the idle connections; a
// connection borrowed at that moment is closed when its operation ends. Every
// operation on a closed pool fails at once with RuntimeError, also for threads
// that were waiting for a connection.
class SQLiteConnectionPool {
  class Lease;

 public:
  // Opens the connections. A `pool_size` below 1 fails with ValueError; a
  // connection that cannot be opened (for example, its folder does not exist)
  // fails with OperationalError.
  // The size is signed so that a negative setting is refused, not wrapped.
  explicit SQLiteConnectionPool(const std::filesystem::path& db_path,
                                long long pool_size = DEFAULT_POOL_SIZE,
                                double timeout = DEFAULT_CONNECTION_TIMEOUT);
  ~SQLiteConnectionPool();
  SQLiteConnectionPool(const SQLiteConnectionPool&) = delete;
  SQLiteConnectionPool& operator=(const SQLiteConnectionPool&) = delete;

  // Runs one statement with `params` bound to its placeholders and returns all
  // its rows (none for a statement that changes data). An INSERT, UPDATE,
  // DELETE or REPLACE opens a transaction when none is open; the scope commits
  // it. More than one statement in `sql` fails with ProgrammingError.
  SQLiteRows execute(std::string_view sql, const SQLiteParams& params = {}, bool write = false);

  // Runs one statement once per parameter set, in order, in one scope: either
  // every set takes effect or none. An empty list logs a warning and touches no
  // connection.
  SQLiteRows execute_many(std::string_view sql, const std::vector<SQLiteParams>& param_sets,
                          bool write = false);

  // Runs the statements as one script between "BEGIN TRANSACTION;" and
  // "COMMIT;": all take effect or none. An empty list logs a warning and
  // touches no connection.
  SQLiteRows transaction(const std::vector<std::string>& statements, bool write = false);

  // Bound statements run inside one `write_transaction`.
  class Writer {
   public:
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    // Runs one statement with `params` bound, inside the transaction, and
    // returns its rows. More than one statement in `sql` fails with
    // ProgrammingError.
    SQLiteRows execute(std::string_view sql, const SQLiteParams& params = {});

   private:
    friend class SQLiteConnectionPool;
    explicit Writer(Lease& lease) : lease_(lease) {}
    Lease& lease_;
  };

  // Runs `work` in one transaction on the writing connection (BEGIN
  // IMMEDIATE, so the write lock is taken first, within the busy timeout):
  // every statement it runs through the `Writer` takes effect, or none when
  // `work` or a statement throws. Failures are logged and thrown as by
  // `execute`.
  void write_transaction(const std::function<void(Writer&)>& work);

  // Closes the idle connections; see the class comment. Safe to call again.
  void close();

  bool closed() const { return read_queue_.closed(); }
  const std::filesystem::path& db_path() const noexcept { return db_path_; }
  std::size_t pool_size() const noexcept { return pool_size_; }
  // Connections idle in the read and the write queue right now.
  std::size_t idle_read_connections() const { return read_queue_.size(); }
  std::size_t idle_write_connections() const { return write_queue_.size(); }
  // Operations waiting for a reading or the writing connection right now.
  std::size_t waiting_readers() const { return read_queue_.waiting_takers(); }
  std::size_t waiting_writers() const { return write_queue_.waiting_takers(); }

 private:
  template <typename Work>
  SQLiteRows run(std::string_view action, bool write, Work&& work);

  std::filesystem::path db_path_;
  std::size_t pool_size_;
  BoundedBlockingQueue<SQLitePooledConnection> read_queue_;
  BoundedBlockingQueue<SQLitePooledConnection> write_queue_;
};

}  // namespace zepra::common
