// Internals shared by the store library's source files.
#pragma once

#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "contracts/kest_store.h"
#include "kest_fence_checks.h"

namespace kest::store {

inline constexpr int kSchemaVersion = 4;
// A poller's state rows are removed once its heartbeat is a day old.
inline constexpr std::int64_t kPollerSilentMs = 24LL * 3600 * 1000;

// Tables whose rows are only ever added; pruned past the retention.
inline constexpr const char* kAddOnlyTables[] = {
    "vmstat", "sensor_data", "processhealth",  "devicestat",
    "mpstat", "diskfree",    "directoryusage", "diskstat",
};

// Creates or migrates the schema; runs inside its own transaction.
bool create_schema(sqlite3* db, std::string& error);
// The current schema for a new PostgreSQL store, and what brings one of
// version `from` up to it.
std::string pg_schema_ddl();
std::string pg_schema_upgrade(int from);

std::int64_t now_ms();
// The store connections the daemon holds at most when store/connections is
// not set: one per long-lived handle and up to 16 shared by `workers`.
int default_connection_bound(long workers);
// The device and poller of the calling thread's JobFence; empty when there
// is none or it checks nothing.
struct FenceTarget {
  std::string guid;
  std::string poller;
};
const FenceTarget* active_fence();
// The fence's check on `db` (inside its transaction): false when another
// poller holds the lease now, or the lease cannot be read.
bool fence_holds(Database& db, const FenceTarget& fence);

// Bind helpers: 1-based positions, texts copied by SQLite.
void bind_text(sqlite3_stmt* st, int pos, const std::string& v);
void bind_int(sqlite3_stmt* st, int pos, std::int64_t v);

// One of a handle's prepared statements for one use: values bound by
// 1-based position, rows read by 0-based column; reset when it goes. The
// calls are written against this rather than the engine's own API.
class Stmt {
 public:
  // `write`: an INSERT, UPDATE or DELETE (see run()).
  Stmt(Database& db, sqlite3_stmt* st, bool write = false) : db_(&db), st_(st), write_(write) {}
  // A statement prepared on a PostgreSQL connection as `name`, with
  // `params` parameters; an empty name: none.
  Stmt(Database& db, PGconn* pg, std::string name, int params, bool write = false);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // False when it could not be prepared (the handle noted why).
  explicit operator bool() const { return st_ != nullptr || !pg_name_.empty(); }

  Stmt& text(int pos, const std::string& v);
  Stmt& integer(int pos, std::int64_t v);
  Stmt& blob(int pos, const std::string& bytes);

  // The next row: true while there is one. At the end, or on an error,
  // false; done() tells the two apart.
  bool row();
  bool done() const { return done_; }
  // Runs it to the end; false on an error (noted on the handle). A write
  // made under a JobFence outside a transaction runs in one of its own.
  bool run();

  std::string text_at(int col) const;
  std::int64_t int_at(int col) const;
  std::string blob_at(int col) const;
  bool null_at(int col) const;
  int columns() const;
  std::string name_at(int col) const;

 private:
  // PostgreSQL: runs it with the values bound; false (noted) on an error.
  bool pg_execute();
  void pg_set(int pos, std::string value, int format);

  bool run_now();

  Database* db_;
  sqlite3_stmt* st_ = nullptr;
  bool write_ = false;
  bool done_ = false;
  // PostgreSQL only.
  PGconn* pg_ = nullptr;
  std::string pg_name_;
  std::vector<std::string> values_;
  std::vector<bool> set_;
  std::vector<int> formats_;
  PGresult* result_ = nullptr;
  int row_ = -1;
};

// `path` as it may be shown or logged: a connection URI's password
// (user:PASSWORD@ or password=...) is replaced by ***.
std::string shown_path(const std::string& path);
// True when the store is a PostgreSQL server: KEST_STORE is a libpq
// connection URI (postgresql:// or postgres://), not a file.
bool is_pg_uri(const std::string& path);
// `sql` with SQLite's ?N parameters written as PostgreSQL's $N; `params`
// gets the highest N.
std::string pg_dialect(const char* sql, int& params);
// A PostgreSQL connection whose server went away is connected again (a
// new session: prepared statements are dropped). True when it is usable.
bool pg_reconnect(struct PooledConnection& c);
// Opens a PostgreSQL connection with the schema created or migrated.
bool pg_open_connection(const std::string& uri, int busy_ms, struct PooledConnection& out,
                        std::string& error, bool& busy);

// Runs `sql` with texts bound in order; true when it completed.
bool exec_texts(Database& db, const char* sql, std::initializer_list<const std::string*> args);

// Password encryption with a key file beside the store (created 0600 on
// first use). Sealed form: nonce || secretbox(ciphertext).
bool seal_secret(const std::string& store_path, const std::string& plain, std::string& sealed);
bool open_secret(const std::string& store_path, const std::string& sealed, std::string& plain);

// One open connection of the pool with what belongs to it. Held by at most
// one handle at a time; while held, only the holding handle's thread
// touches it. The pool hands it from thread to thread under its mutex,
// which orders the accesses (SQLite runs in multi-thread mode: a
// connection may change threads, never be used by two at once).
struct PooledConnection {
  sqlite3* db = nullptr;
  PGconn* pg = nullptr;        // instead of db when the store is PostgreSQL
  int busy_ms = 0;             // PostgreSQL: lock_timeout set on the session
  bool state_guarded = false;  // PostgreSQL: kest.readonly_state set (kestctl)
  std::string path;
  // PostgreSQL: prepared statement names and parameter counts by SQL text.
  std::map<const char*, std::pair<std::string, int>> pg_stmts;
  // Prepared statements by the address of their SQL text (string literals
  // of the calls), kept for the connection's life.
  std::map<const char*, sqlite3_stmt*> stmts;
  std::int64_t last_prune = 0;  // when add-only rows were last pruned (ms)
  dev_t dev = 0;                // identity of the store file when opened
  ino_t ino = 0;
  bool nested = false;  // taken beyond the bound by a thread holding another
};

// Opens a connection to `path` with the store's PRAGMAs, the schema
// created or migrated and the file made private; false with `error` (and
// `busy` for SQLITE_BUSY/LOCKED) when it cannot.
bool open_connection(const std::string& path, int busy_ms, PooledConnection& out,
                     std::string& error, bool& busy);
// Finalizes the statements and closes the connection; deletes `c`.
void close_connection(PooledConnection* c);

// Takes a connection of `path` from the pool (see kest_store.h), waiting
// up to `busy_ms` when all are taken. Null on failure, with `error` and
// `busy` set as by open_connection, or "store busy: no free connection".
PooledConnection* pool_take(const std::string& path, int busy_ms, std::string& error, bool& busy);
// Gives a connection back: rolled back, statements reset and unbound,
// authorizer removed; kept open or closed as the pool's bound says.
void pool_give_back(PooledConnection* c);

inline constexpr const char* kPoolBusyError = "store busy: no free connection";
// Page cache per connection, in KiB (PRAGMA cache_size = -N).
inline constexpr int kCacheKiB = 512;
// Soft limit of SQLite's heap in the process, set unless one is set.
inline constexpr std::int64_t kSoftHeapLimit = 32LL * 1024 * 1024;

// Counts a store failure (see store_failures()) and says it as the daemon
// says store failures; `code` is the SQLite primary result code.
void record_store_failure(const std::string& path, int code, const std::string& what);

// Retention of add-only rows in hours (store/retention_hours, default 24).
inline constexpr int kDefaultRetentionHours = 24;

}  // namespace kest::store
