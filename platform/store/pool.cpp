// The store's connection pool: per store path, a bounded set of open
// connections that Database handles take and give back (see kest_store.h).
#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "contracts/kest_utils.h"
#include "kest_settings.h"
#include "store_internal.h"

namespace kest::store {

namespace {
// Connections shared by the workers unless store/connections says otherwise.
constexpr int kDefaultSharedConnections = 16;
// The daemon's handles besides the workers' that live as long as it runs:
// the daemon object's, the scheduler's and the heartbeat's.
constexpr int kLongLivedHandles = 3;
}  // namespace

int default_connection_bound(long workers) {
  return static_cast<int>(std::min<long>(workers, kDefaultSharedConnections)) + kLongLivedHandles;
}

namespace {

constexpr int kMaxConnections = 64;

// The connections of one store path. Every field is guarded by Pool::mu.
struct PathPool {
  std::vector<PooledConnection*> idle;  // open, held by no handle
  int open = 0;                         // idle + held + being opened
  int bound = 0;                        // 0: not known yet
  int primary = 0;                      // held (or being opened) by threads that held none
  bool sizing = false;                  // a taker is reading the settings for `bound`
  int peak_open = 0;
  long long opened = 0;
};

struct Pool {
  std::mutex mu;
  std::condition_variable freed;          // a connection came back, or the bound changed
  std::map<std::string, PathPool> paths;  // guarded by mu
  int size_override = 0;                  // guarded by mu; 0: from the settings
  bool exiting = false;                   // guarded by mu; set at exit: close, do not keep
};

void close_idle_at_exit();

Pool& pool() {
  // Never destroyed: threads may give connections back after main returns.
  static Pool* p = [] {
    auto* made = new Pool();
    // Closing the idle connections at exit checkpoints the WAL and removes
    // it, as closing every handle's own connection did.
    std::atexit(close_idle_at_exit);
    return made;
  }();
  return *p;
}

// Store connections this thread holds (of any path: a thread holding one
// of another store is let past the bound too, which is harmless). Touched
// only by its own thread; a plain int, as handles may be destroyed after
// the thread's objects (kestctl's handle is a static).
thread_local int t_held = 0;

int clamp_size(int n) { return std::clamp(n, 1, kMaxConnections); }

// A setting read straight off the connection (no handle exists yet).
bool read_setting(const PooledConnection& c, const char* section, const char* key,
                  std::string& value) {
  Cursor* st = c.conn->prepare("SELECT value FROM kestcfg WHERE section = ?1 AND key = ?2");
  if (st == nullptr) return false;
  st->bind_text(1, section);
  st->bind_text(2, key);
  const bool found = st->step() == Cursor::Step::kRow;
  if (found) value = st->text_at(0);
  st->reset();
  return found;
}

// The bound from the store's settings (see kest_store.h).
int bound_from_settings(const PooledConnection& db) {
  // The daemon's long-lived handles (its own, the scheduler's, the
  // heartbeat's) hold their connection for their thread's life; workers
  // hold one only between remote steps. So there is one for each
  // long-lived handle and at least one to share among the workers.
  std::string v;
  const kest::settings::Setting& workers_setting =
      *kest::settings::find("kestresourcemon", "workers");
  long workers = kest::settings::default_whole(workers_setting);
  if (read_setting(db, "kestresourcemon", "workers", v)) {
    workers =
        kest::settings::parse_whole(v, workers_setting.min, workers_setting.max).value_or(workers);
  }
  v.clear();
  // A stored bound outside the range kestctl allows is taken to its
  // nearest end.
  if (read_setting(db, "store", "connections", v)) {
    if (auto n = kest::settings::parse_whole(v, 1, INT_MAX)) {
      return std::max(clamp_size(static_cast<int>(*n)), kLongLivedHandles + 1);
    }
  }
  return default_connection_bound(workers);
}

void close_connection(PooledConnection* c) { delete c; }

void close_all(std::vector<PooledConnection*>& list) {
  for (PooledConnection* c : list) close_connection(c);
  list.clear();
}

void close_idle_at_exit() {
  Pool& p = pool();
  std::vector<PooledConnection*> doomed;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    p.exiting = true;
    for (auto& [path, pp] : p.paths) {
      pp.open -= static_cast<int>(pp.idle.size());
      doomed.insert(doomed.end(), pp.idle.begin(), pp.idle.end());
      pp.idle.clear();
    }
  }
  close_all(doomed);
}

}  // namespace

