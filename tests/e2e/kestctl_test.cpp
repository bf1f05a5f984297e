// kestctl as a user runs it, on a throwaway store.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cwchar>
#include <filesystem>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "contracts/kest_store.h"
#include "harness/process.h"
#include "harness/temp_store.h"
#include "kest_admin.h"
#include "kest_settings.h"

using kest::test::run_program;
using kest::test::RunResult;
using namespace std::chrono_literals;

namespace {

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Runs `sql` on the store file with `texts` bound in order (?1, ?2, ...);
// for rows the store calls cannot make (the daemon's own, hostile ones).
void exec_sql(const std::string& path, const std::string& sql,
              const std::vector<std::string>& texts = {}) {
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &c), SQLITE_OK);
  sqlite3_busy_timeout(c, 10000);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(c, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(c);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    sqlite3_bind_text(st, static_cast<int>(i + 1), texts[i].data(),
                      static_cast<int>(texts[i].size()), SQLITE_TRANSIENT);
  }
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(c);
  sqlite3_finalize(st);
  sqlite3_close(c);
}

// A daemon_state row of the daemon itself, as the daemon writes it.
void set_daemon_row(const std::string& path, const std::string& key, const std::string& value,
                    std::int64_t ts) {
  exec_sql(path,
           "INSERT OR REPLACE INTO daemon_state(guid, key, value, ts) VALUES ('', ?1, ?2, "
           "CAST(?3 AS INTEGER))",
           {key, value, std::to_string(ts)});
}

// Every row of every table of the store, for "nothing changed".
std::string snapshot(const std::string& path) {
  sqlite3* c = nullptr;
  if (sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(c);
    return "(no store)";
  }
  std::ostringstream out;
  std::vector<std::string> tables;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(c, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", -1,
                     &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  }
  sqlite3_finalize(st);
  for (const auto& t : tables) {
    out << "[" << t << "]\n";
    sqlite3_prepare_v2(c, ("SELECT * FROM " + t + " ORDER BY rowid").c_str(), -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const void* b = sqlite3_column_blob(st, i);
        out << sqlite3_column_type(st, i) << ":"
            << (b ? std::string(static_cast<const char*>(b),
                                static_cast<std::size_t>(sqlite3_column_bytes(st, i)))
                  : std::string())
            << "|";
      }
      out << "\n";
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(c);
  return out.str();
}

// Whether `text` is valid UTF-8, by the C library's decoder.
bool valid_utf8(const std::string& text) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return false;
  const locale_t previous = uselocale(utf8);
  std::mbstate_t state{};
  bool ok = true;
  for (std::size_t i = 0; i < text.size() && ok;) {
    wchar_t wc;
    const std::size_t n = std::mbrtowc(&wc, text.data() + i, text.size() - i, &state);
    if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) {
      ok = false;
    } else {
      i += n == 0 ? 1 : n;
    }
  }
  uselocale(previous);
  return ok;
}

// Terminal column at which `needle` begins in `line` (code points: the
// tests use no wide characters), or npos.
std::size_t column_of(const std::string& line, const std::string& needle) {
  const std::size_t at = line.find(needle);
  if (at == std::string::npos) return std::string::npos;
  std::size_t col = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xc0) != 0x80) ++col;
  }
  return col;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The lines of one table of `kestctl stats` (title line first).
std::vector<std::string> table_of(const std::string& out, const std::string& title) {
  std::vector<std::string> all = lines_of(out), table;
  bool in = false;
  for (const auto& l : all) {
    if (l == title) in = true;
    if (in && l.empty()) break;
    if (in) table.push_back(l);
  }
  return table;
}

class KestctlTest : public ::testing::Test {
 protected:
  // An empty store, as the daemon or a first `device add` makes it (the
  // commands that only read create none).
  void SetUp() override { Database created; }
  RunResult ctl(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), std::string(KEST_BIN_DIR) + "/kestctl");
    return run_program(args, {{"KEST_STORE", store.path()}}, input);
  }
  std::string add_linux(const std::string& ip) {
    RunResult r =
        ctl({"device", "add", "--ip", ip, "--os", "linux", "--user", "ops", "--password-stdin"},
            "hunter2\n");
    EXPECT_EQ(r.status, 0) << r.err;
    std::string id = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(id.size(), 36u) << r.out;
    return id;
  }
  kest::test::TempStore store;
};

}  // namespace

