#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "contracts/kest_utils.h"
#include "kest_settings.h"
#include "store_internal.h"

namespace kest::store {

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void bind_text(sqlite3_stmt* st, int pos, const std::string& v) {
  sqlite3_bind_text(st, pos, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

void bind_int(sqlite3_stmt* st, int pos, std::int64_t v) { sqlite3_bind_int64(st, pos, v); }

Stmt::~Stmt() {
  if (st_ != nullptr) sqlite3_reset(st_);
  PQclear(result_);
}

Stmt& Stmt::text(int pos, const std::string& v) {
  if (st_ != nullptr) bind_text(st_, pos, v);
  pg_set(pos, v, 0);
  return *this;
}

Stmt& Stmt::integer(int pos, std::int64_t v) {
  if (st_ != nullptr) sqlite3_bind_int64(st_, pos, v);
  pg_set(pos, std::to_string(v), 0);
  return *this;
}

Stmt& Stmt::blob(int pos, const std::string& bytes) {
  if (st_ != nullptr) {
    sqlite3_bind_blob(st_, pos, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  }
  pg_set(pos, bytes, 1);  // binary: the bytes as they are
  return *this;
}

bool Stmt::row() {
  if (done_) return false;
  if (!pg_name_.empty()) {
    if (row_ < 0 && result_ == nullptr && !pg_execute()) return false;
    if (++row_ < PQntuples(result_)) return true;
    done_ = true;
    return false;
  }
  if (st_ == nullptr) return false;
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  done_ = rc == SQLITE_DONE;
  return false;
}

bool Stmt::run() {
  if (!write_ || active_fence() == nullptr || db_->in_transaction() ||
      !fence_check_on(FenceCheck::kOwnTransaction)) {
    return run_now();
  }
  // A fenced write outside a transaction: one of its own, whose begin
  // confirms the lease.
  if (!db_->db_begin_tx()) return false;
  if (!run_now()) {
    db_->db_rollback();
    return false;
  }
  const long long changed = db_->changes();
  if (!db_->db_commit()) return false;
  db_->keep_changes(changed);
  return true;
}

bool Stmt::run_now() {
  if (!pg_name_.empty()) {
    done_ = pg_execute();
    return done_;
  }
  if (st_ == nullptr) return false;
  const int rc = sqlite3_step(st_);
  const bool ok = rc == SQLITE_DONE || rc == SQLITE_ROW;
  if (!ok) db_->note_error("statement");
  done_ = ok;
  sqlite3_reset(st_);
  return ok;
}

std::string Stmt::text_at(int col) const {
  if (!pg_name_.empty()) {
    if (result_ == nullptr || PQgetisnull(result_, row_, col)) return "";
    return std::string(PQgetvalue(result_, row_, col),
                       static_cast<std::size_t>(PQgetlength(result_, row_, col)));
  }
  const unsigned char* t = sqlite3_column_text(st_, col);
  return t != nullptr ? std::string(reinterpret_cast<const char*>(t),
                                    static_cast<std::size_t>(sqlite3_column_bytes(st_, col)))
                      : std::string();
}

std::int64_t Stmt::int_at(int col) const {
  if (!pg_name_.empty()) {
    // As SQLite reads a number from text: its leading digits, else 0; a
    // boolean's 't' is 1.
    const std::string t = text_at(col);
    if (t == "t") return 1;
    return std::strtoll(t.c_str(), nullptr, 10);
  }
  return sqlite3_column_int64(st_, col);
}

std::string Stmt::blob_at(int col) const {
  if (!pg_name_.empty()) {
    if (result_ == nullptr || PQgetisnull(result_, row_, col)) return "";
    std::size_t n = 0;
    unsigned char* bytes =
        PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(result_, row_, col)), &n);
    if (bytes == nullptr) return "";
    std::string out(reinterpret_cast<const char*>(bytes), n);
    PQfreemem(bytes);
    return out;
  }
  const void* b = sqlite3_column_blob(st_, col);
  return b != nullptr ? std::string(static_cast<const char*>(b),
                                    static_cast<std::size_t>(sqlite3_column_bytes(st_, col)))
                      : std::string();
}

bool Stmt::null_at(int col) const {
  if (!pg_name_.empty()) return result_ == nullptr || PQgetisnull(result_, row_, col) != 0;
  return sqlite3_column_type(st_, col) == SQLITE_NULL;
}

int Stmt::columns() const {
  if (!pg_name_.empty()) return result_ != nullptr ? PQnfields(result_) : 0;
  return st_ != nullptr ? sqlite3_column_count(st_) : 0;
}

std::string Stmt::name_at(int col) const {
  if (!pg_name_.empty()) {
    const char* n = result_ != nullptr ? PQfname(result_, col) : nullptr;
    return n != nullptr ? n : "";
  }
  const char* n = sqlite3_column_name(st_, col);
  return n != nullptr ? n : "";
}

bool exec_texts(Database& db, const char* sql, std::initializer_list<const std::string*> args) {
  Stmt st = db.statement(sql);
  if (!st) return false;
  int pos = 1;
  for (const std::string* a : args) st.text(pos++, *a);
  return st.run();
}

}  // namespace kest::store

using namespace kest::store;

std::string kest_store_path() {
  const char* env = std::getenv("KEST_STORE");
  if (env != nullptr && *env != '\0') return env;
  return "/var/lib/kest/kest.db";
}

bool kest_store_is_server() { return is_pg_uri(kest_store_path()); }

std::string kest_key_path() {
  const std::string store = kest_store_path();
  if (!is_pg_uri(store)) return store + ".key";
  const char* env = std::getenv("KEST_KEY");
  if (env != nullptr && *env != '\0') return env;
  return "/var/lib/kest/kest.key";
}

std::string kest_state_anchor() {
  return kest_store_is_server() ? kest_key_path() : kest_store_path();
}

namespace {
// Per thread: whether handles hold their connection for life, and the
// handles made while they did not. A handle is used, released and destroyed
// on the thread that made it.
thread_local bool t_hold = true;
thread_local std::vector<Database*> t_lazy_handles;
}  // namespace

void kest_store_hold_between_calls(bool hold) { t_hold = hold; }

void kest_store_release_idle() {
  for (Database* handle : t_lazy_handles) handle->release();
}

Database::Database(int busy_timeout_ms) : path_(kest_store_path()), busy_ms_(busy_timeout_ms) {
  if (t_hold) {
    open();
    return;
  }
  released_ = true;
  registered_ = true;
  t_lazy_handles.push_back(this);
}

Database::~Database() {
  if (registered_) std::erase(t_lazy_handles, this);
  stored_.reset();  // never committed: nothing to hand on
  if (pooled_ == nullptr) return;
  if (in_tx_) db_rollback();
  pool_give_back(pooled_);
}

void Database::release() {
  if (pooled_ == nullptr || in_tx_) return;
  pool_give_back(pooled_);
  pooled_ = nullptr;
  conn_ = nullptr;
  pg_ = nullptr;
  released_ = true;
}

bool Database::retake() {
  if (pooled_ != nullptr) return true;
  if (!released_) return false;  // never opened: error() says why
  // The thread's other lazy handles give theirs back first (unless in a
  // transaction): one connection per worker, taken within the bound, not
  // a second one beyond it, opened and closed again for every job.
  for (Database* other : t_lazy_handles) {
    if (other != this) other->release();
  }
  open();
  if (pooled_ == nullptr) return false;  // stays released: the next call tries again
  released_ = false;
  return true;
}

namespace {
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

namespace kest::store {

bool open_connection(const std::string& path, int busy_ms, PooledConnection& out,
                     std::string& error, bool& busy) {
  if (is_pg_uri(path)) return pg_open_connection(path, busy_ms, out, error, busy);
  busy = false;
  std::string dir =
      path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
  if (!dir.empty()) {
    struct stat sb {};
    if (stat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
      error = "store " + path + ": directory " + dir + " does not exist";
      return false;
    }
  }
  sqlite3* c = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &c, flags, nullptr);
  if (rc != SQLITE_OK) {
    error = "store " + path + ": " + (c ? sqlite3_errmsg(c) : sqlite3_errstr(rc)) + hint(dir);
    sqlite3_close_v2(c);
    return false;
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
    return false;
  }
  std::string err;
  if (!create_schema(c, err)) {
    busy = busy_code(c);
    error = "store " + path + ": " + err + hint(dir);
    sqlite3_close_v2(c);
    return false;
  }
  // The store holds credentials: keep it private to the daemon's user.
  chmod(path.c_str(), 0600);
  // Its identity, so that a pooled connection is not used for another file
  // put at the same path later.
  struct stat sb {};
  if (stat(path.c_str(), &sb) == 0) {
    out.dev = sb.st_dev;
    out.ino = sb.st_ino;
  }
  out.db = c;
  out.path = path;
  return true;
}

void close_connection(PooledConnection* c) {
  if (c == nullptr) return;
  for (auto& [sql, st] : c->stmts) sqlite3_finalize(st);
  c->stmts.clear();
  if (c->db != nullptr) sqlite3_close_v2(c->db);
  if (c->pg != nullptr) PQfinish(c->pg);
  delete c;
}

}  // namespace kest::store

void Database::open() {
  bool busy = false;
  pooled_ = pool_take(path_, busy_ms_, error_, busy);
  if (pooled_ == nullptr) {
    last_busy_ = busy;
    if (error_ == kPoolBusyError) record_store_failure(shown_path(path_), SQLITE_BUSY, error_);
    return;
  }
  conn_ = pooled_->db;
  pg_ = pooled_->pg;
  // This handle's busy timeout, for as long as it holds the connection
  // (it also replaces a busy handler an earlier holder set).
  if (conn_ != nullptr) sqlite3_busy_timeout(conn_, busy_ms_);
}

std::string Database::path() const { return shown_path(path_); }

namespace {

// INSERT, UPDATE or DELETE: what a job fence binds to the lease.
bool is_write(const char* sql) {
  while (*sql == ' ' || *sql == '\n') ++sql;
  for (const char* verb : {"INSERT", "UPDATE", "DELETE", "REPLACE"}) {
    if (strncasecmp(sql, verb, std::strlen(verb)) == 0) return true;
  }
  return false;
}

}  // namespace

Stmt Database::statement(const char* sql) {
  kept_changes_ = -1;
  const bool write = is_write(sql);
  if (!retake()) return Stmt(*this, nullptr);
  if (pg_ == nullptr) return Stmt(*this, prepare(sql), write);
  // Outside a transaction a lost session is replaced at once; inside one,
  // the transaction is lost with it and fails as a whole.
  if (!in_tx_ && PQstatus(pg_) != CONNECTION_OK && !pg_reconnect(*pooled_)) {
    pg_note_failure(nullptr, "reconnect");
    return Stmt(*this, nullptr);
  }
  auto& stmts = pooled_->pg_stmts;
  auto it = stmts.find(sql);
  if (it == stmts.end()) {
    int params = 0;
    const std::string text = pg_dialect(sql, params);
    const std::string name = "k" + std::to_string(stmts.size());
    PGresult* r = PQprepare(pg_, name.c_str(), text.c_str(), params, nullptr);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) {
      pg_note_failure(r, "prepare");
      PQclear(r);
      return Stmt(*this, nullptr);
    }
    PQclear(r);
    it = stmts.emplace(sql, std::make_pair(name, params)).first;
  }
  return Stmt(*this, pg_, it->second.first, it->second.second, write);
}

