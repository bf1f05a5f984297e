// The store against a real SQLite file in a temporary directory.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "contracts/kest_store.h"
#include "contracts/kest_utils.h"
#include "harness/temp_store.h"
#include "kest_admin.h"
#include "kest_connection.h"
#include "kest_fence_checks.h"
#include "kest_statement.h"

using kest::test::TempStore;

namespace {

// Registers a device with no domain and with a password, which the true flag marks as given. A
// refusal fails the test with the error text, and the guid returned is whatever add_device left in
// it.
std::string add(Database& db, const std::string& ip, const std::string& os = "GNU/Linux",
                const std::string& user = "u", const std::string& password = "pw") {
  std::string guid, err;
  EXPECT_TRUE(kest::admin::add_device(db, ip, os, user, "", password, true, guid, err)) << err;
  return guid;
}

// Runs `sql` on the store beside any handle (rows the store calls would
// refuse, versions of the past): the file, or the PostgreSQL database.
void exec(const std::string& path, const std::string& sql) {
  // For PostgreSQL the store path is a libpq connection string. A new connection for each call
  // runs the text, and a tuples status counts as success too, because some statements here are
  // SELECTs such as pg_terminate_backend.
  if (kest::test::store_is_postgresql()) {
    PGconn* pg = PQconnectdb(path.c_str());
    PGresult* r = PQexec(pg, sql.c_str());
    EXPECT_TRUE(PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK)
        << PQerrorMessage(pg);
    PQclear(r);
    PQfinish(pg);
    return;
  }
  // On SQLite a separate connection, apart from the store's own handles, runs the text;
  // sqlite3_exec runs each semicolon-separated statement in turn and fills msg on the first error.
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &c), SQLITE_OK);
  char* msg = nullptr;
  EXPECT_EQ(sqlite3_exec(c, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
  sqlite3_free(msg);
  sqlite3_close(c);
}

// Returns the first column of the first row as an int, or -1 when no row comes back; each call
// opens and closes its own connection.
int count(const std::string& path, const std::string& sql) {
  if (kest::test::store_is_postgresql()) {
    PGconn* pg = PQconnectdb(path.c_str());
    PGresult* r = PQexec(pg, sql.c_str());
    const int n = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0
                      ? std::atoi(PQgetvalue(r, 0, 0))
                      : -1;
    PQclear(r);
    PQfinish(pg);
    return n;
  }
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

// The cases pin the converters. Leading whitespace is skipped and reading stops at the first
// character that does not fit, so "12.75" is 12 as an int and "1e3" is 1. Text with no number,
// nan, inf and hex all give 0, and an int beyond range saturates at 2147483647.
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
  // roundDouble with toStr drops trailing zeros, so 25.0 prints as 25, and a value that rounds to
  // zero prints as 0 without a minus sign.
  EXPECT_EQ(toStr(roundDouble(25.0, 3)), "25");
  EXPECT_EQ(toStr(roundDouble(12.5, 2)), "12.5");
  EXPECT_EQ(toStr(roundDouble(2.0 / 3.0, 3)), "0.667");
  EXPECT_EQ(toStr(roundDouble(-0.0001, 3)), "0");
  // A 64-bit count above the 32-bit range prints in full.
  EXPECT_EQ(toStr(std::uint64_t{5000000000ULL}), "5000000000");
}

TEST(Store, SettingsRoundTripAndReplace) {
  TempStore store;
  Database db;
  ASSERT_TRUE(db.ok()) << db.error();
  std::string v;
  // An unset setting reads as false.
  EXPECT_FALSE(getdb_kestcfg(db, "kestresourcemon", "pollintv", v));
  insertdb_kestcfg(db, "kestresourcemon", "pollintv", "60");
  // The second insert replaces the first, so only 30 is read back.
  insertdb_kestcfg(db, "kestresourcemon", "pollintv", "30");
  ASSERT_TRUE(getdb_kestcfg(db, "kestresourcemon", "pollintv", v));
  EXPECT_EQ(v, "30");
  // Hostile text is stored as data, never run as SQL.
  const std::string evil = "x'); DROP TABLE devices; --";
  // Section, key and value are all the same hostile text; the test holds to reading it back
  // unchanged and to count_devices still answering 0.
  insertdb_kestcfg(db, evil, evil, evil);
  ASSERT_TRUE(getdb_kestcfg(db, evil, evil, v));
  EXPECT_EQ(v, evil);
  EXPECT_EQ(kest::admin::count_devices(db), 0);
}

TEST(Store, NewStoreSchedulesAndIsPrivate) {
  TempStore store;
  Database db;
  // state starts as "untouched" so the test sees that a new store already holds a run row for the
  // daemon.
  std::string state = "untouched";
  ASSERT_TRUE(getdb_daemon_status(db, "kestresourcemon", state));
  EXPECT_EQ(state, "run");
  // A PostgreSQL store has no file whose mode could be checked, and it keeps its schema version in
  // kest_schema rather than in user_version.
  if (kest::test::store_is_postgresql()) {
    EXPECT_EQ(count(store.path(), "SELECT version FROM kest_schema"), 5);
    return;
  }
  struct stat sb {};
  ASSERT_EQ(stat(store.path().c_str(), &sb), 0);
  // Only the owner may read or write the new store file.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(count(store.path(), "PRAGMA user_version"), 5);
}

// A store of the first version gains the daemon-state table on open and
// keeps everything it held.
TEST(Store, FirstVersionStoreIsMigrated) {
  if (kest::test::store_is_postgresql()) GTEST_SKIP() << "PostgreSQL stores begin at version 3";
  TempStore store;
  std::string guid;
  {
    Database db;
    // The device is added in an inner scope, so its handle is gone before the schema is cut back.
    guid = add(db, "127.0.0.6");
  }
  // Undoes what later versions added, the lease and daemon-state tables and three columns, and
  // sets user_version to 1 while leaving the device's rows in place.
  exec(store.path(),
       "DROP TABLE device_leases; DROP TABLE daemon_state; ALTER TABLE devices DROP COLUMN name;"
       "ALTER TABLE diskfree DROP COLUMN fstype; ALTER TABLE process_monitor DROP COLUMN match_on;"
       "PRAGMA user_version = 1");
  EXPECT_EQ(count(store.path(), "PRAGMA user_version"), 1);
  // The schema is checked when a connection opens, and the pool keeps
  // them open: let the next handle open one on the changed store.
  kest_store_pool_close_idle();
  Database db;
  ASSERT_TRUE(db.ok()) << db.error();
  // The reopened handle ran the migrations in order, up to version 5.
  EXPECT_EQ(count(store.path(), "PRAGMA user_version"), 5);
  EXPECT_TRUE(kest::admin::device_exists(db, guid));
  // record_poll_status writes to daemon_state, which the migration recreated; poll_state reads
  // back the failure text and a non-empty last success.
  EXPECT_TRUE(record_poll_status(db, guid, true, "time-out"));
  EXPECT_EQ(kest::admin::poll_state(db, guid).last_failure, "time-out");
  EXPECT_FALSE(kest::admin::poll_state(db, guid).last_success.empty());
  // A removed device's state goes at the next prune.
  EXPECT_TRUE(kest::admin::remove_device(db, guid));
  // prune_daemon_state drops rows of devices no longer registered, and the removed device's rows
  // were the only ones there.
  EXPECT_TRUE(prune_daemon_state(db));
  EXPECT_EQ(count(store.path(), "SELECT count(*) FROM daemon_state"), 0);
}

TEST(Store, DeviceLookupAndEncryptedCredentials) {
  TempStore store;
  Database db;
  // The arguments run ip, os, user, password; that password is what must not appear in the clear
  // below.
  const std::string guid = add(db, "127.0.0.5", "Windows", "admin", "s3cret-Passw0rd");
  std::vector<std::string> ids;
  // Every registered guid is listed, so with one device the list is exactly that guid.
  getdb_guid(db, ids);
  ASSERT_EQ(ids, std::vector<std::string>{guid});
  std::string ip;
  ASSERT_TRUE(getdb_guidtoip(db, guid, ip));
  EXPECT_EQ(ip, "127.0.0.5");
  // An unknown guid gives false.
  EXPECT_FALSE(getdb_guidtoip(db, "no-such-device", ip));

  // db_hostdata and db_deviceusers are given only the address, not this handle, and find the
  // device by its ip.
  db_hostdata host("127.0.0.5");
  ASSERT_TRUE(host.db_get_host_info());
  EXPECT_EQ(host.device_guid, guid);
  EXPECT_EQ(host.os_name, "Windows");
  // usernames and passwords are parallel vectors, index for index, and the password comes back in
  // the clear here.
  db_deviceusers users("127.0.0.5");
  ASSERT_EQ(users.usernames.size(), 1u);
  EXPECT_EQ(users.usernames[0], "admin");
  EXPECT_EQ(users.passwords[0], "s3cret-Passw0rd");

  // The store holds the password sealed only: neither the store file nor
  // its write-ahead log, nor the server's rows, have it in the clear.
  if (kest::test::store_is_postgresql()) {
    // On PostgreSQL the password column holds bytes, so the search looks for the UTF-8 bytes of
    // the password inside it. The second count shows a sealed value is present, so zero matches
    // does not just mean an empty column.
    EXPECT_EQ(count(store.path(),
                    "SELECT count(*) FROM device_users WHERE "
                    "position(convert_to('s3cret-Passw0rd', 'UTF8') in password) > 0"),
              0);
    EXPECT_EQ(count(store.path(), "SELECT count(*) FROM device_users WHERE password IS NOT NULL"),
              1);
  } else {
    // On SQLite both the main file and its write-ahead log are searched, since recent writes may
    // sit only in the log.
    std::string raw =
        kest::test::read_file(store.path()) + kest::test::read_file(store.path() + "-wal");
    EXPECT_EQ(raw.find("s3cret-Passw0rd"), std::string::npos);
  }
  struct stat sb {};
  // The key file is owner-only too.
  ASSERT_EQ(stat(kest_key_path().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // A lost key makes the credentials unusable: the lists stay parallel.
  unlink(kest_key_path().c_str());
  // With the key file gone the stored passwords cannot be read, and both vectors come back empty
  // rather than listing users with blank passwords.
  db_deviceusers lost("127.0.0.5");
  EXPECT_TRUE(lost.usernames.empty());
  EXPECT_TRUE(lost.passwords.empty());
}

TEST(Store, DuplicateAddressIsRefusedAndChangesNothing) {
  TempStore store;
  Database db;
  add(db, "127.0.0.9");
  std::string guid, err;
  // A second device at the same address is refused with an error saying it is already registered,
  // and the device count stays at one.
  EXPECT_FALSE(
      kest::admin::add_device(db, "127.0.0.9", "GNU/Linux", "u", "", "p", true, guid, err));
  EXPECT_NE(err.find("already registered"), std::string::npos) << err;
  EXPECT_EQ(kest::admin::count_devices(db), 1);
}

TEST(Store, ProcessMonitorRecords) {
  TempStore store;
  Database db;
  const std::string g = add(db, "127.0.0.2");
  // New records start with pid 0 and liveness 0, and the list keeps them in the order they were
  // added, which the indexes below rely on.
  kest::admin::watch_process(db, g, "nginx");
  kest::admin::watch_process(db, g, "sshd");
  std::vector<kest_process_monitor_t> list;
  getdb_processmonitor(db, g, list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "nginx");
  EXPECT_EQ(list[0].pid, "0");
  EXPECT_EQ(list[0].liveness, "0");

  // Re-keys the nginx record from pid 0 to 4242 and marks it live, as the next read shows.
  updatedb_processid(db, g, "0", "nginx", "1", "4242");
  // Adds a health row for the new pid, which is deleted again below.
  insertdb_processhealth(db, g, "4242", "nginx", "1.5", "0.3", "1");
  list.clear();
  getdb_processmonitor(db, g, list);
  EXPECT_EQ(list[0].pid, "4242");
  EXPECT_EQ(list[0].liveness, "1");
  EXPECT_EQ(list[1].pid, "0");  // only the named record is re-keyed

  // Liveness goes back to 0 and the health row for pid 4242 is deleted, so no latest processhealth
  // row is left.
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
  // The status is set to 1 and read back as the text "1" from the latest services row.
  setdb_servicestatus(db, g, name, 1);
  auto rows = kest::admin::latest_rows(db, g, "services");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "1");
}

TEST(Store, AddOnlyRowsArePrunedPastRetention) {
  TempStore store;
  Database db;
  const std::string g = add(db, "127.0.0.4");
  // Fourteen zero counters make a vmstat row.
  const std::uint64_t zeros[14] = {};
  insertdb_vmstat(db, g, zeros);
  insertdb_cpustat(db, g, "0", "5", "0");
  // Age the rows by two days.
  exec(store.path(),
       "UPDATE vmstat SET ts = ts - 172800000; UPDATE cpustat SET ts = ts - 172800000");
  // ts is in milliseconds, so 172800000 is 2 × 24 × 3600 × 1000, two days. A second handle then
  // writes in a transaction, and afterwards only its fresh vmstat row is left, so this kind's
  // retention is under two days.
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
  // Removal takes the device's samples, its watched services and its stored users with it, and
  // removing it a second time returns false.
  ASSERT_TRUE(kest::admin::remove_device(db, g));
  EXPECT_EQ(count(store.path(), "SELECT count(*) FROM cpustat"), 0);
  EXPECT_EQ(count(store.path(), "SELECT count(*) FROM services"), 0);
  EXPECT_EQ(count(store.path(), "SELECT count(*) FROM device_users"), 0);
  EXPECT_FALSE(kest::admin::remove_device(db, g));
}

TEST(Store, OpenFailuresNameThePathAndTouchNothing) {
  // Uses TempDir rather than TempStore: each case points KEST_STORE at a path of its own through
  // setenv before it opens a handle.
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
    // The junk file is written first so the test can show afterwards that it is left byte for byte
    // as it was.
    if (!c.content.empty()) kest::test::write_file(c.path, c.content);
    setenv("KEST_STORE", c.path.c_str(), 1);
    Database db;
    // The handle reports its failure through ok() and error(), and the error names both the path
    // and the reason.
    EXPECT_FALSE(db.ok()) << c.name;
    EXPECT_NE(db.error().find(c.path), std::string::npos) << c.name << ": " << db.error();
    EXPECT_NE(db.error().find(c.expect), std::string::npos) << c.name << ": " << db.error();
    std::string v;
    // Calls on a failed handle return false.
    EXPECT_FALSE(getdb_kestcfg(db, "a", "b", v));
    if (!c.content.empty()) {
      EXPECT_EQ(kest::test::read_file(c.path), c.content) << c.name;
    }
  }
  // KEST_STORE is cleared so it does not carry over into later tests.
  unsetenv("KEST_STORE");
}

TEST(StoreConcurrency, WritersOnTheirOwnHandlesLoseNoRows) {
  TempStore store;
  std::string g;
  {
    Database db;
    g = add(db, "127.0.0.7");
  }
  // Four writers each commit 25 one-row transactions on their own handle, and every commit must
  // land, 100 rows in all.
  constexpr int kThreads = 4, kTx = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // A fatal ASSERT inside the lambda returns from the lambda only, which ends that thread's
    // writes; the final count then shows the loss.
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
  // The reader loops until every writer has joined, and done is atomic because two threads touch
  // it.
  std::thread reader([&] {
    Database db;
    while (!done.load()) kest::admin::latest_rows(db, g, "cpustat");
  });
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(count(store.path(), "SELECT count(*) FROM cpustat"), kThreads * kTx);
}

// Each spelling maps to one text. IPv4-mapped IPv6 becomes dotted IPv4, and other IPv6 is written
// in lower case, with the longest run of zero fields shown as "::". Of equal runs the first is
// shortened, and a single zero field is not. Short, padded or out-of-range IPv4, zone suffixes,
// names and empty text are refused.
TEST(Addresses, OneCanonicalFormPerHost) {
  struct Case {
    const char* given;
    const char* canonical;  // nullptr: not an address
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"::FFFF:7f00:1", "127.0.0.1"},
      {"0:0:0:0:0:ffff:10.1.2.3", "10.1.2.3"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0000:0000:0000::0001", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},       // the longer run of zeros
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero field: no "::"
      {"::1", "::1"},
      {"::", "::"},
      {"fe80::1", "fe80::1"},
      {"300.1.1.1", nullptr},
      {"127.1", nullptr},
      {"127.0.0.01", nullptr},
      {"fe80::1%eth0", nullptr},
      {"host.example", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    std::string out = "untouched";
    // On refusal canonical_ip leaves out untouched, and valid_ip agrees with canonical_ip in every
    // case.
    EXPECT_EQ(kest::admin::canonical_ip(c.given, out), c.canonical != nullptr) << c.given;
    EXPECT_EQ(out, c.canonical ? c.canonical : "untouched") << c.given;
    EXPECT_EQ(kest::admin::valid_ip(c.given), c.canonical != nullptr) << c.given;
  }
  // inet_pton stops at a zero byte; what follows it must not pass.
  std::string out;
  // The explicit length keeps the bytes after the zero byte, so all 14 bytes are judged, not only
  // the part before the zero.
  EXPECT_FALSE(kest::admin::canonical_ip(std::string("127.0.0.1\0junk", 14), out));
}

// has_control_char flags C0 characters (tab and newline among them), DEL, C1 characters written as
// UTF-8, and any lone byte in the C1 range found in invalid UTF-8. Other invalid bytes and
// non-control format characters pass. An overlong sequence is read as stray bytes, so it counts
// only if one of its bytes falls in that range.
TEST(TextChecks, ControlCharactersAreFoundAsTextOrAsStrayBytes) {
  struct Case {
    const char* name;
    std::string text;
    bool control;
  } cases[] = {
      {"plain", "nginx: master", false},
      {"empty", "", false},
      {"Latin-1 letter as UTF-8",
       "\xc3\x9c"
       "berwachung",
       false},
      {"registered sign", "Intel\xc2\xae PRO/1000", false},
      {"U+00A0 (first after C1)",
       "a\xc2\xa0"
       "b",
       false},
      {"right-to-left override (not a control)",
       "a\xe2\x80\xae"
       "b",
       false},
      {"four-byte UTF-8", "\xf0\x9f\x98\x80", false},
      {"NUL", std::string("a\0b", 3), true},
      {"tab", "a\tb", true},
      {"newline", "a\nb", true},
      {"escape", "a\x1b[2J", true},
      {"unit separator", "a\x1f", true},
      {"DEL", "a\x7f", true},
      {"U+0080", "a\xc2\x80", true},
      {"U+009B (CSI)", "a\xc2\x9b", true},
      {"U+009F", "a\xc2\x9f", true},
      {"stray byte 0x9b", "a\x9b", true},
      {"stray byte 0x85", "\x85", true},
      {"invalid but not C1", "a\xff\xfe", false},
      {"overlong NUL (C0 80): stray bytes, 0x80 a C1 one", "a\xc0\x80", true},
      {"overlong slash (C0 AF): stray bytes, neither C1", "a\xc0\xaf", false},
      {"truncated sequence before a C1 byte", "a\xe2\x9b", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kest::admin::has_control_char(c.text), c.control) << c.name;
  }
}

// utf8_decode reads one code point at the given offset and returns its length in bytes. It returns
// 0 for any invalid sequence: overlong forms, surrogates, values past U+10FFFF, bad lead or
// continuation bytes, and truncated input. cp is compared only when the length is not 0.
TEST(TextChecks, Utf8DecodingIsStrict) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t length;  // 0: invalid
    char32_t cp;
  } cases[] = {
      {"ASCII", "A", 1, U'A'},
      {"two bytes", "\xc3\x9c", 2, U'\u00dc'},
      {"three bytes", "\xe2\x80\xae", 3, U'\u202e'},
      {"four bytes", "\xf0\x9f\x98\x80", 4, U'\U0001f600'},
      {"last code point", "\xf4\x8f\xbf\xbf", 4, U'\U0010ffff'},
      {"overlong two bytes", "\xc1\xbf", 0, 0},
      {"overlong three bytes", "\xe0\x9f\xbf", 0, 0},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", 0, 0},
      {"surrogate", "\xed\xa0\x80", 0, 0},
      {"past U+10FFFF", "\xf4\x90\x80\x80", 0, 0},
      {"lead byte F5", "\xf5\x80\x80\x80", 0, 0},
      {"stray continuation", "\x80", 0, 0},
      {"truncated", "\xe2\x80", 0, 0},
      {"bad continuation", "\xe2\x28\xa1", 0, 0},
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(kest::admin::utf8_decode(c.bytes, 0, cp), c.length) << c.name;
    if (c.length != 0) {
      EXPECT_EQ(cp, c.cp) << c.name;
    }
  }
}

