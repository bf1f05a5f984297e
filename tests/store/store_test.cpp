// The store against a real SQLite file in a temporary directory.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "contracts/kest_store.h"
#include "contracts/kest_utils.h"
#include "harness/temp_store.h"
#include "kest_admin.h"

using kest::test::TempStore;

namespace {

std::string add(Database& db, const std::string& ip, const std::string& os = "GNU/Linux",
                const std::string& user = "u", const std::string& password = "pw") {
  std::string guid, err;
  EXPECT_TRUE(kest::admin::add_device(db, ip, os, user, "", password, true, guid, err)) << err;
  return guid;
}

int count(const std::string& path, const std::string& sql) {
  sqlite3* c = nullptr;
  sqlite3_open(path.c_str(), &c);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(c, sql.c_str(), -1, &st, nullptr);
  int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
  sqlite3_finalize(st);
  sqlite3_close(c);
  return n;
}

}  // namespace

TEST(TextHelpers, ConvertAsTheCollectorsExpect) {
  struct Case {
    const char* text;
    int as_int;
    double as_double;
  } cases[] = {
      {"42", 42, 42},       {"  7\n", 7, 7}, {"-3", -3, -3},
      {"12.75", 12, 12.75}, {"", 0, 0},      {"abc", 0, 0},
      {"nan", 0, 0},        {"inf", 0, 0},   {"99999999999", 2147483647, 99999999999.0},
      {"1e3", 1, 1000},     {"0x10", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toInt(c.text), c.as_int) << c.text;
    EXPECT_DOUBLE_EQ(toDouble(c.text), c.as_double) << c.text;
  }
  EXPECT_EQ(toStr(roundDouble(25.0, 3)), "25");
  EXPECT_EQ(toStr(roundDouble(12.5, 2)), "12.5");
  EXPECT_EQ(toStr(roundDouble(2.0 / 3.0, 3)), "0.667");
  EXPECT_EQ(toStr(roundDouble(-0.0001, 3)), "0");
  EXPECT_EQ(toStr(std::uint64_t{5000000000ULL}), "5000000000");
}

TEST(Store, SettingsRoundTripAndReplace) {
  TempStore store;
  Database db;
  ASSERT_TRUE(db.ok()) << db.error();
  std::string v;
  EXPECT_FALSE(getdb_kestcfg(db, "kestresourcemon", "pollintv", v));
  insertdb_kestcfg(db, "kestresourcemon", "pollintv", "60");
  insertdb_kestcfg(db, "kestresourcemon", "pollintv", "30");
  ASSERT_TRUE(getdb_kestcfg(db, "kestresourcemon", "pollintv", v));
  EXPECT_EQ(v, "30");
  // Hostile text is stored as data, never run as SQL.
  const std::string evil = "x'); DROP TABLE devices; --";
  insertdb_kestcfg(db, evil, evil, evil);
  ASSERT_TRUE(getdb_kestcfg(db, evil, evil, v));
  EXPECT_EQ(v, evil);
  EXPECT_EQ(kest::admin::count_devices(db), 0);
}