bool Database::last_was_duplicate() const {
  if (pg_ != nullptr) return sqlstate_ == "23505";  // unique_violation
  return conn_ != nullptr && sqlite3_extended_errcode(conn_) == SQLITE_CONSTRAINT_UNIQUE;
}

long long Database::changes() const {
  if (kept_changes_ >= 0) return kept_changes_;
  if (pg_ != nullptr) return changes_;
  return conn_ != nullptr ? sqlite3_changes64(conn_) : 0;
}

void Database::pg_note_result(pg_result* result) {
  const char* n = PQcmdTuples(result);
  if (n != nullptr && *n != '\0') changes_ = std::strtoll(n, nullptr, 10);
}

void Database::pg_note_failure(pg_result* result, const char* what) {
  const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  sqlstate_ = state != nullptr ? state : "";
  // Lock not available (lock_timeout), serialization failure, deadlock.
  last_busy_ = sqlstate_ == "55P03" || sqlstate_ == "40001" || sqlstate_ == "40P01";
  std::string message = result != nullptr ? PQresultErrorMessage(result) : "";
  if (message.empty() && pg_ != nullptr) message = PQerrorMessage(pg_);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  error_ = std::string(what) + ": " + message;
  record_store_failure(shown_path(path_), last_busy_ ? SQLITE_BUSY : SQLITE_ERROR, error_);
}