// A device cannot be registered with what would be cut, dropped or sent to
// a device as a control character; nothing is stored then.
TEST(Store, RegistrationRefusesWhatWouldBeLostOrUnsafe) {
  TempStore store;
  Database db;
  const std::string password = "pw";
  // The explicit length keeps the zero byte and the text after it.
  const std::string with_nul("pw\0rest", 7);
  struct Case {
    const char* name;
    std::string ip, user, domain;
    // A null password means none was given, and add_device is told so through its flag.
    const std::string* password;
    const char* error;
  } cases[] = {
      {"not an address", "300.1.1.1", "u", "", nullptr, "not an IP address"},
      {"control in the address", "10.0.0.1\n", "u", "", nullptr, "control characters"},
      {"control in the user", "10.0.0.1", "u\x1b", "", nullptr, "user name must not"},
      {"control in the domain", "10.0.0.1", "u", "D\x7f", nullptr, "domain must not"},
      {"zero byte in the password", "10.0.0.1", "u", "", &with_nul, "zero byte"},
      {"password without a user", "10.0.0.1", "", "", &password, "needs a user name"},
      {"domain without a user", "10.0.0.1", "", "CORP", nullptr, "needs a user name"},
  };
  for (const auto& c : cases) {
    std::string guid, err;
    EXPECT_FALSE(kest::admin::add_device(db, c.ip, "GNU/Linux", c.user, c.domain,
                                         c.password ? *c.password : "", c.password != nullptr, guid,
                                         err))
        << c.name;
    // Each refusal names its reason in err and leaves guid empty; after all of them, neither
    // devices nor stored users exist.
    EXPECT_NE(err.find(c.error), std::string::npos) << c.name << ": " << err;
    EXPECT_TRUE(guid.empty()) << c.name;
  }
  EXPECT_EQ(kest::admin::count_devices(db), 0);
  EXPECT_EQ(count(store.path(), "SELECT count(*) FROM device_users"), 0);

  // Stored in canonical form; another spelling names the stored one.
  const std::string first = add(db, "::ffff:127.0.0.12");
  db_hostdata host("127.0.0.12");
  ASSERT_TRUE(host.db_get_host_info());
  EXPECT_EQ(host.device_guid, first);
  std::string guid, err;
  EXPECT_FALSE(
      kest::admin::add_device(db, "::FFFF:7f00:c", "GNU/Linux", "u", "", "p", true, guid, err));
  // "::FFFF:7f00:c" is another spelling of the same host, so it counts as a duplicate; the error
  // gives the stored form first and the given one in parentheses.
  EXPECT_EQ(err, "a device with address 127.0.0.12 is already registered (given as ::FFFF:7f00:c)");
  EXPECT_EQ(kest::admin::count_devices(db), 1);
}

