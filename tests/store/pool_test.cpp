// The store's connection pool: handles take pooled connections and give
// them back clean, within the bound, per store path, without a thread
// waiting on itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "contracts/kest_store.h"
#include "harness/temp_store.h"
#include "kest_admin.h"
#include "kest_connection.h"

using kest::test::TempStore;

namespace {

// Sets the pool's bound for one test; back to the settings after it.
class PoolSize {
 public:
  explicit PoolSize(int n) { kest_store_pool_set_size(n); }
  ~PoolSize() { kest_store_pool_set_size(0); }
  PoolSize(const PoolSize&) = delete;
  PoolSize& operator=(const PoolSize&) = delete;
};

constexpr const char* kSettingSql = "SELECT value FROM kestcfg WHERE section = ?1 AND key = ?2";

// Registers a device at `ip` on a handle of its own; its identifier, or ""
// with a test failure.
std::string add_device(const std::string& ip) {
  Database db;
  std::string guid, err;
  EXPECT_TRUE(kest::admin::add_device(db, ip, "GNU/Linux", "u", "", "pw", true, guid, err)) << err;
  return guid;
}

}  // namespace

TEST(StorePool, HandlesOneAfterAnotherShareOneConnection) {
  TempStore store;
  PoolSize size(4);
  kest::store::Connection* first = nullptr;
  {
    Database db;
    ASSERT_TRUE(db.ok()) << db.error();
    first = db.connection();
    insertdb_kestcfg(db, "kestresourcemon", "pollintv", "30");
  }
  for (int i = 0; i < 20; ++i) {
    Database db;
    ASSERT_TRUE(db.ok()) << db.error();
    EXPECT_EQ(db.connection(), first);
    std::string v;
    EXPECT_TRUE(getdb_kestcfg(db, "kestresourcemon", "pollintv", v));
    EXPECT_EQ(v, "30");
  }
  // The calls that make handles of their own reuse it as well.
  db_hostdata host("127.0.0.9");
  EXPECT_FALSE(host.db_get_host_info());
  db_deviceusers users("127.0.0.9");
  std::string dir, aux;
  kest_get_ssh_dir_path(dir, aux);
  const StorePoolStats s = kest_store_pool_stats(store.path());
  EXPECT_EQ(s.opened, 1);
  EXPECT_EQ(s.open, 1);
  EXPECT_EQ(s.idle, 1);
  EXPECT_EQ(s.held, 0);
}

TEST(StorePool, PreparedStatementsSurviveTheHandle) {
  using kest::store::Cursor;
  TempStore store;
  PoolSize size(2);
  Cursor* first = nullptr;
  {
    Database db;
    ASSERT_TRUE(db.ok()) << db.error();
    first = db.connection()->prepare(kSettingSql);
    ASSERT_NE(first, nullptr);
    // Left with a binding and mid-step: the next holder must not see either.
    first->bind_text(1, "kestresourcemon");
    first->bind_text(2, "runstate");
    ASSERT_EQ(first->step(), Cursor::Step::kRow);
  }
  Database db;
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_FALSE(first->busy());
  EXPECT_TRUE(db.connection()->idle());
  // Unbound parameters are NULL: no row.
  EXPECT_EQ(first->step(), Cursor::Step::kDone);
  first->reset();
  EXPECT_EQ(db.connection()->prepare(kSettingSql), first);
  std::string state;
  EXPECT_TRUE(getdb_daemon_status(db, "kestresourcemon", state));
  EXPECT_EQ(state, "run");
}