sqlite3_stmt* Database::prepare(const char* sql) {
  if (!retake()) return nullptr;
  auto& stmts = pooled_->stmts;
  auto it = stmts.find(sql);
  if (it != stmts.end()) {
    // The cache outlives the handle: make sure the address still holds the
    // same text (it is a literal in every call, but a caller's buffer
    // could be reused for other text).
    const char* cached = sqlite3_sql(it->second);
    if (cached != nullptr && std::strcmp(cached, sql) == 0) {
      sqlite3_reset(it->second);
      sqlite3_clear_bindings(it->second);
      return it->second;
    }
    sqlite3_finalize(it->second);
    stmts.erase(it);
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(conn_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
    note_error("prepare");
    return nullptr;
  }
  stmts.emplace(sql, st);
  return st;
}

namespace {

// Process-wide record of store failures (see kest_store.h).
struct FailureRecord {
  std::mutex mu;
  StoreFailures totals;          // guarded by mu
  std::set<int> said_this_pass;  // error codes said on stderr this pass; guarded by mu
  bool to_stderr = false;        // guarded by mu
};

FailureRecord& failure_record() {
  static FailureRecord* r = new FailureRecord();  // never destroyed: workers may outlive main
  return *r;
}

}  // namespace

StoreFailures store_failures() {
  FailureRecord& r = failure_record();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.totals;
}

void store_failures_to_stderr(bool on) {
  FailureRecord& r = failure_record();
  std::lock_guard<std::mutex> lock(r.mu);
  r.to_stderr = on;
}

void store_failures_new_pass() {
  FailureRecord& r = failure_record();
  std::lock_guard<std::mutex> lock(r.mu);
  r.said_this_pass.clear();
}

void kest::store::record_store_failure(const std::string& path, int code, const std::string& what) {
  syslog(LOG_WARNING, "kest store %s: %s", path.c_str(), what.c_str());
  FailureRecord& r = failure_record();
  std::lock_guard<std::mutex> lock(r.mu);
  ++r.totals.count;
  r.totals.last = "store " + path + ": " + what;
  r.totals.last_ms = now_ms();
  // A full disk fails every write of every job: one line per kind of
  // failure and pass is enough to be seen (journald reads standard error
  // where there is no syslog), without flooding it.
  if (r.to_stderr && r.said_this_pass.insert(code & 0xff).second) {
    std::fprintf(stderr,
                 "kestresourcemon: %s (what was to be stored is dropped; the daemon goes on)\n",
                 r.totals.last.c_str());
  }
}

void Database::note_error(const char* what) {
  if (pg_ != nullptr) {
    pg_note_failure(nullptr, what);
    return;
  }
  int rc = sqlite3_errcode(conn_);
  last_busy_ = (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
  error_ = std::string(what) + ": " + sqlite3_errmsg(conn_);
  record_store_failure(shown_path(path_), rc, error_);
}

bool Database::step_done(sqlite3_stmt* st) {
  int rc = sqlite3_step(st);
  bool ok = rc == SQLITE_DONE || rc == SQLITE_ROW;
  if (!ok) note_error("statement");
  sqlite3_reset(st);
  return ok;
}

namespace {
// A command without rows on a PostgreSQL connection; the result, to be
// cleared by the caller, or null when it succeeded.
PGresult* pg_command(PGconn* c, const char* sql) {
  PGresult* r = PQexec(c, sql);
  if (PQresultStatus(r) == PGRES_COMMAND_OK) {
    PQclear(r);
    return nullptr;
  }
  return r;
}
}  // namespace

bool Database::pg_command_ok(const char* sql, const char* what) {
  PGresult* r = pg_command(pg_, sql);
  if (r == nullptr) return true;
  pg_note_failure(r, what);
  PQclear(r);
  return false;
}

bool Database::db_begin_tx() {
  if (in_tx_ || !retake()) return false;
  if (pg_ != nullptr) {
    // Row locks are waited for (lock_timeout) by the statements themselves.
    // A session the server dropped (a restart) is replaced once.
    if (PQstatus(pg_) != CONNECTION_OK) pg_reconnect(*pooled_);
    PGresult* r = PQexec(pg_, "BEGIN");
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQstatus(pg_) != CONNECTION_OK &&
        pg_reconnect(*pooled_)) {
      PQclear(r);
      r = PQexec(pg_, "BEGIN");
    }
    const bool began = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!began) pg_note_failure(r, "begin");
    PQclear(r);
    if (!began) return false;
    in_tx_ = true;
    tx_ts_ = now_ms();
    last_busy_ = false;
    return confirm_fence();
  }
  // The busy handler waits busy_ms_ for a competing writer; a writer that
  // holds the store longer is waited for once more before giving up, so a
  // pass's rows are not dropped for a short lock.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int rc = sqlite3_exec(conn_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
      in_tx_ = true;
      tx_ts_ = now_ms();
      last_busy_ = false;
      return confirm_fence();
    }
    note_error("begin");
    if (!last_busy_) break;
  }
  return false;
}