// A store of version 2 gets its addresses rewritten in canonical form;
// two devices that turn out to be one host both stay as they were.
TEST(Store, SecondVersionStoreGetsCanonicalAddresses) {
  if (kest::test::store_is_postgresql()) GTEST_SKIP() << "PostgreSQL stores begin at version 3";
  TempStore store;
  // Each device stands for one case of the address rewrite; mapped also carries a password and a
  // sample so the test can show they survive.
  std::string mapped, upper, clash_a, clash_b, clash_c, clash_d, junk, plain;
  {
    Database db;
    mapped = add(db, "127.0.0.60", "GNU/Linux", "u", "pw-mapped");
    upper = add(db, "2001:db8::60");
    clash_a = add(db, "127.0.0.61");
    clash_b = add(db, "127.0.0.62");
    clash_c = add(db, "127.0.0.63");
    clash_d = add(db, "127.0.0.64");
    junk = add(db, "127.0.0.65");
    plain = add(db, "127.0.0.66");
    insertdb_cpustat(db, mapped, "0", "17", "0");
  }
  // Spellings an older kestctl stored as given.
  exec(store.path(),
       "UPDATE devices SET ip = '::ffff:127.0.0.60' WHERE ip = '127.0.0.60';"
       "UPDATE devices SET ip = '2001:DB8:0:0:0:0:0:60' WHERE ip = '2001:db8::60';"
       "UPDATE devices SET ip = '::ffff:127.0.0.62' WHERE ip = '127.0.0.62';"
       "UPDATE devices SET ip = '127.0.0.62' WHERE ip = '127.0.0.61';"
       "UPDATE devices SET ip = '::FFFF:127.0.0.63' WHERE ip = '127.0.0.63';"
       "UPDATE devices SET ip = '::ffff:7f00:3f' WHERE ip = '127.0.0.64';"
       "UPDATE devices SET ip = 'not-an-address' WHERE ip = '127.0.0.65';"
       "INSERT INTO kestcfg(section, key, value) VALUES ('appliance', 'ip', '::ffff:10.9.9.9');"
       "DROP TABLE device_leases; ALTER TABLE devices DROP COLUMN name;"
       "ALTER TABLE diskfree DROP COLUMN fstype; ALTER TABLE process_monitor DROP COLUMN match_on;"
       "PRAGMA user_version = 2;");
  // The raw SQL stores the addresses in non-canonical spellings, two pairs that become equal once
  // canonical, a non-address and a mapped appliance/ip. It also drops what later versions added
  // and leaves user_version at 2.
  ASSERT_EQ(count(store.path(), "PRAGMA user_version"), 2);

  kest_store_pool_close_idle();  // opened afresh, so the schema is checked
  Database db;
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_EQ(count(store.path(), "PRAGMA user_version"), 5);
  // clash_a with clash_b, and clash_c with clash_d, become the same address once canonical, so all
  // four keep the text they had; the others are rewritten, and the non-address is left alone.
  const std::pair<std::string, std::string> expected[] = {
      {mapped, "127.0.0.60"},         {upper, "2001:db8::60"},
      {clash_a, "127.0.0.62"},         // collides with clash_b: both kept
      {clash_b, "::ffff:127.0.0.62"},  //
      {clash_c, "::FFFF:127.0.0.63"},  // collides with clash_d: both kept
      {clash_d, "::ffff:7f00:3f"},     //
      {junk, "not-an-address"},       {plain, "127.0.0.66"},
  };
  for (const auto& [guid, ip] : expected) {
    std::string stored;
    ASSERT_TRUE(getdb_guidtoip(db, guid, stored)) << ip;
    EXPECT_EQ(stored, ip);
  }
  // The rewritten device keeps its rows and its credentials.
  EXPECT_EQ(kest::admin::latest_rows(db, mapped, "cpustat").size(), 1u);
  // The password still opens after the rewrite, found under the canonical address.
  db_deviceusers users("127.0.0.60");
  ASSERT_EQ(users.passwords.size(), 1u);
  EXPECT_EQ(users.passwords[0], "pw-mapped");
  std::string appliance;
  // The appliance/ip setting is rewritten along with the devices.
  ASSERT_TRUE(getdb_kestcfg(db, "appliance", "ip", appliance));
  EXPECT_EQ(appliance, "10.9.9.9");
  // No device was dropped, the colliding ones included.
  EXPECT_EQ(kest::admin::count_devices(db), 8);
}

