#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "contracts/kest_journal.h"
#include "contracts/kest_utils.h"
#include "kest_settings.h"
#include "store_internal.h"

namespace kest::store {

namespace {
// This host's clock minus the store's, as last measured (ms).
std::atomic<std::int64_t> g_clock_offset_ms{0};

std::int64_t local_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
}  // namespace

std::int64_t now_ms() { return local_ms() - g_clock_offset_ms.load(); }

Stmt::~Stmt() {
  if (cursor_ != nullptr) cursor_->reset();
}

Stmt& Stmt::text(int pos, const std::string& v) {
  if (cursor_ != nullptr) cursor_->bind_text(pos, v);
  return *this;
}

Stmt& Stmt::integer(int pos, std::int64_t v) {
  if (cursor_ != nullptr) cursor_->bind_int(pos, v);
  return *this;
}

Stmt& Stmt::blob(int pos, const std::string& bytes) {
  if (cursor_ != nullptr) cursor_->bind_blob(pos, bytes);
  return *this;
}

bool Stmt::row() {
  if (done_ || cursor_ == nullptr) return false;
  switch (cursor_->step()) {
    case Cursor::Step::kRow:
      return true;
    case Cursor::Step::kDone:
      done_ = true;
      return false;
    case Cursor::Step::kError:
      db_->note_error("statement");
      return false;
  }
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
  if (cursor_ == nullptr) return false;
  const bool ok = cursor_->step() != Cursor::Step::kError;
  if (!ok) db_->note_error("statement");
  done_ = ok;
  cursor_->reset();
  return ok;
}

std::string Stmt::text_at(int col) const { return cursor_->text_at(col); }
std::int64_t Stmt::int_at(int col) const { return cursor_->int_at(col); }
std::string Stmt::blob_at(int col) const { return cursor_->blob_at(col); }
bool Stmt::null_at(int col) const { return cursor_->null_at(col); }
int Stmt::columns() const { return cursor_ != nullptr ? cursor_->columns() : 0; }
std::string Stmt::name_at(int col) const { return cursor_->name_at(col); }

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

std::int64_t kest_store_now_ms() { return now_ms(); }

std::int64_t kest_store_clock_offset_ms() { return g_clock_offset_ms.load(); }

bool kest_store_sync_clock(Database& db) {
  kest::store::Connection* c = db.connection();
  if (c == nullptr) return false;
  const char* query = c->clock_query();
  if (query == nullptr) {
    g_clock_offset_ms.store(0);
    return true;
  }
  Stmt st = db.statement(query);
  const std::int64_t before = local_ms();
  if (!st || !st.row()) return false;
  const std::int64_t after = local_ms();
  // The server read its clock about halfway through the round trip.
  g_clock_offset_ms.store((before + after) / 2 - st.int_at(0));
  return true;
}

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

void Database::open() {
  bool busy = false;
  pooled_ = pool_take(path_, busy_ms_, error_, busy);
  if (pooled_ == nullptr) {
    last_busy_ = busy;
    if (error_ == kPoolBusyError) record_store_failure(shown_path(path_), SQLITE_BUSY, error_);
    return;
  }
  conn_ = pooled_->conn.get();
  // This handle's busy timeout, for as long as it holds the connection
  // (it also replaces one an earlier holder set).
  conn_->set_busy_timeout(busy_ms_);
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
  Cursor* cursor = conn_->prepare(sql);
  if (cursor == nullptr) note_error("prepare");
  return Stmt(*this, cursor, write);
}

kest::store::Connection* Database::connection() { return retake() ? conn_ : nullptr; }

bool Database::last_was_duplicate() const {
  return conn_ != nullptr && conn_->last_was_duplicate();
}

long long Database::changes() const {
  if (kept_changes_ >= 0) return kept_changes_;
  return conn_ != nullptr ? conn_->changes() : 0;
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
    kest::journal::write_stderr("kestresourcemon: " + r.totals.last +
                                    " (what was to be stored is dropped; the daemon goes on)\n",
                                kest::journal::Priority::kWarning);
  }
}

void Database::note_error(const char* what) {
  if (conn_ == nullptr) return;
  last_busy_ = conn_->last_busy();
  error_ = std::string(what) + ": " + conn_->last_error();
  record_store_failure(shown_path(path_), conn_->last_code(), error_);
}

bool Database::db_begin_tx() {
  if (in_tx_ || !retake()) return false;
  if (!conn_->begin()) {
    note_error("begin");
    return false;
  }
  in_tx_ = true;
  tx_ts_ = now_ms();
  last_busy_ = false;
  return confirm_fence();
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
  if (conn_ == nullptr || !in_tx_) return false;
  in_tx_ = false;
  if (!conn_->commit()) {
    note_error("commit");
    job_stored_dropped(*this);
    return false;
  }
  job_stored_committed(*this);
  maybe_prune();
  return true;
}

std::int64_t Database::stamp() const { return in_tx_ ? tx_ts_ : now_ms(); }

bool Database::db_rollback() {
  job_stored_dropped(*this);
  if (conn_ == nullptr || !in_tx_) return false;
  in_tx_ = false;
  if (conn_->rollback()) return true;
  note_error("rollback");
  return false;
}

void Database::maybe_prune() {
  const std::int64_t now = now_ms();
  if (now - pooled_->last_prune < 5 * 60 * 1000) return;
  pooled_->last_prune = now;
  const long h =
      kest::settings::whole(*this, "store", "retention_hours").value_or(kDefaultRetentionHours);
  const std::int64_t cutoff = now - static_cast<std::int64_t>(h) * 3600 * 1000;
  for (const char* sql : kPruneStatements) {
    Cursor* st = conn_->prepare(sql);
    if (st == nullptr) continue;
    st->bind_int(1, cutoff);
    st->step();
    st->reset();
  }
}