// Inside a transaction just begun: the calling thread's job fence, if any.
bool Database::confirm_fence() {
  const kest::store::FenceTarget* fence = kest::store::active_fence();
  if (fence == nullptr || !fence_check_on(FenceCheck::kBegin) ||
      kest::store::fence_holds(*this, *fence)) {
    return true;
  }
  db_rollback();
  error_ = "the device's lease is held by another poller";
  return false;
}

bool Database::db_commit() {
  if (pg_ != nullptr && in_tx_) {
    in_tx_ = false;
    if (!pg_command_ok("COMMIT", "commit")) {
      PQclear(pg_command(pg_, "ROLLBACK"));
      job_stored_dropped(*this);
      return false;
    }
    job_stored_committed(*this);
    maybe_prune();
    return true;
  }
  if (conn_ == nullptr || !in_tx_) return false;
  int rc = SQLITE_BUSY;
  for (int attempt = 0; attempt < 2 && (rc & 0xff) == SQLITE_BUSY; ++attempt) {
    rc = sqlite3_exec(conn_, "COMMIT", nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    note_error("commit");
    sqlite3_exec(conn_, "ROLLBACK", nullptr, nullptr, nullptr);
    in_tx_ = false;
    job_stored_dropped(*this);
    return false;
  }
  in_tx_ = false;
  job_stored_committed(*this);
  maybe_prune();
  return true;
}

std::int64_t Database::stamp() const { return in_tx_ ? tx_ts_ : now_ms(); }

bool Database::db_rollback() {
  job_stored_dropped(*this);
  if (pg_ != nullptr && in_tx_) {
    in_tx_ = false;
    return pg_command_ok("ROLLBACK", "rollback");
  }
  if (conn_ == nullptr || !in_tx_) return false;
  in_tx_ = false;
  return sqlite3_exec(conn_, "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK;
}

void Database::maybe_prune() {
  const std::int64_t now = now_ms();
  if (now - pooled_->last_prune < 5 * 60 * 1000) return;
  pooled_->last_prune = now;
  const long h =
      kest::settings::whole(*this, "store", "retention_hours").value_or(kDefaultRetentionHours);
  const std::int64_t cutoff = now - static_cast<std::int64_t>(h) * 3600 * 1000;
  for (const char* table : kAddOnlyTables) {
    std::string sql = std::string("DELETE FROM ") + table + " WHERE ts < ?1";
    if (pg_ != nullptr) {
      int params = 0;
      const std::string text = pg_dialect(sql.c_str(), params);
      const std::string value = std::to_string(cutoff);
      const char* values[] = {value.c_str()};
      PQclear(PQexecParams(pg_, text.c_str(), 1, nullptr, values, nullptr, nullptr, 0));
      continue;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) continue;
    sqlite3_bind_int64(st, 1, cutoff);
    sqlite3_step(st);
    sqlite3_finalize(st);
  }
}