TEST(Store, DaemonStateIsReadAsTheDaemonWroteIt) {
  TempStore store;
  {
    Database db;
    // An empty store gives a heartbeat of 0, meaning none.
    EXPECT_EQ(kest::admin::daemon_state(db).heartbeat_ms, 0);
  }
  // Rows with the empty guid are the daemon's own. The heartbeat value is the host and the pid
  // separated by a space, and ts is in milliseconds. The some-device row has a later heartbeat and
  // must not be picked.
  exec(store.path(),
       "INSERT INTO daemon_state(guid, key, value, ts) VALUES "
       "('', 'heartbeat', 'appliance-1 4242', 1700000000000),"
       "('', 'store_failures', '7', 1700000001000),"
       "('', 'last_store_failure', 'store /x: commit: database or disk is full', 1700000002000),"
       "('', 'skipped', '3', 1700000003000),"
       "('some-device', 'heartbeat', 'other 1', 1800000000000)");
  Database db;
  // Counts and failure text come from value, and their times come from ts.
  const kest::admin::DaemonState s = kest::admin::daemon_state(db);
  EXPECT_EQ(s.heartbeat_ms, 1700000000000);
  EXPECT_EQ(s.heartbeat_host, "appliance-1");
  EXPECT_EQ(s.heartbeat_pid, 4242);
  EXPECT_EQ(s.store_failures, 7);
  EXPECT_EQ(s.store_failures_ms, 1700000001000);
  EXPECT_EQ(s.last_store_failure, "store /x: commit: database or disk is full");
  EXPECT_EQ(s.last_store_failure_ms, 1700000002000);
  EXPECT_EQ(s.skipped, 3);
  // iso_time formats milliseconds since the epoch as UTC, with a trailing Z.
  EXPECT_EQ(kest::admin::iso_time(1700000000000), "2023-11-14T22:13:20Z");
}