PooledConnection* pool_take(const std::string& path, int busy_ms, std::string& error, bool& busy) {
  busy = false;
  Pool& p = pool();
  const bool nested = t_held > 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_ms);
  std::vector<PooledConnection*> doomed;  // closed outside the lock
  PooledConnection* got = nullptr;
  bool must_open = false;
  bool sizer = false;
  {
    std::unique_lock<std::mutex> lock(p.mu);
    // Connections of stores no longer used (tests change KEST_STORE) are
    // not kept.
    for (auto it = p.paths.begin(); it != p.paths.end();) {
      if (it->first != path) {
        PathPool& other = it->second;
        other.open -= static_cast<int>(other.idle.size());
        doomed.insert(doomed.end(), other.idle.begin(), other.idle.end());
        other.idle.clear();
        if (other.open == 0) {
          it = p.paths.erase(it);
          continue;
        }
      }
      ++it;
    }
    PathPool& pp = p.paths[path];
    if (p.size_override > 0) pp.bound = p.size_override;
    while (true) {
      if (nested) break;
      if (pp.bound == 0 && !pp.sizing) {
        sizer = true;
        pp.sizing = true;
        break;
      }
      if (pp.bound > 0 && pp.primary < pp.bound) break;
      if (p.freed.wait_until(lock, deadline) == std::cv_status::timeout) {
        if (pp.bound > 0 && pp.primary < pp.bound) break;
        if (pp.bound == 0 && !pp.sizing) {
          sizer = true;
          pp.sizing = true;
          break;
        }
        error = kPoolBusyError;
        busy = true;
        return nullptr;
      }
    }
    if (!nested) ++pp.primary;
    if (!pp.idle.empty()) {
      got = pp.idle.back();
      pp.idle.pop_back();
    } else {
      must_open = true;
      ++pp.open;
      pp.peak_open = std::max(pp.peak_open, pp.open);
    }
  }
  close_all(doomed);

  // A pooled connection to a file that has since been replaced or removed
  // is closed; a new one is opened in its place.
  if (got != nullptr && !got->conn->same_store()) {
    close_connection(got);
    got = nullptr;
    must_open = true;
  }
  if (must_open) {
    if (auto conn = open_store_connection(path, busy_ms, error, busy)) {
      got = new PooledConnection{std::move(conn), path};
    }
  }
  int bound = 0;
  if (sizer && got != nullptr) bound = bound_from_settings(*got);
  {
    std::lock_guard<std::mutex> lock(p.mu);
    PathPool& pp = p.paths[path];
    if (must_open && got != nullptr) ++pp.opened;
    if (sizer) {
      pp.sizing = false;
      if (pp.bound == 0) pp.bound = p.size_override > 0 ? p.size_override : bound;
    }
    if (got == nullptr) {
      --pp.open;
      if (!nested) --pp.primary;
    }
  }
  if (sizer || got == nullptr) p.freed.notify_all();
  if (got == nullptr) return nullptr;
  got->nested = nested;
  ++t_held;
  return got;
}

void pool_give_back(PooledConnection* c) {
  if (c == nullptr) return;
  Pool& p = pool();
  if (t_held > 0) --t_held;  // a handle destroyed on another thread than it was made on
  const bool fit = c->conn->clean();
  PooledConnection* doomed = nullptr;
  bool one_path = false;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    one_path = p.paths.size() == 1;
    auto it = p.paths.find(c->path);
    if (it == p.paths.end()) {
      doomed = c;  // its store's pool is gone (not expected: held ones count)
    } else {
      PathPool& pp = it->second;
      if (!c->nested) --pp.primary;
      // Up to the bound again for the connections of nested handles.
      const int keep = 2 * std::max(pp.bound, 1);
      if (fit && !p.exiting && pp.open <= keep) {
        pp.idle.push_back(c);
      } else {
        --pp.open;
        doomed = c;
      }
    }
  }
  // One slot came free: one waiter is enough (a hundred workers would all
  // wake for it). Waiters of several stores share the condition, so then
  // all are woken.
  if (one_path) {
    p.freed.notify_one();
  } else {
    p.freed.notify_all();
  }
  close_connection(doomed);
}

}  // namespace kest::store

void kest_store_pool_set_size(int connections) {
  using namespace kest::store;
  Pool& p = pool();
  {
    std::lock_guard<std::mutex> lock(p.mu);
    p.size_override = connections > 0 ? clamp_size(connections) : 0;
    for (auto& [path, pp] : p.paths) pp.bound = p.size_override;
  }
  p.freed.notify_all();
}

StorePoolStats kest_store_pool_stats(const std::string& path) {
  using namespace kest::store;
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mu);
  StorePoolStats s;
  auto it = p.paths.find(path);
  if (it == p.paths.end()) return s;
  const PathPool& pp = it->second;
  s.bound = pp.bound;
  s.open = pp.open;
  s.idle = static_cast<int>(pp.idle.size());
  s.held = pp.open - s.idle;
  s.peak_open = pp.peak_open;
  s.opened = pp.opened;
  return s;
}

void kest_store_pool_close_idle() {
  using namespace kest::store;
  Pool& p = pool();
  std::vector<PooledConnection*> doomed;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    for (auto& [path, pp] : p.paths) {
      pp.open -= static_cast<int>(pp.idle.size());
      doomed.insert(doomed.end(), pp.idle.begin(), pp.idle.end());
      pp.idle.clear();
    }
  }
  close_all(doomed);
}
