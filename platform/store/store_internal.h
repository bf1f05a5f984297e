// Internals shared by the store library's source files.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contracts/kest_store.h"
#include "kest_connection.h"
#include "kest_fence_checks.h"
#include "kest_statement.h"

namespace kest::store {

inline constexpr int kSchemaVersion = 5;
// A poller's state rows are removed once its heartbeat is a day old.
inline constexpr std::int64_t kPollerSilentMs = 24LL * 3600 * 1000;

// Tables whose rows are only ever added are pruned past the retention.
inline constexpr const char* kPruneStatements[] = {
    "DELETE FROM vmstat WHERE ts < ?1",         "DELETE FROM sensor_data WHERE ts < ?1",
    "DELETE FROM processhealth WHERE ts < ?1",  "DELETE FROM devicestat WHERE ts < ?1",
    "DELETE FROM mpstat WHERE ts < ?1",         "DELETE FROM diskfree WHERE ts < ?1",
    "DELETE FROM directoryusage WHERE ts < ?1", "DELETE FROM diskstat WHERE ts < ?1",
};

// Creates or migrates a SQLite store's schema; runs inside its own
// transaction.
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

// `path` as it may be shown or logged: a connection URI's password
// (user:PASSWORD@ or password=...) is replaced by ***.
std::string shown_path(const std::string& path);
// True when the store is a PostgreSQL server: KEST_STORE is a libpq
// connection URI (postgresql:// or postgres://), not a file.
bool is_pg_uri(const std::string& path);
// `sql` with SQLite's ?N parameters written as PostgreSQL's $N; `params`
// gets the highest N.
std::string pg_dialect(const char* sql, int& params);
// Opens a connection to the PostgreSQL server at `uri` with the schema
// created or migrated (see open_store_connection).
std::unique_ptr<Connection> open_pg_connection(const std::string& uri, int busy_ms,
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
  std::unique_ptr<Connection> conn;
  std::string path;
  std::int64_t last_prune = 0;  // when add-only rows were last pruned (ms)
  bool nested = false;          // taken beyond the bound by a thread holding another
};

// Takes a connection of `path` from the pool (see kest_store.h), waiting
// up to `busy_ms` when all are taken. Null on failure, with `error` and
// `busy` set as by open_store_connection, or "store busy: no free connection".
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