TEST(DaemonRunning, AFreshHeartbeatAndOnThisHostALivePid) {
  // Three periods are 15000 ms in these cases: a heartbeat 14999 ms old counts and one 15000 ms
  // old does not. A heartbeat ahead of now is accepted at 2000 ms ahead but not at 60000.
  const std::int64_t now = 1700000000000;
  struct Case {
    const char* name;
    std::int64_t heartbeat_ms;  // 0: none
    const char* host;
    long long pid;
    bool pid_alive;
    bool running;
  } cases[] = {
      {"fresh, live pid", now - 1000, "me", 42, true, true},
      {"fresh, dead pid", now - 1000, "me", 42, false, false},
      {"just under three periods", now - 14999, "me", 42, true, true},
      {"three periods old", now - 15000, "me", 42, true, false},
      {"a minute old", now - 60000, "me", 42, true, false},
      {"slightly ahead of the clock", now + 2000, "me", 42, true, true},
      {"a minute ahead of the clock", now + 60000, "me", 42, true, false},
      {"no pid in the heartbeat", now - 1000, "me", 0, true, false},
      {"another host, fresh (pid not checked)", now - 1000, "other", 42, false, true},
      {"another host, stale", now - 60000, "other", 42, true, false},
      {"never", 0, "me", 42, true, false},
  };
  for (const auto& c : cases) {
    kest::admin::DaemonState s;
    s.heartbeat_ms = c.heartbeat_ms;
    s.heartbeat_host = c.host;
    s.heartbeat_pid = c.pid;
    // asked stays -1 when the callback is never called.
    long long asked = -1;
    // The callback is asked only for this host, "me", and then it must be given the heartbeat's
    // pid. A pid of 0 means the heartbeat carried none, so the daemon counts as not running. On
    // another host a fresh heartbeat alone is enough.
    const bool running = kest::admin::daemon_running(s, now, "me", [&](long long pid) {
      asked = pid;
      return c.pid_alive;
    });
    EXPECT_EQ(running, c.running) << c.name;
    if (asked != -1) {
      EXPECT_EQ(asked, c.pid) << c.name;
    }
  }
}