TEST_F(KestctlTest, RegisterWatchAndReadBack) {
  std::string id = add_linux("127.0.0.20");
  {
    Database db;
    db_deviceusers users("127.0.0.20");
    ASSERT_EQ(users.passwords.size(), 1u);
    EXPECT_EQ(users.passwords[0], "hunter2");  // the newline is not part of it
  }
  EXPECT_EQ(ctl({"watch", "process", id, "nginx: master"}).status, 0);
  EXPECT_EQ(ctl({"watch", "service", id, "cron"}).status, 0);
  EXPECT_EQ(ctl({"device", "ignore", id}).status, 0);

  RunResult list = ctl({"device", "list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  auto devices = nlohmann::json::parse(list.out);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["ip"], "127.0.0.20");
  EXPECT_EQ(devices[0]["os"], "GNU/Linux");
  EXPECT_EQ(devices[0]["ignore"], 1);
  EXPECT_EQ(list.out.find("hunter2"), std::string::npos);

  {
    Database db;
    insertdb_cpustat(db, id, "0", "17", "0");
    insertdb_memstat(db, id, "25", "2000", "1500");
    const std::uint64_t never_measured[14] = {};
    insertdb_vmstat(db, id, never_measured);
  }
  RunResult stats = ctl({"stats", id, "--json"});
  ASSERT_EQ(stats.status, 0) << stats.err;
  auto j = nlohmann::json::parse(stats.out);
  for (const auto& kind : kest::admin::stat_kinds()) EXPECT_TRUE(j.contains(kind)) << kind;
  ASSERT_EQ(j["cpustat"].size(), 1u);
  EXPECT_EQ(j["cpustat"][0]["load"], 17);  // figures are numbers, names text
  EXPECT_FALSE(j["cpustat"][0]["stored_at"].get<std::string>().empty());
  EXPECT_EQ(j["memstat"][0]["total_mb"], 2000);
  // The zeros the design stores for what no pass measures show as absent.
  EXPECT_TRUE(j["cpustat"][0]["temperature"].is_null()) << j["cpustat"].dump();
  EXPECT_TRUE(j["vmstat"].empty()) << j["vmstat"].dump();
  EXPECT_EQ(j["services"][0]["name"], "cron");
  RunResult table = ctl({"stats", id});
  EXPECT_NE(table.out.find("cpustat"), std::string::npos);
  EXPECT_NE(table.out.find("17"), std::string::npos);

  EXPECT_EQ(ctl({"unwatch", "service", id, "cron"}).status, 0);
  EXPECT_NE(ctl({"unwatch", "service", id, "cron"}).status, 0);
  EXPECT_EQ(ctl({"device", "remove", id}).status, 0);
  EXPECT_EQ(ctl({"device", "list", "--json"}).out, "[]\n");
}

// Settings are a closed set: a typo is refused (nothing stored) with the
// setting meant; every setting prints its value or the default the daemon
// uses, also the ones that follow from others; config list shows them all.
TEST_F(KestctlTest, SettingsAreAClosedSetWithTheirDefaults) {
  { Database db; }  // the store, with its tables
  const std::string before = snapshot(store.path());
  struct Refused {
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {{"config", "set", "kestresourcemon", "pollinterval", "30"},
       "kestctl: no setting kestresourcemon/pollinterval; did you mean kestresourcemon/pollintv? "
       "(kestctl config list shows them all)\n"},
      {{"config", "set", "kestresorcemon", "pollintv", "5"},
       "kestctl: no setting kestresorcemon/pollintv; did you mean kestresourcemon/pollintv? "
       "(kestctl config list shows them all)\n"},
      {{"config", "get", "nosuch", "key"},
       "kestctl: no setting nosuch/key (kestctl config list shows them all)\n"},
      {{"config", "set", "wmi", "timeout", "86401"},
       "kestctl: wmi/timeout must be a whole number from 1 to 86400\n"},
  };
  for (const Refused& r : refused) {
    const RunResult got = ctl(r.args);
    EXPECT_NE(got.status, 0);
    EXPECT_EQ(got.err, r.err);
  }
  EXPECT_EQ(snapshot(store.path()), before);

  EXPECT_EQ(ctl({"config", "get", "kestresourcemon", "lease_seconds"}).out, "45\n");
  EXPECT_EQ(ctl({"config", "get", "store", "connections"}).out, "13\n");
  EXPECT_EQ(ctl({"config", "set", "kestresourcemon", "pollintv", "20"}).status, 0);
  EXPECT_EQ(ctl({"config", "set", "kestresourcemon", "workers", "2"}).status, 0);
  EXPECT_EQ(ctl({"config", "get", "kestresourcemon", "lease_seconds"}).out, "60\n");
  EXPECT_EQ(ctl({"config", "get", "store", "connections"}).out, "5\n");
  EXPECT_EQ(ctl({"config", "set", "wmi", "timeout", "7200"}).status, 0);  // as the daemon takes it
  EXPECT_NE(ctl({"config", "get", "appliance", "ip"}).out, "\n");

  // One row per setting: section, key, value, default, set.
  std::istringstream list(ctl({"config", "list"}).out);
  std::set<std::vector<std::string>> rows;
  for (std::string line; std::getline(list, line);) {
    std::istringstream words(line);
    rows.insert({std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()});
  }
  for (const std::vector<std::string>& row :
       {std::vector<std::string>{"kestresourcemon", "pollintv", "20", "15", "yes"},
        {"kestresourcemon", "lease_seconds", "60", "60", "no"},
        {"ssh", "port", "22", "22", "no"},
        {"wmi", "timeout", "7200", "60", "yes"},
        {"store", "connections", "5", "5", "no"}}) {
    EXPECT_EQ(rows.count(row), 1u) << row[0] << "/" << row[1];
  }
  EXPECT_EQ(rows.size(), 2u + kest::settings::all().size());  // title and header too
}

TEST_F(KestctlTest, SettingsPauseAndStatus) {
  EXPECT_EQ(ctl({"config", "get", "ssh", "port"}).out, "22\n");  // default when unset
  EXPECT_EQ(ctl({"config", "set", "kestresourcemon", "pollintv", "60"}).status, 0);
  EXPECT_EQ(ctl({"config", "get", "kestresourcemon", "pollintv"}).out, "60\n");
  EXPECT_EQ(ctl({"pause"}).status, 0);
  auto st = nlohmann::json::parse(ctl({"status", "--json"}).out);
  EXPECT_EQ(st["runstate"], "pause");
  EXPECT_EQ(st["pollintv"], 60);
  EXPECT_EQ(st["devices"], 0);
  EXPECT_EQ(ctl({"resume"}).status, 0);
  EXPECT_EQ(nlohmann::json::parse(ctl({"status", "--json"}).out)["runstate"], "run");
}

TEST_F(KestctlTest, BadInputGetsOneClearErrorAndChangesNothing) {
  std::string id = add_linux("127.0.0.21");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"unknown device",
       {"stats", "no-such-id"},
       "no device with identifier, address or name no-such-id"},
      {"bad ip", {"device", "add", "--ip", "300.1.1.1", "--os", "linux"}, "not an IP address"},
      {"unknown os", {"device", "add", "--ip", "127.0.0.22", "--os", "aix"}, "aix"},
      {"duplicate address",
       {"device", "add", "--ip", "127.0.0.21", "--os", "linux"},
       "already registered"},
      {"zero interval", {"config", "set", "kestresourcemon", "pollintv", "0"}, "whole number"},
      {"bad hostkeys", {"config", "set", "ssh", "hostkeys", "yes"}, "accept-new or strict"},
      {"unset setting", {"config", "get", "nosuch", "key"}, "no setting nosuch/key"},
      {"no subcommand", {}, "A subcommand is required"},
      {"unknown subcommand", {"frobnicate"}, "unknown subcommand \"frobnicate\""},
      {"unknown device subcommand",
       {"device", "edit", id},
       "unknown subcommand \"edit\" (see kestctl device --help)"},
      // `service -d10 status` or `grep -P -v` would take the name for an
      // option; after "--" the name reaches kestctl's own check.
      {"process name that looks like an option",
       {"watch", "process", id, "--", "-v"},
       "a watched name must not begin with \"-\": -v"},
      {"service name that looks like an option",
       {"watch", "service", id, "--", "-d10"},
       "a watched name must not begin with \"-\": -d10"},
      {"option-like name without --",
       {"watch", "service", id, "-d10"},
       "a watched name must not begin with \"-\": -d10"},
  };
  for (const auto& c : cases) {
    RunResult r = ctl(c.args);
    EXPECT_NE(r.status, 0) << c.name;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
  }
  auto devices = nlohmann::json::parse(ctl({"device", "list", "--json"}).out);
  EXPECT_EQ(devices.size(), 1u);
  EXPECT_EQ(ctl({"config", "get", "kestresourcemon", "pollintv"}).out, "15\n");
  EXPECT_TRUE(nlohmann::json::parse(ctl({"stats", id, "--json"}).out)["processmonitor"].empty());

  RunResult missing = run_program({std::string(KEST_BIN_DIR) + "/kestctl", "status"},
                                  {{"KEST_STORE", "/nonexistent-dir/kest.db"}});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("/nonexistent-dir/kest.db"), std::string::npos) << missing.err;
  // A mistyped store: the commands that only read say so and create none.
  kest::test::TempDir dir;
  const std::string typo = dir.path() + "/kets.db";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"device", "list"},
                                               {"status"},
                                               {"stats", id},
                                               {"config", "get", "ssh", "port"},
                                               {"config", "list"}}) {
    std::vector<std::string> argv{std::string(KEST_BIN_DIR) + "/kestctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run_program(argv, {{"KEST_STORE", typo}});
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_NE(r.err.find("no store at " + typo), std::string::npos) << r.err;
    EXPECT_NE(::access(typo.c_str(), F_OK), 0) << args[0] << " created the store";
  }
}