TEST(Store, NewStoreSchedulesAndIsPrivate) {
  TempStore store;
  Database db;
  std::string state = "untouched";
  ASSERT_TRUE(getdb_daemon_status(db, "kestresourcemon", state));
  EXPECT_EQ(state, "run");
  struct stat sb {};
  ASSERT_EQ(stat(store.path().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(count(store.path(), "PRAGMA user_version"), 2);
}

// A store of the first version gains the daemon-state table on open and
// keeps everything it held.
TEST(Store, FirstVersionStoreIsMigrated) {
  TempStore store;
  std::string guid;
  {
    Database db;
    guid = add(db, "127.0.0.6");
    ASSERT_EQ(sqlite3_exec(db.raw(), "DROP TABLE daemon_state; PRAGMA user_version = 1", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
  }
  EXPECT_EQ(count(store.path(), "PRAGMA user_version"), 1);
  Database db;
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_EQ(count(store.path(), "PRAGMA user_version"), 2);
  EXPECT_TRUE(kest::admin::device_exists(db, guid));
  EXPECT_TRUE(record_poll_status(db, guid, true, "time-out"));
  EXPECT_EQ(kest::admin::poll_state(db, guid).last_failure, "time-out");
  EXPECT_FALSE(kest::admin::poll_state(db, guid).last_success.empty());
  // A removed device's state goes at the next prune.
  EXPECT_TRUE(kest::admin::remove_device(db, guid));
  EXPECT_TRUE(prune_daemon_state(db));
  EXPECT_EQ(count(store.path(), "SELECT count(*) FROM daemon_state"), 0);
}

TEST(Store, DeviceLookupAndEncryptedCredentials) {
  TempStore store;
  Database db;
  const std::string guid = add(db, "127.0.0.5", "Windows", "admin", "s3cret-Passw0rd");
  std::vector<std::string> ids;
  getdb_guid(db, ids);
  ASSERT_EQ(ids, std::vector<std::string>{guid});
  std::string ip;
  ASSERT_TRUE(getdb_guidtoip(db, guid, ip));
  EXPECT_EQ(ip, "127.0.0.5");
  EXPECT_FALSE(getdb_guidtoip(db, "no-such-device", ip));

  db_hostdata host("127.0.0.5");
  ASSERT_TRUE(host.db_get_host_info());
  EXPECT_EQ(host.device_guid, guid);
  EXPECT_EQ(host.os_name, "Windows");
  db_deviceusers users("127.0.0.5");
  ASSERT_EQ(users.usernames.size(), 1u);
  EXPECT_EQ(users.usernames[0], "admin");
  EXPECT_EQ(users.passwords[0], "s3cret-Passw0rd");

  // Neither the store file nor its write-ahead log holds the password.
  std::string raw =
      kest::test::read_file(store.path()) + kest::test::read_file(store.path() + "-wal");
  EXPECT_EQ(raw.find("s3cret-Passw0rd"), std::string::npos);
  struct stat sb {};
  ASSERT_EQ(stat((store.path() + ".key").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // A lost key makes the credentials unusable: the lists stay parallel.
  unlink((store.path() + ".key").c_str());
  db_deviceusers lost("127.0.0.5");
  EXPECT_TRUE(lost.usernames.empty());
  EXPECT_TRUE(lost.passwords.empty());
}

TEST(Store, DuplicateAddressIsRefusedAndChangesNothing) {
  TempStore store;
  Database db;
  add(db, "127.0.0.9");
  std::string guid, err;
  EXPECT_FALSE(
      kest::admin::add_device(db, "127.0.0.9", "GNU/Linux", "u", "", "p", true, guid, err));
  EXPECT_NE(err.find("already registered"), std::string::npos) << err;
  EXPECT_EQ(kest::admin::count_devices(db), 1);
}

TEST(Store, ProcessMonitorRecords) {
  TempStore store;
  Database db;
  const std::string g = add(db, "127.0.0.2");
  kest::admin::watch_process(db, g, "nginx");
  kest::admin::watch_process(db, g, "sshd");
  std::vector<kest_process_monitor_t> list;
  getdb_processmonitor(db, g, list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "nginx");
  EXPECT_EQ(list[0].pid, "0");
  EXPECT_EQ(list[0].liveness, "0");

  updatedb_processid(db, g, "0", "nginx", "1", "4242");
  insertdb_processhealth(db, g, "4242", "nginx", "1.5", "0.3", "1");
  list.clear();
  getdb_processmonitor(db, g, list);
  EXPECT_EQ(list[0].pid, "4242");
  EXPECT_EQ(list[0].liveness, "1");
  EXPECT_EQ(list[1].pid, "0");  // only the named record is re-keyed

  setdb_processliveness(db, g, "4242", "nginx", "0");
  deletedb_processhealth(db, g, "4242", "nginx");
  list.clear();
  getdb_processmonitor(db, g, list);
  EXPECT_EQ(list[0].liveness, "0");
  EXPECT_TRUE(kest::admin::latest_rows(db, g, "processhealth").empty());
}

TEST(Store, ServiceStatus) {
  TempStore store;
  Database db;
  const std::string g = add(db, "127.0.0.3");
  kest::admin::watch_service(db, g, "cron");
  std::vector<std::string> names;
  getdb_services_names(db, g, names);
  ASSERT_EQ(names, std::vector<std::string>{"cron"});
  std::string name = "cron";
  setdb_servicestatus(db, g, name, 1);
  auto rows = kest::admin::latest_rows(db, g, "services");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "1");
}

TEST(Store, AddOnlyRowsArePrunedPastRetention) {
  TempStore store;
  Database db;
  const std::string g = add(db, "127.0.0.4");
  const std::uint64_t zeros[14] = {};
  insertdb_vmstat(db, g, zeros);
  insertdb_cpustat(db, g, "0", "5", "0");
  // Age the rows by two days.
  {
    sqlite3* c = nullptr;
    sqlite3_open(store.path().c_str(), &c);
    sqlite3_exec(c, "UPDATE vmstat SET ts = ts - 172800000; UPDATE cpustat SET ts = ts - 172800000",
                 nullptr, nullptr, nullptr);
    sqlite3_close(c);
  }
  Database writer;
  writer.db_begin_tx();
  insertdb_vmstat(writer, g, zeros);
  writer.db_commit();
  EXPECT_EQ(count(store.path(), "SELECT count(*) FROM vmstat"), 1);
  // Replaced kinds keep the last known figures however old.
  EXPECT_EQ(count(store.path(), "SELECT count(*) FROM cpustat"), 1);
}

TEST(Store, RemovingADeviceRemovesItsRows) {
  TempStore store;
  Database db;
  const std::string g = add(db, "127.0.0.6");
  insertdb_cpustat(db, g, "0", "5", "0");
  kest::admin::watch_service(db, g, "cron");
  ASSERT_TRUE(kest::admin::remove_device(db, g));
  EXPECT_EQ(count(store.path(), "SELECT count(*) FROM cpustat"), 0);
  EXPECT_EQ(count(store.path(), "SELECT count(*) FROM services"), 0);
  EXPECT_EQ(count(store.path(), "SELECT count(*) FROM device_users"), 0);
  EXPECT_FALSE(kest::admin::remove_device(db, g));
}

TEST(Store, OpenFailuresNameThePathAndTouchNothing) {
  kest::test::TempDir dir;
  struct Case {
    const char* name;
    std::string path;
    std::string content;  // written first when not empty
    const char* expect;
  } cases[] = {
      {"missing directory", dir.path() + "/nope/kest.db", "", "does not exist"},
      {"not a database", dir.path() + "/junk.db", std::string(4096, 'x'), "not a database"},
  };
  for (const auto& c : cases) {
    if (!c.content.empty()) kest::test::write_file(c.path, c.content);
    setenv("KEST_STORE", c.path.c_str(), 1);
    Database db;
    EXPECT_FALSE(db.ok()) << c.name;
    EXPECT_NE(db.error().find(c.path), std::string::npos) << c.name << ": " << db.error();
    EXPECT_NE(db.error().find(c.expect), std::string::npos) << c.name << ": " << db.error();
    std::string v;
    EXPECT_FALSE(getdb_kestcfg(db, "a", "b", v));
    if (!c.content.empty()) {
      EXPECT_EQ(kest::test::read_file(c.path), c.content) << c.name;
    }
  }
  unsetenv("KEST_STORE");
}

TEST(StoreConcurrency, WritersOnTheirOwnHandlesLoseNoRows) {
  TempStore store;
  std::string g;
  {
    Database db;
    g = add(db, "127.0.0.7");
  }
  constexpr int kThreads = 4, kTx = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Database db;
      for (int i = 0; i < kTx; ++i) {
        ASSERT_TRUE(db.db_begin_tx());
        insertdb_cpustat(db, g, std::to_string(t), std::to_string(i), "0");
        ASSERT_TRUE(db.db_commit());
      }
    });
  }
  // A reader (kestctl) keeps reading meanwhile.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    Database db;
    while (!done.load()) kest::admin::latest_rows(db, g, "cpustat");
  });
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(count(store.path(), "SELECT count(*) FROM cpustat"), kThreads * kTx);
}