// kestctl's handles cannot touch the daemon's own figures, whatever a
// future command tries; settings stay writable.
TEST(Store, DaemonStateIsReadOnlyThroughAGuardedHandle) {
  TempStore store;
  std::string guid;
  {
    Database db;
    guid = add(db, "127.0.0.13");
    // One failed poll makes the single daemon_state row counted below.
    ASSERT_TRUE(record_poll_status(db, guid, false, "time-out"));
  }
  const int rows = count(store.path(), "SELECT count(*) FROM daemon_state");
  ASSERT_EQ(rows, 1);
  Database db;
  // From here on this handle may not change daemon_state; settings and the ignore flag stay
  // writable, as the end of the test checks.
  kest::admin::forbid_daemon_state_writes(db);
  EXPECT_FALSE(record_poll_status(db, guid, false, "login refused"));
  // The store's own calls fail first, and the raw statements below show the guard also holds for
  // SQL that goes around them.
  EXPECT_FALSE(add_skipped_poll(db, guid));
  // Whatever else would change the table: a trigger refuses it on
  // PostgreSQL (DDL is the database owner's), the authorizer on SQLite.
  std::vector<const char*> refused = {
      "DELETE FROM daemon_state", "UPDATE daemon_state SET value = 'x'",
      "INSERT INTO daemon_state VALUES ('', 'heartbeat', 'h 1', 1)"};
  // TRUNCATE is tried only on PostgreSQL; on SQLite the list also gains schema changes to the
  // table, which must be refused too.
  if (kest::test::store_is_postgresql()) {
    refused.push_back("TRUNCATE daemon_state");
  } else {
    refused.insert(refused.end(),
                   {"DROP TABLE daemon_state", "ALTER TABLE daemon_state ADD COLUMN x",
                    "CREATE INDEX ds_value ON daemon_state(value)"});
  }
  for (const char* sql : refused) EXPECT_FALSE(db.connection()->exec(sql)) << sql;
  if (kest::test::store_is_postgresql()) {
    // The server ends the session (a restart, a failover): the handle's
    // new session keeps the guard.
    const auto backend = [&db] {
      // pg_backend_pid names the server process of this handle's current session, and the lambda
      // gives -1 when no row comes back.
      kest::store::Stmt st = db.statement("SELECT pg_backend_pid()");
      return st.row() ? st.int_at(0) : -1;
    };
    const std::int64_t pid = backend();
    ASSERT_GT(pid, 0);
    // Ends the handle's session from a separate connection, as a server restart would.
    exec(store.path(), "SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
    // The first call after the kill fails on the dead session; the handle then reconnects, and the
    // second call runs on a new session.
    kest::admin::set_ignore(db, guid, 0);               // fails: the session is gone
    EXPECT_TRUE(kest::admin::set_ignore(db, guid, 0));  // on a new session
    EXPECT_NE(backend(), pid);
    // Every setting of the old session is set again: the guard, and the
    // handle's lock wait.
    kest::store::Stmt wait = db.statement("SELECT current_setting('lock_timeout')");
    // lock_timeout is one of the session settings the handle sets again after reconnecting, and
    // "30s" is its value.
    ASSERT_TRUE(wait.row());
    EXPECT_EQ(wait.text_at(0), "30s");
    // The guard is back on the new session, so the store call and every raw statement are still
    // refused.
    EXPECT_FALSE(record_poll_status(db, guid, false, "login refused"));
    for (const char* sql : refused) EXPECT_FALSE(db.connection()->exec(sql)) << sql;
  }
  // Nothing refused reached the table: last_failure still holds the first poll's text and the row
  // count is unchanged.
  EXPECT_EQ(kest::admin::poll_state(db, guid).last_failure, "time-out");
  EXPECT_EQ(count(store.path(), "SELECT count(*) FROM daemon_state"), rows);
  EXPECT_TRUE(insertdb_kestcfg(db, "kestresourcemon", "pollintv", "30"));
  EXPECT_TRUE(kest::admin::set_ignore(db, guid, 1));
}

// Several pollers on one store share the devices by lease: each takes up
// to its share, keeps what it holds, gives back what is beyond its share,
// and takes over what a silent poller's expired leases leave.
TEST(Leases, PollersShareTheDevicesAndTakeOverExpiredOnes) {
  TempStore store;
  Database db;
  std::vector<std::string> ids;
  // Four devices are added in order, so shares split by position.
  for (int i = 0; i < 4; ++i) ids.push_back(add(db, "127.0.1." + std::to_string(i + 1)));
  constexpr std::int64_t kLease = 30000;
  std::int64_t now = 1'000'000;
  std::vector<std::string> a, b;
  // claim_devices fills the list with what the poller holds after the pass: with a share of 2, a
  // takes the first two free devices and b the next two.
  ASSERT_TRUE(claim_devices(db, "a", ids, 2, now, kLease, a));
  ASSERT_TRUE(claim_devices(db, "b", ids, 2, now, kLease, b));
  EXPECT_EQ(a, (std::vector<std::string>{ids[0], ids[1]}));
  EXPECT_EQ(b, (std::vector<std::string>{ids[2], ids[3]}));
  // A later pass keeps each poller's own devices.
  now += 10000;
  // Ten seconds on, inside the 30-second lease, each poller keeps its own devices whatever the
  // order of the claims.
  ASSERT_TRUE(claim_devices(db, "b", ids, 2, now, kLease, b));
  ASSERT_TRUE(claim_devices(db, "a", ids, 2, now, kLease, a));
  EXPECT_EQ(a, (std::vector<std::string>{ids[0], ids[1]}));
  EXPECT_EQ(b, (std::vector<std::string>{ids[2], ids[3]}));
  EXPECT_TRUE(holds_lease(db, ids[2], "b", now));
  EXPECT_FALSE(holds_lease(db, ids[2], "a", now));
  // A job renews its own device's lease, never another poller's.
  EXPECT_EQ(renew_lease(db, ids[2], "b", now + kLease), 1);
  EXPECT_EQ(renew_lease(db, ids[2], "a", now + kLease), 0);
  // Renewing with an earlier time leaves the later expiry in place, so b still holds the lease one
  // millisecond before now + kLease.
  EXPECT_EQ(renew_lease(db, ids[2], "b", now), 1);  // never shortened
  EXPECT_TRUE(holds_lease(db, ids[2], "b", now + kLease - 1));
  // b falls silent: once its leases expire, a (now alone) takes all four,
  // and b, come back, holds none and may store nothing.
  now += 2 * kLease + 1;
  // After 2 × kLease + 1 ms every lease set or renewed above has expired, so a, with a share of 4,
  // takes all four.
  ASSERT_TRUE(claim_devices(db, "a", ids, 4, now, kLease, a));
  EXPECT_EQ(a, ids);
  EXPECT_FALSE(holds_lease(db, ids[2], "b", now));
  // leased_to_other is seen from the asking poller's side: true for b, since a holds the device,
  // and false for a itself.
  EXPECT_TRUE(leased_to_other(db, ids[2], "b", now)) << "b's late job may not store";
  EXPECT_FALSE(leased_to_other(db, ids[2], "a", now));
  // Nothing is free, so b, back with a share of 2, gets none at this pass.
  ASSERT_TRUE(claim_devices(db, "b", ids, 2, now, kLease, b));
  EXPECT_TRUE(b.empty());
  // With two alive again, a gives back what is beyond its share at its
  // next pass, and b takes it at its own.
  ASSERT_TRUE(claim_devices(db, "a", ids, 2, now, kLease, a));
  EXPECT_EQ(a, (std::vector<std::string>{ids[0], ids[1]}));
  ASSERT_TRUE(claim_devices(db, "b", ids, 2, now, kLease, b));
  EXPECT_EQ(b, (std::vector<std::string>{ids[2], ids[3]}));
  // A removed device's lease goes with it; a stopping poller gives back
  // everything it held.
  ASSERT_TRUE(kest::admin::remove_device(db, ids[3]));
  // ids[3]'s lease went with the device, leaving three.
  EXPECT_EQ(count(store.path(), "SELECT count(*) FROM device_leases"), 3);
  ASSERT_TRUE(release_leases(db, "a"));
  // release_leases drops only a's leases, so b's lease on ids[2] stays.
  EXPECT_EQ(count(store.path(), "SELECT count(*) FROM device_leases WHERE poller = 'a'"), 0);
  EXPECT_EQ(count(store.path(), "SELECT count(*) FROM device_leases"), 1);
}

// Every write of a device job, on any handle of its thread, is bound to
// the device's lease: while the job's poller holds it (or nobody does) the
// writes land; once another poller holds it none does, in a transaction or
// outside one, and job_may_act says no. A fence without a poller (a single
// poller) checks nothing.
// What a write stored reaches the commit listener once, right after its
// commit, and only then.
TEST(Leases, JobFenceBindsEveryWriteOfTheJobToTheLease) {
  TempStore store;
  Database setup;
  const std::string g = add(setup, "127.0.1.9");
  ASSERT_TRUE(kest::admin::watch_service(setup, g, "cron"));
  ASSERT_TRUE(kest::admin::watch_process(setup, g, "crond"));
  ASSERT_TRUE(updatedb_processid(setup, g, "0", "crond", "1", "42"));
  std::vector<JobCommit> commits;
  // The listener is global, and NoListener clears it when the test leaves, failed assertions
  // included.
  kest_store_set_commit_listener([&](const JobCommit& c) { commits.push_back(c); });
  struct NoListener {
    ~NoListener() { kest_store_set_commit_listener(nullptr); }
  } no_listener;
  const std::string path = store.path();
  const std::string where = " WHERE guid = '" + g + "'";
  struct Write {
    const char* name;
    std::function<bool(Database&)> write;
    std::string rows;                                 // counts what the write adds or changes
    std::function<bool(const JobCommit&)> handed_on;  // what the listener gets
  };
  std::string cron = "cron";
  // Each write reaches the store another way: a single call outside a transaction, a health row,
  // the daemon_state poll status, and a transaction that replaces memstat.
  const std::vector<Write> writes = {
      {"a monitor's handle, outside a transaction",
       [&](Database& db) { return setdb_servicestatus(db, g, cron, 1); },
       "SELECT count(*) FROM services" + where + " AND status IS NOT NULL",
       [](const JobCommit& c) {
         return c.services == std::vector<std::pair<std::string, bool>>{{"cron", true}};
       }},
      {"a health row",
       [&](Database& db) { return insertdb_processhealth(db, g, "42", "cron", "3", "4", "1"); },
       "SELECT count(*) FROM processhealth" + where,
       [](const JobCommit& c) {  // under the watched name
         // The health row names cron, but its pid 42 is the one set on the crond record at setup,
         // so the listener gets crond.
         return c.processes.size() == 1 && c.processes[0].name == "crond" && c.processes[0].up &&
                c.processes[0].pid == "42" && c.processes[0].cpu == "3";
       }},
      {"the poll status", [&](Database& db) { return record_poll_status(db, g, false, "partial"); },
       "SELECT count(*) FROM daemon_state" + where + " AND key = 'last_failure'",
       [](const JobCommit& c) { return c.polled && !c.success && c.failure == "partial"; }},
      {"the result writer's transaction",
       [&](Database& db) {
         return db.db_begin_tx() && deletedb_memstat(db, g) &&
                insertdb_memstat(db, g, "1", "2", "1") && db.db_commit();
       },
       "SELECT count(*) FROM memstat" + where,
       [](const JobCommit& c) {
         const auto it = c.tables.find("memstat");
         // replaced is set because the transaction deleted the device's memstat rows before
         // inserting one.
         return it != c.tables.end() && it->second.replaced &&
                it->second.rows == std::vector<std::vector<std::string>>{{"1", "2", "1"}};
       }},
  };
  // Clears what the writes add so each write's count starts at 0; the services rows stay but their
  // status is emptied.
  const auto reset = [&] {
    for (const char* table : {"processhealth", "memstat", "daemon_state"}) {
      exec(path, std::string("DELETE FROM ") + table);
    }
    exec(path, "UPDATE services SET status = NULL");
  };
  // Gives wall-clock milliseconds, so the 60-second leases claimed below are current while the
  // job's writes run.
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  std::vector<std::string> held;
  struct Case {
    const char* name;
    const char* holder;  // who holds the lease ("" nobody)
    const char* poller;  // the job's fence
    bool lands;
  };
  const Case cases[] = {
      {"the job's poller holds the lease", "a", "a", true},
      {"nobody holds it", "", "a", true},
      {"another poller holds it", "b", "a", false},
      {"no leases: nothing is checked", "b", "", true},
  };
  for (const Case& c : cases) {
    // Every case starts with no leases; then the named holder, if any, claims the device for 60 s.
    ASSERT_TRUE(release_leases(setup, "a") && release_leases(setup, "b"));
    if (*c.holder != '\0') {
      ASSERT_TRUE(claim_devices(setup, c.holder, {g}, 1, now(), 60000, held));
      ASSERT_EQ(held.size(), 1u);
    }
    for (const Write& w : writes) {
      SCOPED_TRACE(std::string(c.name) + ": " + w.name);
      reset();
      commits.clear();
      // The fence binds writes on this thread to device g and poller c.poller, and describe
      // supplies the address and os that the commit listener reports.
      JobFence fence(g, c.poller);
      fence.describe("127.0.1.9", "linux");
      Database db;
      EXPECT_EQ(job_may_act(db), c.lands);
      EXPECT_EQ(w.write(db), c.lands) << db.error();
      // A refused write leaves no row and never reaches the listener, while a write that lands
      // reaches it exactly once.
      EXPECT_EQ(count(path, w.rows), c.lands ? 1 : 0);
      ASSERT_EQ(commits.size(), c.lands ? 1u : 0u);
      if (c.lands) {
        EXPECT_TRUE(w.handed_on(commits[0]));
        EXPECT_EQ(commits[0].guid, g);
        EXPECT_EQ(commits[0].os, "linux");
      }
    }
  }
  // A transaction rolled back hands nothing on, and one write's rows go
  // with their own commit only.
  {
    commits.clear();
    // b's lease from the last case is dropped so that a's writes land.
    ASSERT_TRUE(release_leases(setup, "b"));
    const JobFence fence(g, "a");
    Database db;
    ASSERT_TRUE(db.db_begin_tx());
    ASSERT_TRUE(insertdb_memstat(db, g, "9", "9", "9"));
    // The rolled-back memstat row must reach neither the listener nor the next commit.
    ASSERT_TRUE(db.db_rollback());
    ASSERT_TRUE(db.db_begin_tx());
    ASSERT_TRUE(insertdb_cpustat(db, g, "0", "5", "0"));
    EXPECT_TRUE(commits.empty()) << "handed on before its commit";
    ASSERT_TRUE(db.db_commit());
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0].tables.count("memstat"), 0u);
    EXPECT_EQ(commits[0].tables.at("cpustat").rows.size(), 1u);
    // cpustat was inserted with no delete before it, so it is handed on as added, not replaced.
    EXPECT_FALSE(commits[0].tables.at("cpustat").replaced);
  }
  // Without a fence on the thread, writes are not checked.
  reset();
  // Every fence above was destroyed at the end of its scope, so none is left on this thread.
  EXPECT_TRUE(setdb_servicestatus(setup, g, cron, 1));
  EXPECT_TRUE(job_may_act(setup));
}

