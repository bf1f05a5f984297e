// A store connection to a SQLite file.
#include "sqlite_connection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "store_internal.h"

namespace kest::store {

namespace {

class SqliteConnection;

class SqliteCursor final : public Cursor {
 public:
  SqliteCursor(SqliteConnection& owner, sqlite3_stmt* st) : owner_(owner), st_(st) {}
  ~SqliteCursor() override { sqlite3_finalize(st_); }
  SqliteCursor(const SqliteCursor&) = delete;
  SqliteCursor& operator=(const SqliteCursor&) = delete;

  const char* sql() const { return sqlite3_sql(st_); }

  void bind_text(int pos, const std::string& v) override {
    sqlite3_bind_text(st_, pos, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void bind_int(int pos, std::int64_t v) override { sqlite3_bind_int64(st_, pos, v); }
  void bind_blob(int pos, const std::string& bytes) override {
    sqlite3_bind_blob(st_, pos, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  }
  Step step() override;
  void reset() override {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  bool busy() const override { return sqlite3_stmt_busy(st_) != 0; }

  std::string text_at(int col) const override {
    const unsigned char* t = sqlite3_column_text(st_, col);
    return t != nullptr ? std::string(reinterpret_cast<const char*>(t),
                                      static_cast<std::size_t>(sqlite3_column_bytes(st_, col)))
                        : std::string();
  }
  std::int64_t int_at(int col) const override { return sqlite3_column_int64(st_, col); }
  std::string blob_at(int col) const override {
    const void* b = sqlite3_column_blob(st_, col);
    return b != nullptr ? std::string(static_cast<const char*>(b),
                                      static_cast<std::size_t>(sqlite3_column_bytes(st_, col)))
                        : std::string();
  }
  bool null_at(int col) const override { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  int columns() const override { return sqlite3_column_count(st_); }
  std::string name_at(int col) const override {
    const char* n = sqlite3_column_name(st_, col);
    return n != nullptr ? n : "";
  }

 private:
  SqliteConnection& owner_;
  sqlite3_stmt* st_;
};

// kestctl's handles may not change daemon_state.
int deny_daemon_state(void*, int action, const char* a1, const char* a2, const char*, const char*) {
  const auto is_state = [](const char* table) {
    return table != nullptr && sqlite3_stricmp(table, "daemon_state") == 0;
  };
  switch (action) {
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
    case SQLITE_DROP_TABLE:
      return is_state(a1) ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_ALTER_TABLE:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_CREATE_INDEX:
    case SQLITE_DROP_INDEX:
      return is_state(a2) ? SQLITE_DENY : SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}

class SqliteConnection final : public Connection {
 public:
  SqliteConnection(sqlite3* db, std::string path, dev_t dev, ino_t ino)
      : db_(db), path_(std::move(path)), dev_(dev), ino_(ino) {}
  ~SqliteConnection() override {
    cursors_.clear();  // finalized before the connection closes
    sqlite3_close_v2(db_);
  }
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  sqlite3* handle() const { return db_; }

  Cursor* prepare(const char* sql) override {
    auto it = cursors_.find(sql);
    if (it != cursors_.end()) {
      // The cache outlives the handle: the address must still hold the
      // same text (it is a literal in every call, but a caller's buffer
      // could be reused for other text).
      const char* cached = it->second->sql();
      if (cached != nullptr && std::strcmp(cached, sql) == 0) {
        it->second->reset();
        return it->second.get();
      }
      cursors_.erase(it);
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
      note();
      return nullptr;
    }
    return cursors_.emplace(sql, std::make_unique<SqliteCursor>(*this, st)).first->second.get();
  }

  bool exec(const char* sql) override {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    note();
    return false;
  }

  bool begin() override {
    // The busy handler waits the busy timeout for a competing writer; a
    // writer that holds the store longer is waited for once more before
    // giving up, so a pass's rows are not dropped for a short lock.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (exec("BEGIN IMMEDIATE")) return true;
      if (!last_busy_) break;
    }
    return false;
  }
  bool commit() override {
    int rc = SQLITE_BUSY;
    for (int attempt = 0; attempt < 2 && (rc & 0xff) == SQLITE_BUSY; ++attempt) {
      rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    }
    if (rc == SQLITE_OK) return true;
    note();
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  bool rollback() override {
    return sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  bool in_transaction() const override { return sqlite3_get_autocommit(db_) == 0; }

  long long changes() const override { return sqlite3_changes64(db_); }
  const std::string& last_error() const override { return error_; }
  bool last_busy() const override { return last_busy_; }
  bool last_was_duplicate() const override {
    return sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_UNIQUE;
  }
  int last_code() const override { return code_; }

  void set_busy_timeout(int ms) override { sqlite3_busy_timeout(db_, ms); }
  bool guard_daemon_state() override {
    return sqlite3_set_authorizer(db_, deny_daemon_state, nullptr) == SQLITE_OK;
  }
  bool ensure_live() override { return true; }

  bool clean() override {
    // Statements left stepping would keep a read transaction open and hold
    // back WAL checkpoints.
    for (sqlite3_stmt* st = sqlite3_next_stmt(db_, nullptr); st != nullptr;
         st = sqlite3_next_stmt(db_, st)) {
      if (sqlite3_stmt_busy(st)) sqlite3_reset(st);
    }
    for (auto& [sql, cursor] : cursors_) cursor->reset();
    if (in_transaction()) rollback();
    // The next holder decides about the guard for itself.
    sqlite3_set_authorizer(db_, nullptr, nullptr);
    return !in_transaction();
  }
  bool idle() const override {
    if (in_transaction()) return false;
    for (sqlite3_stmt* st = sqlite3_next_stmt(db_, nullptr); st != nullptr;
         st = sqlite3_next_stmt(db_, st)) {
      if (sqlite3_stmt_busy(st)) return false;
    }
    return true;
  }
  bool same_store() const override {
    struct stat sb {};
    return stat(path_.c_str(), &sb) == 0 && sb.st_dev == dev_ && sb.st_ino == ino_;
  }
  bool locks_rows() const override { return false; }
  Engine engine() const override { return Engine::kSqlite; }
  const char* clock_query() const override { return nullptr; }

  void note() {
    code_ = sqlite3_errcode(db_);
    last_busy_ = (code_ & 0xff) == SQLITE_BUSY || (code_ & 0xff) == SQLITE_LOCKED;
    error_ = sqlite3_errmsg(db_);
  }

 private:
  sqlite3* db_;
  std::string path_;
  dev_t dev_;
  ino_t ino_;
  // Prepared statements by the address of their SQL text (string literals
  // of the calls), kept for the connection's life.
  std::map<const char*, std::unique_ptr<SqliteCursor>> cursors_;
  std::string error_;
  bool last_busy_ = false;
  int code_ = SQLITE_OK;
};

Cursor::Step SqliteCursor::step() {
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return Step::kRow;
  if (rc == SQLITE_DONE) return Step::kDone;
  owner_.note();
  return Step::kError;
}

// The usual cause of "unable to open database file" and "readonly
// database": the store and its journal need a writable directory.
std::string hint(const std::string& dir) {
  const std::string d = dir.empty() ? "." : dir;
  if (access(d.c_str(), W_OK | X_OK) != 0) return " (directory " + d + " is not writable)";
  return "";
}

bool busy_code(sqlite3* c) {
  const int rc = sqlite3_errcode(c) & 0xff;
  return rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

}  // namespace

std::unique_ptr<Connection> open_store_connection(const std::string& path, int busy_ms,
                                                  std::string& error, bool& busy) {
  if (is_pg_uri(path)) return open_pg_connection(path, busy_ms, error, busy);
  return open_sqlite_connection(path, busy_ms, error, busy);
}

sqlite3* sqlite_handle(Connection* connection) {
  auto* c = dynamic_cast<SqliteConnection*>(connection);
  return c != nullptr ? c->handle() : nullptr;
}

std::unique_ptr<Connection> open_sqlite_connection(const std::string& path, int busy_ms,
                                                   std::string& error, bool& busy) {
  busy = false;
  // Bounds SQLite's memory in the process (page caches above all) unless
  // the program set a limit of its own.
  static const bool limited = [] {
    if (sqlite3_soft_heap_limit64(-1) == 0) sqlite3_soft_heap_limit64(kSoftHeapLimit);
    return true;
  }();
  (void)limited;
  const std::size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
  if (!dir.empty()) {
    struct stat sb {};
    if (stat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
      error = "store " + path + ": directory " + dir + " does not exist";
      return nullptr;
    }
  }
  sqlite3* c = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &c, flags, nullptr);
  if (rc != SQLITE_OK) {
    error = "store " + path + ": " + (c ? sqlite3_errmsg(c) : sqlite3_errstr(rc)) + hint(dir);
    sqlite3_close_v2(c);
    return nullptr;
  }
  sqlite3_busy_timeout(c, busy_ms);
  sqlite3_extended_result_codes(c, 1);
  auto exec = [&](const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(c, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      busy = busy_code(c);
      error = "store " + path + ": " + (msg ? msg : "error") + hint(dir);
      sqlite3_free(msg);
      return false;
    }
    return true;
  };
  // WAL lets readers (kestctl, the scheduler) go on while a worker writes.
  // The page cache is bounded per connection: connections are kept open in
  // the pool, so their caches would otherwise add up.
  const std::string cache = "PRAGMA cache_size=-" + std::to_string(kCacheKiB);
  if (!exec("PRAGMA journal_mode=WAL") || !exec("PRAGMA foreign_keys=ON") ||
      !exec("PRAGMA synchronous=NORMAL") || !exec(cache.c_str())) {
    sqlite3_close_v2(c);
    return nullptr;
  }
  std::string err;
  if (!create_schema(c, err)) {
    busy = busy_code(c);
    error = "store " + path + ": " + err + hint(dir);
    sqlite3_close_v2(c);
    return nullptr;
  }
  // The store holds credentials: keep it private to the daemon's user.
  chmod(path.c_str(), 0600);
  // Its identity, so that a pooled connection is not used for another file
  // put at the same path later.
  struct stat sb {};
  dev_t dev = 0;
  ino_t ino = 0;
  if (stat(path.c_str(), &sb) == 0) {
    dev = sb.st_dev;
    ino = sb.st_ino;
  }
  return std::make_unique<SqliteConnection>(c, path, dev, ino);
}

}  // namespace kest::store