// One device's watches of a kind are bounded by what one poll checks: the
// one past the bound is refused, naming the bound; an existing one stays
// accepted.
TEST_F(KestctlTest, WatchesPerDeviceAreBounded) {
  const std::string id = add_linux("127.0.0.60");
  {
    Database db;
    for (int i = 0; i < 64; ++i) {
      ASSERT_TRUE(kest::admin::watch_process(db, id, "p" + std::to_string(i)));
    }
  }
  RunResult over = ctl({"watch", "process", id, "p64"});
  EXPECT_EQ(over.status, 1);
  EXPECT_NE(over.err.find("already has 64 watched processes, the most one device may have"),
            std::string::npos)
      << over.err;
  EXPECT_EQ(ctl({"watch", "process", id, "p3"}).status, 0);
  EXPECT_EQ(ctl({"watch", "service", id, "cron"}).status, 0);  // another kind
  EXPECT_EQ(ctl({"unwatch", "process", id, "p3"}).status, 0);
  EXPECT_EQ(ctl({"watch", "process", id, "p64"}).status, 0);
}

// A store connection string that is malformed, or that names a server
// that does not answer, is refused by kestctl and by the daemon without
// its password anywhere in what they say, and never becomes a file: a
// libpq key=value string is a server's, not a path.
TEST(StoreSecrets, NoPasswordInAnyMessageOrFileName) {
  const std::string secret = "Sup3rS3cretPw";
  const std::vector<std::string> stores = {
      "postgresql://kest:" + secret + "@[::1/kest",                // unclosed IPv6 bracket
      "postgresql://kest:" + secret + "@127.0.0.1/kest?x=%zz",     // bad percent escape
      "postgresql://kest:" + secret + "%zz@127.0.0.1/kest",        // bad escape in the password
      "postgresql://kest:" + secret + "@127.0.0.1:notaport/kest",  // port not a number
      "postgresql://kest:" + secret + "@127.0.0.1/kest?bogus=1",   // unknown parameter
      "postgresql://kest:" + secret + "@127.0.0.1:1/kest?sslmode=bogus",
      "postgresql://kest:" + secret + "@127.0.0.1:1/kest",  // nothing listens
      "postgres://kest:" + secret + "@127.0.0.1:1/kest",
      "host=127.0.0.1 port=1 dbname=kest user=kest password=" + secret,
      "host=127.0.0.1 password='" + secret + "' port=1",
      "host=127.0.0.1 password='" + secret,  // unterminated quote
      "  dbname=kest password=" + secret + " host=127.0.0.1 port=1 bogus=x",
  };
  for (const std::string& uri : stores) {
    SCOPED_TRACE(uri);
    kest::test::TempDir cwd;
    kest::test::TempDir key_dir;
    for (const std::string& program :
         {std::string("kestctl device list"), std::string("kestresourcemon")}) {
      RunResult r = run_program(
          {"/bin/sh", "-c", "cd \"$1\" && exec \"$2\"/$3", "sh", cwd.path(), KEST_BIN_DIR, program},
          {{"KEST_STORE", uri}, {"KEST_KEY", key_dir.path() + "/kest.key"}}, "", 30s);
      EXPECT_NE(r.status, 0) << program;
      EXPECT_NE(r.err.find("cannot connect to the store"), std::string::npos) << program << r.err;
      EXPECT_EQ((r.out + r.err).find(secret.substr(0, 8)), std::string::npos) << program << r.err;
    }
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path())) << "a store file was made";
  }
}

// What the daemon recorded about a device's polls, and the watched
// processes as stored, reach the operator in list, stats and --json.
TEST_F(KestctlTest, PollStatusAndWatchedProcessesAreShown) {
  const std::string id = add_linux("127.0.0.24");
  EXPECT_EQ(ctl({"watch", "process", id, "sshd"}).status, 0);
  {
    Database db;
    record_poll_status(db, id, true, "");
    record_poll_status(db, id, false, "login refused");
    add_skipped_poll(db, id);
    std::vector<kest_process_monitor_t> list;
    getdb_processmonitor(db, id, list);
    ASSERT_EQ(list.size(), 1u);
    updatedb_processid(db, id, list[0].pid, "sshd", "1", "612");
  }
  auto devices = nlohmann::json::parse(ctl({"device", "list", "--json"}).out);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["poll"]["last_failure"], "login refused");
  EXPECT_FALSE(devices[0]["poll"]["last_success"].get<std::string>().empty());
  EXPECT_EQ(devices[0]["poll"]["skipped"], 1);
  const std::string list = ctl({"device", "list"}).out;
  EXPECT_NE(list.find("login refused at "), std::string::npos) << list;

  auto stats = nlohmann::json::parse(ctl({"stats", id, "--json"}).out);
  EXPECT_EQ(stats["poll"]["last_failure"], "login refused");
  ASSERT_EQ(stats["processmonitor"].size(), 1u);
  EXPECT_EQ(stats["processmonitor"][0]["pid"], "612");
  EXPECT_EQ(stats["processmonitor"][0]["name"], "sshd");
  EXPECT_EQ(stats["processmonitor"][0]["liveness"], 1);
  const std::string table = ctl({"stats", id}).out;
  EXPECT_NE(table.find("last failure:  login refused at "), std::string::npos) << table;
}

TEST_F(KestctlTest, LockedStoreIsReportedAsBusy) {
  std::string id = add_linux("127.0.0.23");
  Database holder;
  ASSERT_TRUE(holder.db_begin_tx());  // another writer holds the write lock
  RunResult r = ctl({"config", "set", "kestresourcemon", "pollintv", "30"});
  holder.db_commit();
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("store busy"), std::string::npos) << r.err;
  EXPECT_EQ(ctl({"config", "get", "kestresourcemon", "pollintv"}).out, "15\n");
}