// Each of the fence's checks guards something no other check does: with it
// turned off, a job whose device another poller holds stores or acts.
TEST(Leases, EveryFenceCheckIsNeeded) {
  using kest::store::FenceCheck;
  TempStore store;
  Database setup;
  const std::string g = add(setup, "127.0.1.10");
  ASSERT_TRUE(kest::admin::watch_service(setup, g, "cron"));
  std::vector<std::string> held;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // Poller b holds the device for 60 s and every job below runs as a, so each write is one the
  // fence should stop.
  ASSERT_TRUE(claim_devices(setup, "b", {g}, 1, now, 60000, held));
  std::string cron = "cron";
  struct Outcome {
    bool tx_write, own_write, may_act;
  };
  struct Case {
    const char* name;
    std::optional<FenceCheck> off;
    Outcome outcome;
  } cases[] = {
      {"all checks on", std::nullopt, {false, false, false}},
      {"no check at begin", FenceCheck::kBegin, {true, true, false}},
      {"no transaction of its own", FenceCheck::kOwnTransaction, {false, true, false}},
      {"no check before an action", FenceCheck::kBeforeAction, {false, false, true}},
  };
  // The outcomes show each check's part. With the begin check off, both the transaction and the
  // single write land, so a single write's own transaction is checked at its begin. Without own
  // transactions only the single write lands. Without the check before an action only job_may_act
  // says yes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(store.path(), "DELETE FROM memstat");
    exec(store.path(), "UPDATE services SET status = NULL");
    // The check is switched back on after the fence's scope and before the counts, so each later
    // case runs with every other check on.
    if (c.off) kest::store::set_fence_check(*c.off, false);
    {
      const JobFence fence(g, "a");
      Database db;
      const bool tx_write =
          db.db_begin_tx() && insertdb_memstat(db, g, "1", "2", "1") && db.db_commit();
      EXPECT_EQ(tx_write, c.outcome.tx_write);
      // Its result is not asserted; the services count below shows whether it landed.
      setdb_servicestatus(db, g, cron, 1);
      EXPECT_EQ(job_may_act(db), c.outcome.may_act);
    }
    if (c.off) kest::store::set_fence_check(*c.off, true);
    EXPECT_EQ(count(store.path(), "SELECT count(*) FROM memstat"), c.outcome.tx_write ? 1 : 0);
    EXPECT_EQ(count(store.path(), "SELECT count(*) FROM services WHERE status IS NOT NULL"),
              c.outcome.own_write ? 1 : 0);
  }
}

