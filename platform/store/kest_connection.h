// The store's connections behind one interface: a session with a SQLite
// file or a PostgreSQL server, and the prepared statements made on it.
// Database handles, the pool and the calls are written against this; only
// sqlite_connection.cpp and pg_connection.cpp know an engine. Every SQL text
// is shared: SQLite's ?N parameters, which the PostgreSQL connection writes
// as $N.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kest::store {

// One prepared statement of a connection, used by one holder at a time:
// values bound by 1-based position, rows read by 0-based column.
class Cursor {
 public:
  enum class Step { kRow, kDone, kError };

  virtual ~Cursor() = default;
  virtual void bind_text(int pos, const std::string& value) = 0;
  virtual void bind_int(int pos, std::int64_t value) = 0;
  virtual void bind_blob(int pos, const std::string& bytes) = 0;
  // The first call runs it; each call moves to the next row. On kError the
  // connection says why (last_error()).
  virtual Step step() = 0;
  // Ready for the next use: back to before the first row, values unbound.
  virtual void reset() = 0;
  // True between the first step() and the end of the rows (or reset()).
  virtual bool busy() const = 0;

  // Of the current row. A number stored as text reads as its leading
  // digits (a boolean's 't' as 1); NULL reads as "" / 0.
  virtual std::string text_at(int col) const = 0;
  virtual std::int64_t int_at(int col) const = 0;
  virtual std::string blob_at(int col) const = 0;
  virtual bool null_at(int col) const = 0;
  virtual int columns() const = 0;
  virtual std::string name_at(int col) const = 0;
};

// One open session with the store.
class Connection {
 public:
  virtual ~Connection() = default;

  // The statement for `sql`, prepared once per connection (keyed by the
  // text), reset and unbound; null when it cannot be prepared (noted).
  // The cursor belongs to the connection.
  virtual Cursor* prepare(const char* sql) = 0;
  // A command without parameters or rows (BEGIN, COMMIT, ...).
  virtual bool exec(const char* sql) = 0;

  // A write transaction: SQLite takes the write lock at once (BEGIN
  // IMMEDIATE), waiting for a writer that holds it up to the busy timeout.
  virtual bool begin() = 0;
  virtual bool commit() = 0;
  virtual bool rollback() = 0;
  virtual bool in_transaction() const = 0;

  // Rows changed by the last statement that changed any.
  virtual long long changes() const = 0;
  // About the last failure: its text, whether the store was busy (locked,
  // a lock time-out, a serialization failure), whether it was a duplicate
  // row, and SQLite's primary result code (or the nearest one).
  virtual const std::string& last_error() const = 0;
  virtual bool last_busy() const = 0;
  virtual bool last_was_duplicate() const = 0;
  virtual int last_code() const = 0;

  // Session settings; each one is set again on a session that replaces a
  // lost one. The busy timeout bounds every wait for a lock.
  virtual void set_busy_timeout(int ms) = 0;
  // No write to daemon_state on this session (kestctl) until clean().
  virtual bool guard_daemon_state() = 0;
  // A session the server dropped (a restart) is replaced, with every
  // setting of the old one. True when the connection is usable now. Never
  // inside a transaction: that is lost with the session.
  virtual bool ensure_live() = 0;
  // Fit for the next holder: no transaction, no statement mid-run, no
  // guard. False when it cannot be made so (then it is closed).
  virtual bool clean() = 0;
  // No transaction open and no statement mid-run.
  virtual bool idle() const = 0;
  // Still a connection to the store at its path (not to a file since
  // replaced or removed there).
  virtual bool same_store() const = 0;
  // Whether SELECT ... FOR UPDATE locks rows (PostgreSQL); SQLite's write
  // transaction locks the whole store instead.
  virtual bool locks_rows() const = 0;
  // The engine, for the few statements whose SQL differs (a JSON array as
  // a table: json_each on SQLite, json_array_elements_text on PostgreSQL).
  enum class Engine { kSqlite, kPostgresql };
  virtual Engine engine() const = 0;
  // A query of one row and column: the store's own time in ms since the
  // epoch (a server's clock); null when the store has no clock of its own
  // (a file: this host's clock is the store's).
  virtual const char* clock_query() const = 0;
};

// Opens a connection to `path` (a file, or a postgresql:// URI) with the
// schema created or migrated; null with `error` (and `busy` when the store
// was locked) when it cannot. An error never holds a password.
std::unique_ptr<Connection> open_store_connection(const std::string& path, int busy_ms,
                                                  std::string& error, bool& busy);

}  // namespace kest::store