// Values that would reach device command lines, log-ins or terminals with
// control characters, passwords that would be cut or dropped, settings the
// daemon would not accept and what only the daemon writes are refused with
// one line, before the store is opened: an existing store stays as it was,
// a directory without one stays empty.
TEST_F(KestctlTest, RefusalsLeaveTheStoreAsItWas) {
  const std::string id = add_linux("127.0.0.40");
  EXPECT_EQ(ctl({"watch", "service", id, "cron"}).status, 0);
  exec_sql(store.path(),
           "INSERT INTO daemon_state(guid, key, value, ts) VALUES ('', 'skipped', "
           "'4', 1)");
  kest::test::TempDir empty;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string message;
  } cases[] = {
      {"escape sequence in the address",
       {"device", "add", "--ip", "127.0.0.41\x1b[2J", "--os", "linux"},
       "",
       "the address must not contain control characters: 127.0.0.41\\x1b[2J"},
      {"newline in the user",
       {"device", "add", "--ip", "127.0.0.41", "--os", "linux", "--user", "ops\nroot"},
       "",
       "the user name must not contain control characters: ops\\nroot"},
      {"C1 control (U+009B) in the user",
       {"device", "add", "--ip", "127.0.0.41", "--os", "linux", "--user", "ops\xc2\x9b"},
       "",
       "the user name must not contain control characters: ops\\u009b"},
      {"lone C1 byte in the user",
       {"device", "add", "--ip", "127.0.0.41", "--os", "linux", "--user", "ops\x9b"},
       "",
       "the user name must not contain control characters: ops\\x9b"},
      {"DEL in the user",
       {"device", "add", "--ip", "127.0.0.41", "--os", "linux", "--user", "ops\x7f"},
       "",
       "the user name must not contain control characters: ops\\x7f"},
      {"escape sequence in the domain",
       {"device", "add", "--ip", "127.0.0.41", "--os", "windows", "--user", "adm", "--domain",
        "CORP\x1b]0;x\x07"},
       "",
       "the domain must not contain control characters: CORP\\x1b]0;x\\x07"},
      {"zero byte in a password from stdin",
       {"device", "add", "--ip", "127.0.0.41", "--os", "linux", "--user", "ops",
        "--password-stdin"},
       std::string("hunter\0two\n", 11),
       "the password contains a zero byte"},
      {"escape in a password",
       {"device", "add", "--ip", "127.0.0.41", "--os", "linux", "--user", "ops",
        "--password-stdin"},
       "pw\x1b[0m\n",
       "the password must not contain control characters"},
      {"C1 control (U+0085) in a password",
       {"device", "add", "--ip", "127.0.0.41", "--os", "linux", "--user", "ops",
        "--password-stdin"},
       "pw\xc2\x85x\n",
       "the password must not contain control characters"},
      {"empty user with a password",
       {"device", "add", "--ip", "127.0.0.41", "--os", "linux", "--user", "", "--password-stdin"},
       "hunter2\n",
       "a password needs a user name"},
      {"no user with a password",
       {"device", "add", "--ip", "127.0.0.41", "--os", "linux", "--password-stdin"},
       "hunter2\n",
       "a password needs a user name"},
      {"domain without a user",
       {"device", "add", "--ip", "127.0.0.41", "--os", "windows", "--domain", "CORP"},
       "",
       "a domain needs a user name"},
      {"escape sequence in a watched process",
       {"watch", "process", id, "nginx\x1b[31m"},
       "",
       "a watched name must not contain control characters: nginx\\x1b[31m"},
      {"newline in a watched service",
       {"watch", "service", id, "cron\nsshd"},
       "",
       "a watched name must not contain control characters: cron\\nsshd"},
      {"C1 control in a watched service",
       {"watch", "service", id, "cron\xc2\x9b"},
       "",
       "a watched name must not contain control characters: cron\\u009b"},
      {"run state the daemon does not know",
       {"config", "set", "kestresourcemon", "runstate", "stop"},
       "",
       "kestresourcemon/runstate must be run or pause"},
      {"the daemon's status: on",
       {"config", "set", "kestresourcemon", "status", "on"},
       "",
       "kestresourcemon/status is written only by the daemon"},
      {"the daemon's status: off",
       {"config", "set", "kestresourcemon", "status", "off"},
       "",
       "kestresourcemon/status is written only by the daemon"},
      {"the daemon's own figures",
       {"config", "set", "daemon_state", "heartbeat", "host 1"},
       "",
       "daemon_state is written only by the daemon"},
      {"relative SSH directory",
       {"config", "set", "ssh", "dir", "relative/path"},
       "",
       "ssh/dir must be an absolute path"},
      {"newline in the appliance address",
       {"config", "set", "appliance", "ip", "10.0.0.1\n"},
       "",
       "appliance/ip must be an IP address"},
  };
  const std::string before = snapshot(store.path());
  const std::string key_before = kest::test::read_file(store.path() + ".key");
  ASSERT_NE(before.find("[daemon_state]"), std::string::npos);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = ctl(c.args, c.input);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;  // one line
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    EXPECT_EQ(snapshot(store.path()), before);
    EXPECT_EQ(kest::test::read_file(store.path() + ".key"), key_before);

    std::vector<std::string> args = c.args;
    args.insert(args.begin(), std::string(KEST_BIN_DIR) + "/kestctl");
    RunResult fresh = run_program(args, {{"KEST_STORE", empty.path() + "/kest.db"}}, c.input);
    EXPECT_NE(fresh.status, 0);
    EXPECT_NE(fresh.err.find(c.message), std::string::npos) << fresh.err;
    EXPECT_TRUE(std::filesystem::is_empty(empty.path()));
  }
}