// Pollers count as alive while their heartbeat is fresh; their rows go
// once they have been silent for a day.
TEST(Leases, LivePollersAndSilentOnesRemoved) {
  TempStore store;
  Database db;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // Heartbeats are aged against a 15-second window and a day: fresh is 1 s old, stale 60 s and
  // gone 25 h, while stopped beats but has status off.
  exec(store.path(),
       "INSERT INTO daemon_state(guid, key, value, ts) VALUES "
       "('poller:fresh', 'heartbeat', 'h 1', " +
           std::to_string(now - 1000) +
           "), "
           "('poller:stale', 'heartbeat', 'h 2', " +
           std::to_string(now - 60000) +
           "), "
           "('poller:gone', 'heartbeat', 'h 3', " +
           std::to_string(now - 25LL * 3600 * 1000) +
           "), "
           // Written once at start: stays while its poller beats, goes with
           // a silent one's heartbeat.
           "('poller:fresh', 'status', 'on', " +
           std::to_string(now - 30LL * 3600 * 1000) +
           "), "
           "('poller:gone', 'status', 'on', " +
           std::to_string(now - 1000) +
           "), "
           // Stopped: no longer counted, although its heartbeat is fresh.
           "('poller:stopped', 'heartbeat', 'h 4', " +
           std::to_string(now - 2000) +
           "), "
           "('poller:stopped', 'status', 'off', " +
           std::to_string(now - 1000) + ")");
  // live_pollers counts the caller plus each other poller with a fresh heartbeat whose status is
  // not off. Asked by me that makes 2, me and fresh, and asked by fresh it counts fresh once.
  EXPECT_EQ(live_pollers(db, "me", now, 15000), 2);     // me and fresh
  EXPECT_EQ(live_pollers(db, "fresh", now, 15000), 1);  // itself once
  // Prune removes a poller's rows once its heartbeat is over a day old, its recent status
  // included, and keeps a live poller's old status: fresh 2, stale 1 and stopped 2 make 5.
  ASSERT_TRUE(prune_daemon_state(db));
  EXPECT_EQ(count(store.path(), "SELECT count(*) FROM daemon_state WHERE guid LIKE 'poller:%'"), 5);
  EXPECT_EQ(count(store.path(), "SELECT count(*) FROM daemon_state WHERE guid = 'poller:fresh'"),
            2);
  EXPECT_EQ(count(store.path(), "SELECT count(*) FROM daemon_state WHERE guid = 'poller:gone'"), 0);
}