TEST(StorePool, ConnectionGivenBackIsClean) {
  // Each case leaves the connection in some state.
  struct Case {
    const char* name;
    void (*leave)(Database&);
  } cases[] = {
      {"transaction begun by the handle",
       [](Database& db) {
         EXPECT_TRUE(db.db_begin_tx());
         insertdb_kestcfg(db, "pool", "left", "1");
       }},
      {"transaction begun on the connection behind the handle's back",
       [](Database& db) {
         EXPECT_TRUE(db.connection()->exec("BEGIN"));
         insertdb_kestcfg(db, "pool", "left", "1");
       }},
      {"statement left mid-row",
       [](Database& db) {
         kest::store::Cursor* st = db.connection()->prepare("SELECT 1 UNION ALL SELECT 2");
         ASSERT_NE(st, nullptr);
         EXPECT_EQ(st->step(), kest::store::Cursor::Step::kRow);
       }},
      {"writes to daemon_state forbidden (kestctl's handles)",
       [](Database& db) {
         kest::admin::forbid_daemon_state_writes(db);
         EXPECT_FALSE(record_heartbeat(db));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempStore store;
    PoolSize size(1);
    kest::store::Connection* conn = nullptr;
    {
      Database db;
      ASSERT_TRUE(db.ok()) << db.error();
      conn = db.connection();
      c.leave(db);
    }
    {
      Database db;
      ASSERT_TRUE(db.ok()) << db.error();
      ASSERT_EQ(db.connection(), conn);
      EXPECT_TRUE(conn->idle());
      std::string v;
      EXPECT_FALSE(getdb_kestcfg(db, "pool", "left", v)) << "rolled back";
      EXPECT_TRUE(record_heartbeat(db)) << "daemon_state writable again";
    }
    // No lock left behind: a handle of another thread (a connection of its
    // own) writes at once.
    std::thread([] {
      Database other(100);
      EXPECT_TRUE(other.db_begin_tx()) << other.error();
      EXPECT_TRUE(insertdb_kestcfg(other, "pool", "other", "1"));
      EXPECT_TRUE(other.db_commit()) << other.error();
    }).join();
  }
}

TEST(StorePool, NestedHandleWithAPoolOfOneDoesNotWait) {
  TempStore store;
  PoolSize size(1);
  Database outer;
  ASSERT_TRUE(outer.ok()) << outer.error();
  std::string guid, err;
  ASSERT_TRUE(
      kest::admin::add_device(outer, "127.0.0.7", "GNU/Linux", "u", "", "pw", true, guid, err))
      << err;
  // Calls that construct their own handle while the caller holds one.
  db_hostdata host("127.0.0.7");
  EXPECT_TRUE(host.db_get_host_info());
  EXPECT_EQ(host.device_guid, guid);
  db_deviceusers users("127.0.0.7");
  ASSERT_EQ(users.passwords.size(), 1u);
  EXPECT_EQ(users.passwords[0], "pw");
  {
    Database inner(0);  // no waiting at all: must be had at once
    ASSERT_TRUE(inner.ok()) << inner.error();
    EXPECT_TRUE(inner.holds_connection());
    EXPECT_EQ(kest_store_pool_stats(store.path()).held, 2) << "a connection of its own";
    Database deeper(0);
    ASSERT_TRUE(deeper.ok()) << deeper.error();
  }
  const StorePoolStats s = kest_store_pool_stats(store.path());
  EXPECT_EQ(s.held, 1);
  EXPECT_LE(s.open, 2) << "at most twice the bound stay open";
}

TEST(StorePool, FullPoolWaitsForAConnectionThenSaysBusy) {
  TempStore store;
  PoolSize size(1);
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false;  // guarded by mu
  bool release = false;  // guarded by mu
  std::thread holder([&] {
    Database db;
    std::unique_lock<std::mutex> lock(mu);
    holding = db.ok();
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return holding; });
  }
  const long long failures_before = store_failures().count;
  {
    Database db(50);
    EXPECT_FALSE(db.ok());
    EXPECT_EQ(db.error(), "store busy: no free connection");
    EXPECT_TRUE(db.last_busy());
    std::string v;
    EXPECT_FALSE(getdb_kestcfg(db, "kestresourcemon", "runstate", v));
    EXPECT_FALSE(db.db_begin_tx());
  }
  EXPECT_EQ(store_failures().count, failures_before + 1);
  // A handle with a long enough wait gets the connection once it is free.
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    Database db;  // waits up to 30 s
    got = db.ok();
  });
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  holder.join();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(kest_store_pool_stats(store.path()).opened, 1);
}