// One host, one address: the second spelling of a registered address is
// refused, and addresses are stored and shown in their canonical form.
TEST_F(KestctlTest, AddressesAreStoredInOneForm) {
  struct Case {
    const char* given;
    const char* stored;
    const char* again;  // another spelling of the same host
  } cases[] = {
      {"::ffff:127.0.0.31", "127.0.0.31", "127.0.0.31"},
      {"127.0.0.32", "127.0.0.32", "::FFFF:127.0.0.32"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", "2001:db8::0:1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", "2001:0db8::1:0:0:1"},
      {"fe80:0000::0001", "fe80::1", "FE80::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    RunResult r = ctl({"device", "add", "--ip", c.given, "--os", "linux"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string id = r.out.substr(0, r.out.find('\n'));
    std::string ip;
    Database db;
    ASSERT_TRUE(getdb_guidtoip(db, id, ip));
    EXPECT_EQ(ip, c.stored);
    RunResult again = ctl({"device", "add", "--ip", c.again, "--os", "windows"});
    EXPECT_NE(again.status, 0);
    EXPECT_NE(
        again.err.find(std::string("a device with address ") + c.stored + " is already registered"),
        std::string::npos)
        << again.err;
  }
  EXPECT_EQ(nlohmann::json::parse(ctl({"device", "list", "--json"}).out).size(), std::size(cases));

  const std::pair<const char*, const char*> appliance[] = {
      {"::ffff:10.1.2.3", "10.1.2.3\n"},
      {"2001:DB8::0001", "2001:db8::1\n"},
  };
  for (const auto& [given, stored] : appliance) {
    EXPECT_EQ(ctl({"config", "set", "appliance", "ip", given}).status, 0) << given;
    EXPECT_EQ(ctl({"config", "get", "appliance", "ip"}).out, stored) << given;
  }
}

// Text from a device (its interface and process names) and from the store
// (a user name, the daemon's failure reason) comes out of `stats` and
// `device list` with every control, bidirectional-override and invalid
// byte written out visibly; valid UTF-8 stays; tables keep their columns.
TEST_F(KestctlTest, DeviceAndStoreTextIsShownHarmless) {
  const std::string id = add_linux("127.0.0.42");
  const std::string other = add_linux("127.0.0.43");
  {
    Database db;
    insertdb_networkstat(db, id, "eth0\x1b]0;pwned\x07", "11", "1", "2");
    insertdb_networkstat(db, id, "Intel\xc2\xae PRO/1000", "22", "1", "2");
    insertdb_networkstat(db, id,
                         "\xc3\x9c"
                         "berwachung",
                         "33", "1", "2");
    insertdb_networkstat(db, id, "x\xe2\x80\xaey\xe2\x81\xa6z", "44", "1", "2");
    insertdb_networkstat(db, id, "bad\xff\xfe\xc2\x9b\r", "55", "1", "2");
    insertdb_topprocess(db, id, "1", "\x1b[2J\x1b[Hevil\n  forged row", "0", "0", "0", "0", "0",
                        "0");
    record_poll_status(db, id, false, "login refused\x1b[31m");
  }
  // A stored user name with a line break (an older kestctl took it).
  exec_sql(store.path(), "UPDATE device_users SET username = ?1 WHERE guid = ?2",
           {"ops\n  forged-id  127.0.0.99  GNU/Linux", other});

  RunResult stats = ctl({"stats", id});
  ASSERT_EQ(stats.status, 0) << stats.err;
  RunResult list = ctl({"device", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  for (const RunResult* r : {&stats, &list}) {
    EXPECT_EQ(r->out.find('\x1b'), std::string::npos) << r->out;
    EXPECT_EQ(r->out.find('\x07'), std::string::npos);
    EXPECT_EQ(r->out.find('\r'), std::string::npos);
    EXPECT_EQ(r->out.find("\xe2\x80\xae"), std::string::npos);  // U+202E
    EXPECT_EQ(r->out.find("\xe2\x81\xa6"), std::string::npos);  // U+2066
    EXPECT_EQ(r->out.find("\xc2\x9b"), std::string::npos);      // U+009B
    EXPECT_TRUE(valid_utf8(r->out)) << r->out;
  }
  for (const char* shown : {"eth0\\x1b]0;pwned\\x07", "Intel\xc2\xae PRO/1000",
                            "\xc3\x9c"
                            "berwachung",
                            "x\\u202ey\\u2066z", "bad\\xff\\xfe\\u009b\\r",
                            "\\x1b[2J\\x1b[Hevil\\n  forged row", "login refused\\x1b[31m"}) {
    EXPECT_NE(stats.out.find(shown), std::string::npos) << shown << "\n" << stats.out;
  }
  // Every row of the table starts its second column where the header does.
  const std::vector<std::string> net = table_of(stats.out, "networkstat");
  ASSERT_EQ(net.size(), 7u) << stats.out;
  const std::size_t col = column_of(net[1], "utilisation");
  const char* values[] = {"11", "22", "33", "44", "55"};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(column_of(net[i + 2], std::string(" ") + values[i] + " ") + 1, col) << net[i + 2];
  }
  // No forged rows: a title, a header and two devices.
  const std::vector<std::string> rows = lines_of(list.out);
  ASSERT_EQ(rows.size(), 4u) << list.out;
  EXPECT_NE(rows[3].find("ops\\n  forged-id  127.0.0.99  GNU/Linux"), std::string::npos)
      << list.out;
  EXPECT_EQ(column_of(rows[3], "never"), column_of(rows[1], "last_success")) << list.out;

  // Scripts get the text itself, escaped by JSON; bytes that are not UTF-8
  // do not end the program.
  RunResult json = ctl({"stats", id, "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  auto j = nlohmann::json::parse(json.out);
  EXPECT_EQ(j["networkstat"][0]["interface"], "eth0\x1b]0;pwned\x07");
  EXPECT_EQ(j["networkstat"][1]["interface"], "Intel\xc2\xae PRO/1000");
  EXPECT_EQ(json.out.find('\x1b'), std::string::npos);
}

// The daemon counts as "on" only while its heartbeat is fresh and, on this
// host, its process is alive: after a kill -9 the store's "on" is stale.
TEST_F(KestctlTest, StatusTrustsOnlyAFreshHeartbeatOfALiveDaemon) {
  { Database db; }  // the store, with its tables
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  pid_t dead = 0;
  {
    kest::test::BackgroundProcess victim({"sleep", "600"});
    victim.signal(SIGKILL);
    ASSERT_TRUE(victim.wait(30s));
    dead = victim.pid();
  }
  const std::string me = std::to_string(getpid());
  const std::int64_t now = now_ms();
  struct Case {
    const char* name;
    std::string heartbeat;  // "" = none
    std::int64_t age_ms;
    bool on;
  } cases[] = {
      {"never seen", "", 0, false},
      {"fresh, this host, live pid", std::string(host) + " " + me, 1000, true},
      {"fresh, this host, killed with -9", std::string(host) + " " + std::to_string(dead), 1000,
       false},
      {"60 s old, this host, live pid", std::string(host) + " " + me, 60000, false},
      {"16 s old (over three periods)", std::string(host) + " " + me, 16000, false},
      {"a minute ahead of the clock", std::string(host) + " " + me, -60000, false},
      {"fresh, another host (its pid is not ours to check)", "kest-other-host 1", 1000, true},
      {"60 s old, another host", "kest-other-host 1", 60000, false},
      {"fresh, this host, no pid", std::string(host), 1000, false},
  };
  exec_sql(store.path(),
           "INSERT INTO kestcfg(section, key, value) VALUES ('kestresourcemon', "
           "'status', 'on')");  // what a killed daemon leaves
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec_sql(store.path(), "DELETE FROM daemon_state WHERE key = 'heartbeat'");
    if (!c.heartbeat.empty())
      set_daemon_row(store.path(), "heartbeat", c.heartbeat, now - c.age_ms);
    RunResult json = ctl({"status", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    auto st = nlohmann::json::parse(json.out);
    EXPECT_EQ(st["daemon"], c.on ? "on" : "off");
    const std::string seen = kest::admin::iso_time(now - c.age_ms);
    if (c.heartbeat.empty()) {
      EXPECT_TRUE(st["last_seen"].is_null());
      EXPECT_TRUE(st["heartbeat"].is_null());
    } else {
      EXPECT_EQ(st["last_seen"], seen);
      EXPECT_EQ(st["heartbeat"]["at"], seen);
    }
    const std::string text = ctl({"status"}).out;
    const std::string line = lines_of(text).at(0);
    if (c.on) {
      EXPECT_EQ(line.rfind("daemon:             on (pid ", 0), 0u) << text;
    } else if (c.heartbeat.empty()) {
      EXPECT_EQ(line, "daemon:             not running (never seen)") << text;
    } else {
      EXPECT_EQ(line, "daemon:             not running (last seen " + seen + ")") << text;
    }
  }

  // The store failures the daemon counted, its last one, and skipped polls.
  EXPECT_EQ(nlohmann::json::parse(ctl({"status", "--json"}).out)["store_failures"], 0);
  EXPECT_TRUE(nlohmann::json::parse(ctl({"status", "--json"}).out)["last_store_failure"].is_null());
  EXPECT_EQ(ctl({"status"}).out.find("last store failure"), std::string::npos);
  set_daemon_row(store.path(), "store_failures", "3", now - 2000);
  set_daemon_row(store.path(), "last_store_failure",
                 "store /x/kest.db: commit: disk I/O error\x1b[2J", now - 2000);
  {
    Database db;
    const std::string id = add_linux("127.0.0.44");
    add_skipped_poll(db, id);
    add_skipped_poll(db, id);
  }
  auto st = nlohmann::json::parse(ctl({"status", "--json"}).out);
  EXPECT_EQ(st["store_failures"], 3);
  EXPECT_EQ(st["last_store_failure"]["what"], "store /x/kest.db: commit: disk I/O error\x1b[2J");
  EXPECT_EQ(st["last_store_failure"]["at"], kest::admin::iso_time(now - 2000));
  EXPECT_EQ(st["skipped_polls"], 2);
  EXPECT_EQ(st["runstate"], "run");  // the keys of before stay
  EXPECT_EQ(st["devices"], 1);
  EXPECT_EQ(st["store"], store.path());
  const std::string text = ctl({"status"}).out;
  EXPECT_NE(text.find("\nskipped polls:      2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nstore failures:     3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nlast store failure: " + kest::admin::iso_time(now - 2000) +
                      " store /x/kest.db: commit: disk I/O error\\x1b[2J\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

// The size of the daemon's worker pool: a whole number from 1 to 1000.
// Anything else is refused with one line and no change; unset reads 10.
TEST_F(KestctlTest, WorkersSettingIsAWholeNumberFromOneToAThousand) {
  EXPECT_EQ(ctl({"config", "get", "kestresourcemon", "workers"}).out, "10\n");
  const std::string message = "kestresourcemon/workers must be a whole number from 1 to 1000";
  struct Case {
    const char* name;
    std::vector<std::string> value;  // after "config set kestresourcemon workers"
  } refused[] = {
      {"zero", {"0"}},
      {"one past the top", {"1001"}},
      {"far past int", {"99999999999999999999"}},
      {"negative", {"--", "-5"}},
      {"fraction", {"10.5"}},
      {"exponent", {"1e3"}},
      {"plus sign", {"+10"}},
      {"leading blank", {" 10"}},
      {"trailing text", {"10x"}},
      {"word", {"ten"}},
  };
  { Database db; }  // the store, with its tables
  const std::string before = snapshot(store.path());
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"config", "set", "kestresourcemon", "workers"};
    args.insert(args.end(), c.value.begin(), c.value.end());
    RunResult r = ctl(args);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kestctl: " + message + "\n");
    EXPECT_EQ(snapshot(store.path()), before);
  }
  for (const char* good : {"1", "1000", "25"}) {
    SCOPED_TRACE(good);
    EXPECT_EQ(ctl({"config", "set", "kestresourcemon", "workers", good}).status, 0);
    EXPECT_EQ(ctl({"config", "get", "kestresourcemon", "workers"}).out, std::string(good) + "\n");
  }
  // The store connections the workers share: at least one beyond the
  // daemon's own three.
  for (const char* bad : {"3", "65"}) {
    RunResult r = ctl({"config", "set", "store", "connections", bad});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err, "kestctl: store/connections must be a whole number from 4 to 64\n");
  }
  EXPECT_EQ(ctl({"config", "set", "store", "connections", "4"}).status, 0);
  // The metrics endpoint's address: an IP address and a port, or empty.
  EXPECT_EQ(ctl({"config", "get", "metrics", "listen"}).out, "\n");
  RunResult named = ctl({"config", "set", "metrics", "listen", "localhost:9577"});
  EXPECT_NE(named.status, 0);
  EXPECT_EQ(named.err,
            "kestctl: metrics/listen: \"localhost:9577\" is not ADDRESS:PORT with an IP address "
            "(for example 127.0.0.1:9577)\n");
  for (const char* good : {"127.0.0.1:9577", "[::1]:9577", ""}) {
    EXPECT_EQ(ctl({"config", "set", "metrics", "listen", good}).status, 0) << good;
  }
  // The WMI client: a program name or an absolute path, nothing the shell
  // would read as more than one word; empty picks wmic or kest-wmic.
  EXPECT_EQ(ctl({"config", "get", "wmi", "client"}).out, "\n");
  for (const char* bad : {"wmic; id", "bin/kest-wmic", "kest wmic", "$(id)", "-x"}) {
    RunResult r = ctl({"config", "set", "wmi", "client", "--", bad});
    EXPECT_NE(r.status, 0) << bad;
    EXPECT_EQ(r.err.rfind("kestctl: wmi/client must be a program name", 0), 0u) << r.err;
  }
  for (const char* good : {"kest-wmic", "/usr/local/bin/kest-wmic", "wmic", ""}) {
    EXPECT_EQ(ctl({"config", "set", "wmi", "client", good}).status, 0) << good;
  }
}

// The last pass the daemon completed (how long, how many polled and passed
// over) and the last one that overran its interval, in text and --json.
TEST_F(KestctlTest, StatusShowsTheLastPassAndTheLastOverrun) {
  { Database db; }
  auto st = nlohmann::json::parse(ctl({"status", "--json"}).out);
  EXPECT_TRUE(st["last_pass"].is_null());
  EXPECT_TRUE(st["last_overrun"].is_null());
  EXPECT_EQ(st["overruns"], 0);
  EXPECT_NE(ctl({"status"}).out.find("\nlast pass:          none completed yet\n"),
            std::string::npos);

  const std::int64_t slow_at = now_ms() - 60000, quick_at = now_ms() - 30000;
  {
    Database db;
    ASSERT_TRUE(record_pass(db, slow_at, 23400, 7, 2, 15));
  }
  st = nlohmann::json::parse(ctl({"status", "--json"}).out);
  EXPECT_EQ(st["last_pass"]["started_at"], kest::admin::iso_time(slow_at));
  EXPECT_EQ(st["last_pass"]["duration_ms"], 23400);
  EXPECT_EQ(st["last_pass"]["polled"], 7);
  EXPECT_EQ(st["last_pass"]["skipped"], 2);
  EXPECT_EQ(st["last_pass"]["pollintv"], 15);
  EXPECT_EQ(st["last_pass"]["overran"], true);
  EXPECT_EQ(st["overruns"], 1);
  EXPECT_EQ(st["last_overrun"]["started_at"], kest::admin::iso_time(slow_at));
  EXPECT_EQ(st["last_overrun"]["duration_ms"], 23400);
  std::string text = ctl({"status"}).out;
  EXPECT_NE(text.find("\nlast pass:          23.4 s from " + kest::admin::iso_time(slow_at) +
                      ", 7 polled, 2 passed over, longer than the poll interval of 15 s\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\noverruns:           1 (last: 23.4 s from " +
                      kest::admin::iso_time(slow_at) + ")\n"),
            std::string::npos)
      << text;

  // A later pass within its interval: the last pass changes, the overrun
  // stays on record.
  {
    Database db;
    ASSERT_TRUE(record_pass(db, quick_at, 1200, 3, 0, 15));
  }
  st = nlohmann::json::parse(ctl({"status", "--json"}).out);
  EXPECT_EQ(st["last_pass"]["started_at"], kest::admin::iso_time(quick_at));
  EXPECT_EQ(st["last_pass"]["duration_ms"], 1200);
  EXPECT_EQ(st["last_pass"]["polled"], 3);
  EXPECT_EQ(st["last_pass"]["skipped"], 0);
  EXPECT_EQ(st["last_pass"]["overran"], false);
  EXPECT_EQ(st["overruns"], 1);
  EXPECT_EQ(st["last_overrun"]["duration_ms"], 23400);
  EXPECT_EQ(st["skipped_polls"], 0);  // the keys of before stay
  EXPECT_EQ(st["runstate"], "run");
  text = ctl({"status"}).out;
  EXPECT_NE(text.find("\nlast pass:          1.2 s from " + kest::admin::iso_time(quick_at) +
                      ", 3 polled, 0 passed over\n"),
            std::string::npos)
      << text;
}

// Each poller's own rows: on/off, its last pass and its heartbeat; a poller
// whose heartbeat went stale without saying "off" is "silent".
TEST_F(KestctlTest, StatusShowsEachPollersStateAndLastPass) {
  const std::int64_t pass_at = now_ms() - 20000;
  for (const char* poller : {"pa", "pb"}) {
    setenv("KEST_POLLER", poller, 1);
    Database db;
    ASSERT_TRUE(record_heartbeat(db));
    ASSERT_TRUE(record_poller_status(db, true));
  }
  {
    Database db;  // as pb, the last one set
    ASSERT_TRUE(record_pass(db, pass_at, 2300, 4, 1, 15));
    ASSERT_TRUE(record_poller_status(db, false));
  }
  unsetenv("KEST_POLLER");
  // pa beat last a minute ago and never said "off".
  exec_sql(store.path(),
           "UPDATE daemon_state SET ts = CAST(?1 AS INTEGER) WHERE guid = 'poller:pa'",
           {std::to_string(now_ms() - 60000)});
  const auto st = nlohmann::json::parse(ctl({"status", "--json"}).out);
  ASSERT_EQ(st["pollers"].size(), 2u) << st.dump();
  EXPECT_EQ(st["pollers"][0]["id"], "pa");
  EXPECT_EQ(st["pollers"][0]["state"], "silent");
  EXPECT_TRUE(st["pollers"][0]["last_pass"].is_null());
  EXPECT_EQ(st["pollers"][1]["id"], "pb");
  EXPECT_EQ(st["pollers"][1]["state"], "off");
  EXPECT_EQ(st["pollers"][1]["last_pass"]["started_at"], kest::admin::iso_time(pass_at));
  EXPECT_EQ(st["pollers"][1]["last_pass"]["duration_ms"], 2300);
  EXPECT_EQ(st["pollers"][1]["last_pass"]["polled"], 4);
  EXPECT_EQ(st["pollers"][1]["last_pass"]["skipped"], 1);
  // The daemon-wide last pass is the same pass.
  EXPECT_EQ(st["last_pass"]["polled"], 4);
  const std::string text = ctl({"status"}).out;
  EXPECT_NE(text.find(", off, 0 devices, last pass 2.3 s from " + kest::admin::iso_time(pass_at) +
                      " (4 polled, 1 passed over), last heartbeat "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(", silent, 0 devices, no pass completed yet, last heartbeat "),
            std::string::npos)
      << text;
}

// A host key changed on purpose: `device forget-hostkey` (by identifier or
// address) removes the device's pinned keys at the configured port and
// nothing else, and known_hosts keeps its owner and mode (the daemon trusts
// only a file of its own user).
TEST_F(KestctlTest, ForgetHostKeyRemovesOnlyThatHostsKeys) {
  const std::string id = add_linux("127.0.6.1");
  add_linux("127.0.6.2");
  ASSERT_EQ(ctl({"config", "set", "ssh", "port", "2222"}).status, 0);
  kest::test::TempDir ssh;
  ASSERT_EQ(ctl({"config", "set", "ssh", "dir", ssh.path()}).status, 0);
  const std::string known = ssh.path() + "/known_hosts";
  const std::string key = " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIExample\n";
  const std::string before =
      "# pinned by the daemon\n"
      "[127.0.6.1]:2222" +
      key + "127.0.6.1" + key +  // port 22: another entry
      "[127.0.6.2]:2222" + key + "[127.0.6.10]:2222,[127.0.6.1]:2222" + key +
      "[127.0.6.1]:2222 ecdsa-sha2-nistp256 AAAAE2Vj\n";
  kest::test::write_file(known, before, 0640);
  ASSERT_EQ(::chown(known.c_str(), 65534, 65534), 0);

  const RunResult r = ctl({"device", "forget-hostkey", id});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("forgot the pinned key of 127.0.6.1 port 2222"), std::string::npos) << r.out;
  EXPECT_EQ(kest::test::read_file(known),
            "# pinned by the daemon\n"
            "127.0.6.1" +
                key + "[127.0.6.2]:2222" + key + "[127.0.6.10]:2222" + key);
  struct stat st {};
  ASSERT_EQ(::stat(known.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Again, and by address: nothing left to forget; an unknown device fails.
  EXPECT_NE(ctl({"device", "forget-hostkey", "127.0.6.1"}).out.find("no key of 127.0.6.1"),
            std::string::npos);
  const RunResult unknown = ctl({"device", "forget-hostkey", "127.0.6.99"});
  EXPECT_NE(unknown.status, 0);
  EXPECT_NE(unknown.err.find("no device with identifier, address or name 127.0.6.99"),
            std::string::npos)
      << unknown.err;
}

// A password rotated, a user or domain changed: `device set` changes the
// login in place; the identifier, the watches and the stored figures stay.
TEST_F(KestctlTest, DeviceSetChangesTheLoginInPlace) {
  const std::string id = add_linux("127.0.8.1");
  ASSERT_EQ(ctl({"watch", "process", id, "sshd"}).status, 0);
  {
    Database db;
    insertdb_memstat(db, id, "25", "2000", "1500");
  }
  RunResult r = ctl({"device", "set", id, "--user", "monitor", "--password-stdin"}, "n3w pw\n");
  ASSERT_EQ(r.status, 0) << r.err;
  {
    db_deviceusers users("127.0.8.1");
    ASSERT_EQ(users.usernames.size(), 1u);
    EXPECT_EQ(users.usernames[0], "monitor");
    EXPECT_EQ(users.passwords[0], "n3w pw");
  }
  // Only the domain: user and password stay.
  ASSERT_EQ(ctl({"device", "set", id, "--domain", "CORP"}).status, 0);
  {
    db_deviceusers users("127.0.8.1");
    EXPECT_EQ(users.usernames[0], "monitor");
    EXPECT_EQ(users.domain_names[0], "CORP");
    EXPECT_EQ(users.passwords[0], "n3w pw");
  }
  const auto devices = nlohmann::json::parse(ctl({"device", "list", "--json"}).out);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["id"], id);
  const auto stats = nlohmann::json::parse(ctl({"stats", id, "--json"}).out);
  EXPECT_EQ(stats["processmonitor"][0]["name"], "sshd");
  EXPECT_EQ(stats["memstat"][0]["total_mb"], 2000);
  // A device registered without a user gets one; refusals change nothing.
  const RunResult bare = ctl({"device", "add", "--ip", "127.0.8.2", "--os", "linux"});
  const std::string bare_id = bare.out.substr(0, bare.out.find('\n'));
  EXPECT_EQ(ctl({"device", "set", bare_id, "--user", "ops"}).status, 0);
  EXPECT_EQ(db_deviceusers("127.0.8.2").usernames, std::vector<std::string>{"ops"});
  struct Refusal {
    std::vector<std::string> args;
    const char* message;
  } refusals[] = {
      {{"device", "set", id}, "nothing to change"},
      {{"device", "set", "no-such-id", "--user", "x"},
       "no device with identifier, address or name no-such-id"},
      {{"device", "set", id, "--user", ""}, "user"},
  };
  for (const Refusal& c : refusals) {
    RunResult bad = ctl(c.args);
    EXPECT_NE(bad.status, 0) << c.args.back();
    EXPECT_NE(bad.err.find(c.message), std::string::npos) << bad.err;
  }
  db_deviceusers after("127.0.8.1");
  EXPECT_EQ(after.usernames[0], "monitor");
  EXPECT_EQ(after.passwords[0], "n3w pw");
}

// A device carries a name (its own, or the host's until one is given),
// shown in lists, and is found by its identifier, address, name or an
// identifier prefix wherever a command takes a device.
TEST_F(KestctlTest, DevicesAreFoundByNameAddressOrIdentifierPrefix) {
  const RunResult added = ctl({"device", "add", "--ip", "127.0.8.11", "--os", "linux", "--user",
                               "u", "--name", "web1", "--password-stdin"},
                              "pw\n");
  ASSERT_EQ(added.status, 0) << added.err;
  const std::string web = added.out.substr(0, added.out.find('\n'));
  const std::string db_id = add_linux("127.0.8.12");
  const std::string other = add_linux("127.0.8.13");
  {
    Database db;  // what the daemon stores at a first poll: the host's own name
    ASSERT_TRUE(setdb_device_hostname(db, db_id, "db-host"));
    ASSERT_TRUE(setdb_device_hostname(db, other, "db-host2"));
    ASSERT_TRUE(setdb_device_hostname(db, db_id, "not-again"));  // stored once only
  }
  // Every form of reference reaches the same device.
  for (const std::string& reference : {web, std::string("web1"), std::string("127.0.8.11"),
                                       std::string("::ffff:127.0.8.11"), web.substr(0, 8)}) {
    SCOPED_TRACE(reference);
    const RunResult r = ctl({"watch", "service", reference, "cron"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  {
    Database db;
    EXPECT_EQ(kest::admin::latest_rows(db, web, "services").size(), 1u);
  }
  const auto list = nlohmann::json::parse(ctl({"device", "list", "--json"}).out);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["name"], "web1");
  EXPECT_EQ(list[1]["name"], "");
  EXPECT_EQ(list[1]["hostname"], "db-host");
  const std::string table = ctl({"device", "list"}).out;
  EXPECT_NE(table.find("web1"), std::string::npos) << table;
  EXPECT_NE(table.find("db-host "), std::string::npos) << table;
  // The host's name finds it until the operator names it; then the new name.
  EXPECT_EQ(ctl({"stats", "db-host"}).status, 0);
  ASSERT_EQ(ctl({"device", "set", "db-host", "--name", "orders-db"}).status, 0);
  EXPECT_EQ(ctl({"stats", "orders-db"}).status, 0);
  // A name shared by two devices, a prefix too short or shared: refused,
  // naming the candidates.
  ASSERT_EQ(ctl({"device", "set", other, "--name", "orders-db"}).status, 0);
  struct Refusal {
    std::vector<std::string> args;
    std::string message;
  } refusals[] = {
      {{"stats", "orders-db"},
       "\"orders-db\" names 2 devices: " + db_id + " (127.0.8.12) " + other +
           " (127.0.8.13); give the identifier"},
      {{"stats", web.substr(0, 3)}, "no device with identifier, address or name"},
      {{"device", "set", web, "--name", "127.0.0.1"}, "must not be an address"},
      {{"device", "set", web, "--name", other}, "must not have the form of an identifier"},
      {{"device", "set", web, "--name", "a\x1b[2J"}, "control characters"},
      {{"device", "set", web, "--name", std::string(65, 'n'), "--user", "x"}, "at most 64 bytes"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.args[1]);
    const RunResult bad = ctl(c.args);
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.err.find(c.message), std::string::npos) << bad.err;
  }
  // Nothing of a refused change happened, the login included.
  EXPECT_EQ(db_deviceusers("127.0.8.11").usernames, std::vector<std::string>{"u"});
  EXPECT_EQ(nlohmann::json::parse(ctl({"device", "list", "--json"}).out)[0]["name"], "web1");
  // An empty name gives the host's own back.
  ASSERT_EQ(ctl({"device", "set", other, "--name", ""}).status, 0);
  EXPECT_EQ(ctl({"stats", "db-host2"}).status, 0);
}

// A process watched by its full command line: the pattern is checked here
// (PCRE2), the form is stored and shown, and Windows devices refuse it.
TEST_F(KestctlTest, WatchByCommandLine) {
  const std::string id = add_linux("127.0.8.21");
  const RunResult windows = ctl({"device", "add", "--ip", "127.0.8.22", "--os", "windows", "--user",
                                 "Administrator", "--password-stdin"},
                                "pw\n");
  ASSERT_EQ(windows.status, 0) << windows.err;
  const std::string windows_id = windows.out.substr(0, windows.out.find('\n'));
  RunResult r = ctl({"watch", "process", id, "--command-line", "nginx: master process"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(ctl({"watch", "process", id, "sshd"}).status, 0);
  const auto stats = nlohmann::json::parse(ctl({"stats", id, "--json"}).out);
  ASSERT_EQ(stats["processmonitor"].size(), 2u) << stats.dump();
  EXPECT_EQ(stats["processmonitor"][0]["name"], "nginx: master process");
  EXPECT_EQ(stats["processmonitor"][0]["matches"], "args");
  EXPECT_EQ(stats["processmonitor"][1]["matches"], "name");
  struct Refusal {
    std::vector<std::string> args;
    const char* message;
  } refusals[] = {
      {{"watch", "process", id, "--command-line", "nginx("}, "not a valid pattern"},
      {{"watch", "service", id, "--command-line", "cron"}, "for process watches"},
      {{"watch", "process", windows_id, "--command-line", "svchost"}, "for Linux devices"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.args[3]);
    r = ctl(c.args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // Unwatched by its text, as any watch.
  EXPECT_EQ(ctl({"unwatch", "process", id, "nginx: master process"}).status, 0);
}