// Many threads, each making many short-lived handles (and a nested one now
// and then): never more connections held or open than the bound, no
// handle refused, no row lost.
TEST(StorePool, BoundHoldsUnderManyThreads) {
  TempStore store;
  constexpr int kBound = 3;
  constexpr int kThreads = 8;
  constexpr int kHandles = 40;
  PoolSize size(kBound);
  const std::string guid = add_device("127.0.0.8");
  ASSERT_FALSE(guid.empty());
  std::atomic<int> holding{0};
  std::atomic<int> most{0};
  std::atomic<int> refused{0};
  std::atomic<int> lost{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kHandles; ++i) {
        Database db;
        if (!db.ok()) {
          ++refused;
          continue;
        }
        const int now = ++holding;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        if (!insertdb_cpustat(db, guid, std::to_string(t), std::to_string(i), "0")) ++lost;
        if (i % 8 == 0) {
          db_hostdata host("127.0.0.8");  // nested: beyond the bound, never waits
          if (!host.db_get_host_info()) ++lost;
        }
        --holding;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(lost.load(), 0);
  EXPECT_LE(most.load(), kBound);
  const StorePoolStats s = kest_store_pool_stats(store.path());
  EXPECT_EQ(s.bound, kBound);
  EXPECT_EQ(s.held, 0);
  EXPECT_LE(s.open, 2 * kBound);
  EXPECT_LE(s.peak_open, kBound + kThreads) << "bound plus one nested per thread";
  EXPECT_LT(s.opened, kThreads * kHandles / 4) << "connections were reused";
  Database db;
  EXPECT_EQ(kest::admin::latest_rows(db, guid, "cpustat").size(),
            static_cast<std::size_t>(kThreads * kHandles));
}

// Workers keep one handle each for their whole life but hold a connection
// only between remote steps: eight of them share a bound of two, every row
// is stored, and an open transaction is never given back under them.
TEST(StorePool, WorkerHandlesHoldAConnectionOnlyBetweenRemoteSteps) {
  TempStore store;
  constexpr int kBound = 2;
  constexpr int kThreads = 8;
  constexpr int kSteps = 10;
  PoolSize size(kBound);
  const std::string guid = add_device("127.0.0.8");
  ASSERT_FALSE(guid.empty());
  std::atomic<int> lost{0};
  std::atomic<int> held_while_waiting{0};
  std::atomic<int> tx_broken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      kest_store_hold_between_calls(false);
      Database db;
      if (db.holds_connection()) ++held_while_waiting;  // lazy: nothing taken yet
      for (int i = 0; i < kSteps; ++i) {
        if (!insertdb_cpustat(db, guid, std::to_string(t), std::to_string(i), "0")) ++lost;
        if (i == 0) {
          // In a transaction the connection stays, whatever is released.
          if (!db.db_begin_tx()) ++lost;
          kest_store_release_idle();
          if (!db.holds_connection()) ++tx_broken;
          if (!db.db_commit()) ++lost;
        }
        if (i == 1) {
          // A second handle of the worker (a monitor's) takes the first
          // one's connection, not another beyond the bound.
          Database monitor;
          std::string v;
          getdb_kestcfg(monitor, "kestresourcemon", "pollintv", v);
          if (db.holds_connection()) ++held_while_waiting;
        }
        kest_store_release_idle();  // a remote step follows
        if (db.holds_connection()) ++held_while_waiting;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(held_while_waiting.load(), 0);
  EXPECT_EQ(tx_broken.load(), 0);
  const StorePoolStats s = kest_store_pool_stats(store.path());
  EXPECT_EQ(s.held, 0);
  EXPECT_LE(s.peak_open, kBound);
  Database db;
  EXPECT_EQ(kest::admin::latest_rows(db, guid, "cpustat").size(),
            static_cast<std::size_t>(kThreads * kSteps));
}

TEST(StorePool, AnotherStorePathGetsItsOwnConnections) {
  PoolSize size(2);
  TempStore first;
  {
    Database db;
    ASSERT_TRUE(db.ok()) << db.error();
    insertdb_kestcfg(db, "pool", "store", "first");
  }
  EXPECT_EQ(kest_store_pool_stats(first.path()).idle, 1);
  {
    TempStore second;  // KEST_STORE names the second store while it lives
    Database db;
    ASSERT_TRUE(db.ok()) << db.error();
    EXPECT_EQ(db.path(), second.path());
    std::string v;
    EXPECT_FALSE(getdb_kestcfg(db, "pool", "store", v)) << "a connection of the first store";
    insertdb_kestcfg(db, "pool", "store", "second");
    // The first store's idle connection is closed once another is used.
    EXPECT_EQ(kest_store_pool_stats(first.path()).open, 0);
  }
  Database db;
  std::string v;
  ASSERT_TRUE(getdb_kestcfg(db, "pool", "store", v));
  EXPECT_EQ(v, "first");
}

TEST(StorePool, StoreFileReplacedAtTheSamePathGetsANewConnection) {
  if (kest::test::store_is_postgresql()) GTEST_SKIP() << "a server's store is no file to replace";
  TempStore store;
  PoolSize size(2);
  {
    Database db;
    insertdb_kestcfg(db, "pool", "old", "1");
  }
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((store.path() + suffix).c_str());
  Database db;
  ASSERT_TRUE(db.ok()) << db.error();
  std::string v;
  EXPECT_FALSE(getdb_kestcfg(db, "pool", "old", v));
  insertdb_kestcfg(db, "pool", "new", "1");
  EXPECT_TRUE(getdb_kestcfg(db, "pool", "new", v));
  EXPECT_EQ(kest_store_pool_stats(store.path()).opened, 2);
}

TEST(StorePool, BoundComesFromTheSettings) {
  struct Case {
    const char* name;
    const char* connections;  // store/connections, null: unset
    const char* workers;      // kestresourcemon/workers, null: unset
    int bound;
  } cases[] = {
      {"defaults: 10 workers and the daemon's own three", nullptr, nullptr, 13},
      {"few workers", nullptr, "2", 5},
      // Workers hold a connection only between remote steps: at most 16
      // are shared among them however many there are.
      {"many workers share sixteen", nullptr, "100", 19},
      {"set below the workers", "5", "40", 5},
      {"set below the daemon's own three plus one", "1", nullptr, 4},
      {"set above", "20", nullptr, 20},
      {"set too high", "100", nullptr, 64},
      {"not a number: the default", "many", nullptr, 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempStore store;
    {
      PoolSize size(1);
      Database db;
      ASSERT_TRUE(db.ok()) << db.error();
      if (c.connections != nullptr) insertdb_kestcfg(db, "store", "connections", c.connections);
      if (c.workers != nullptr) insertdb_kestcfg(db, "kestresourcemon", "workers", c.workers);
    }
    Database db;  // the bound is read afresh from the settings
    ASSERT_TRUE(db.ok()) << db.error();
    EXPECT_EQ(kest_store_pool_stats(store.path()).bound, c.bound);
  }
}
