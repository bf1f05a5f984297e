// The real daemon binary: its command line, start and orderly stop, and the
// scheduler's pause, on a throwaway store.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "contracts/kest_store.h"
#include "harness/process.h"
#include "harness/temp_store.h"
#include "kest_admin.h"
#include "kest_statement.h"

using namespace std::chrono_literals;
using kest::test::BackgroundProcess;
using kest::test::run_program;
using kest::test::wait_until;

namespace {

const std::string kDaemon = std::string(KEST_BIN_DIR) + "/kestresourcemon";

const std::string kUsage =
    "Usage: kest_discovery options \n"
    " -h --help            Display this usage information.\n"
    " -d --nodaemon        Runs in debug mode.\n"
    " -v --verbose         Be verbose while running; can \n"
    "                      be specified multiple times to increase the \n"
    "                      diagnostic level.\n";

}  // namespace

TEST(DaemonCommandLine, UsageAndExitStatus) {
  kest::test::TempStore store;
  struct Case {
    std::vector<std::string> args;
    int status;
    bool on_stdout;
  } cases[] = {
      {{"-h"}, 0, true},  {{"--help"}, 0, true},
      {{"-dh"}, 0, true}, {{"-h", "-v"}, 0, true},
      {{"-v"}, 1, false}, {{"--verbose"}, 1, false},
      {{"-x"}, 1, false}, {{"-d", "--bogus"}, 1, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{kDaemon};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_program(argv, {}, "", 20s);
    std::string label = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.status, c.status) << label;
    if (c.on_stdout) {
      EXPECT_EQ(r.out, kUsage) << label;
      EXPECT_EQ(r.err, "") << label;
    } else {
      EXPECT_EQ(r.out, "") << label;
      // getopt's own diagnostic first, then the usage text.
      ASSERT_GT(r.err.size(), kUsage.size()) << label;
      EXPECT_EQ(r.err.substr(r.err.size() - kUsage.size()), kUsage) << label;
    }
  }
  // Nothing was started: the store was never marked running.
  EXPECT_EQ(kest::test::read_setting("kestresourcemon", "status"), "");
}

TEST(DaemonLifecycle, StoresOnThenOffAndStopsPromptlyOnSignal) {
  struct Case {
    std::vector<std::string> args;
    int sig;
  } cases[] = {
      {{}, SIGTERM},
      {{"-d"}, SIGINT},
      {{"--nodaemon", "extra-argument"}, SIGTERM},
  };
  for (const auto& c : cases) {
    kest::test::TempStore store;
    std::vector<std::string> argv{kDaemon};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    BackgroundProcess daemon(argv, {{"KEST_STORE", store.path()}});
    ASSERT_TRUE(wait_until(
        [] { return kest::test::read_setting("kestresourcemon", "status") == "on"; }, 20s))
        << daemon.err();
    auto start = std::chrono::steady_clock::now();
    daemon.signal(c.sig);
    ASSERT_TRUE(daemon.wait(15s)) << "no stop after signal " << c.sig;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(daemon.status(), 0);
    EXPECT_EQ(kest::test::read_setting("kestresourcemon", "status"), "off");
    EXPECT_NE(daemon.out().find("sighandler sending quit message...\n"), std::string::npos);
  }
}

TEST(DaemonLifecycle, UnusableStoreIsFatalWithItsPath) {
  auto r = run_program({kDaemon}, {{"KEST_STORE", "/nonexistent-kest-dir/kest.db"}}, "", 20s);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("/nonexistent-kest-dir/kest.db"), std::string::npos) << r.err;
}

TEST(DaemonScheduling, PausedDaemonPollsNothingUntilResumed) {
  kest::test::TempStore store;
  {
    Database db;
    std::string guid, err;
    // A device whose SSH port refuses at once: each poll prints one line.
    ASSERT_TRUE(
        kest::admin::add_device(db, "127.0.0.1", "GNU/Linux", "nobody", "", "x", true, guid, err));
    insertdb_kestcfg(db, "ssh", "port", "1");
    insertdb_kestcfg(db, "kestresourcemon", "pollintv", "1");
    insertdb_kestcfg(db, "kestresourcemon", "runstate", "pause");
    insertdb_kestcfg(db, "appliance", "ip", "127.0.9.254");  // not the device
  }
  BackgroundProcess daemon({kDaemon}, {{"KEST_STORE", store.path()}});
  ASSERT_TRUE(wait_until(
      [] { return kest::test::read_setting("kestresourcemon", "status") == "on"; }, 20s));
  // Three paused passes, then resume.
  std::this_thread::sleep_for(3s);
  daemon.signal(SIGSTOP);  // freeze output while reading it
  std::string paused_out = daemon.out();
  daemon.signal(SIGCONT);
  EXPECT_EQ(paused_out.find("open_ssh_session failed"), std::string::npos) << paused_out;
  {
    Database db;
    insertdb_kestcfg(db, "kestresourcemon", "runstate", "Pause");  // not a pause: case differs
  }
  EXPECT_TRUE(wait_until(
      [&] { return daemon.out().find("open_ssh_session failed") != std::string::npos; }, 30s))
      << daemon.out();
  daemon.signal(SIGTERM);
  ASSERT_TRUE(daemon.wait(30s));
  EXPECT_EQ(daemon.status(), 0) << daemon.err();
  EXPECT_EQ(kest::test::read_setting("kestresourcemon", "status"), "off");
}

// The daemon holds every device's password: it is not dumpable (no core
// file, and no other process of its user may read its memory). The kernel
// shows that by giving a non-dumpable process's /proc files to root, so the
// daemon runs here as an unprivileged user (nobody) to tell the two apart.
TEST(DaemonHardening, NotDumpable) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as another user";
  kest::test::TempDir dir;
  const uid_t nobody = 65534;
  ASSERT_EQ(::chown(dir.path().c_str(), nobody, nobody), 0);
  const std::string path = dir.path() + "/kest.db";
  BackgroundProcess daemon(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kDaemon},
      {{"KEST_STORE", path}});
  const std::string proc = "/proc/" + std::to_string(daemon.pid());
  // Running as nobody, the store made and marked "on" (by then SIGTERM is
  // the daemon's to handle).
  auto status_on = [&] {
    sqlite3* db = nullptr;
    bool on = false;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db,
                             "SELECT value FROM kestcfg WHERE section = 'kestresourcemon' AND "
                             "key = 'status'",
                             -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW) {
        on = std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) == "on";
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return on;
  };
  ASSERT_TRUE(wait_until(
      [&] {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && st.st_uid == nobody &&
               kest::test::read_file(proc + "/status").find("Uid:\t65534") != std::string::npos &&
               status_on();
      },
      20s))
      << daemon.err();
  struct stat st {};
  ASSERT_EQ(::stat((proc + "/environ").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "a dumpable process's /proc files belong to its own user";
  daemon.signal(SIGTERM);
  ASSERT_TRUE(daemon.wait(30s));
  EXPECT_EQ(daemon.status(), 0) << daemon.err();
}

// While the daemon runs its heartbeat names its host and pid and is
// renewed every few seconds, whatever the passes do.
TEST(DaemonLifecycle, HeartbeatNamesHostAndPidAndIsRenewed) {
  kest::test::TempStore store;
  {
    Database db;
    insertdb_kestcfg(db, "kestresourcemon", "pollintv", "3600");
  }
  BackgroundProcess daemon({kDaemon}, {{"KEST_STORE", store.path()}});
  auto heartbeat = [] {
    Database db;
    std::pair<std::string, long long> beat{"", 0};
    kest::store::Stmt st =
        db.statement("SELECT value, ts FROM daemon_state WHERE guid = '' AND key = 'heartbeat'");
    if (st.row()) beat = {st.text_at(0), st.int_at(1)};
    return beat;
  };
  ASSERT_TRUE(wait_until([&] { return heartbeat().second != 0; }, 20s)) << daemon.err();
  const auto first = heartbeat();
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(first.first, std::string(host) + " " + std::to_string(daemon.pid()));
  EXPECT_TRUE(wait_until([&] { return heartbeat().second > first.second; }, 20s));
  // With the daemon's release, which kestctl shows beside its own.
  const auto status = run_program({std::string(KEST_BIN_DIR) + "/kestctl", "status", "--json"},
                                  {{"KEST_STORE", store.path()}}, "", 30s);
  EXPECT_EQ(nlohmann::json::parse(status.out, nullptr, false)["daemon_version"], KEST_VERSION)
      << status.out;
  EXPECT_EQ(run_program({std::string(KEST_BIN_DIR) + "/kestctl", "--version"}, {}, "", 30s).out,
            std::string("kestctl ") + KEST_VERSION + "\n");
  daemon.signal(SIGTERM);
  ASSERT_TRUE(daemon.wait(30s));
  EXPECT_EQ(daemon.status(), 0) << daemon.err();
}

// A poller name is one live poller. A second daemon under the name of a
// running one refuses to start, naming both, and leaves the first's rows
// alone; a fresh heartbeat of another host holds the name too; one of a
// pid on this host that no longer runs (a crash) or one that said "off"
// does not.
TEST(DaemonLifecycle, OnePollerPerName) {
  kest::test::TempStore store;
  {
    Database db;
    insertdb_kestcfg(db, "kestresourcemon", "pollintv", "3600");
  }
  const std::map<std::string, std::string> env{{"KEST_STORE", store.path()}, {"KEST_POLLER", "pa"}};
  char host_name[256] = {};
  gethostname(host_name, sizeof host_name - 1);
  const std::string host = host_name;
  const auto beat = [] {
    Database db;
    kest::store::Stmt st = db.statement(
        "SELECT value FROM daemon_state WHERE guid = 'poller:pa' AND key = 'heartbeat'");
    return st.row() ? st.text_at(0) : std::string();
  };
  const auto status = [] {
    Database db;
    kest::store::Stmt st =
        db.statement("SELECT value FROM daemon_state WHERE guid = 'poller:pa' AND key = 'status'");
    return st.row() ? st.text_at(0) : std::string();
  };
  {
    BackgroundProcess first({kDaemon}, env);
    const std::string first_beat = host + " " + std::to_string(first.pid());
    ASSERT_TRUE(wait_until([&] { return beat() == first_beat && status() == "on"; }, 20s))
        << first.err();
    const auto second = run_program({kDaemon}, env, "", 20s);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("poller name \"pa\" is held by a running poller (" + first_beat +
                              "); this one (" + host + " "),
              std::string::npos)
        << second.err;
    EXPECT_EQ(beat(), first_beat);
    EXPECT_EQ(status(), "on");
    first.signal(SIGTERM);
    ASSERT_TRUE(first.wait(30s));
  }
  struct Case {
    const char* name;
    std::string heartbeat;
    const char* status;
    bool starts;
  };
  const Case cases[] = {
      {"another host's fresh heartbeat", "far-away-host 42", "on", false},
      {"this host, a pid that no longer runs", host + " 999999999", "on", true},
      {"another host that said off", "far-away-host 42", "off", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Database db;
      kest::store::Stmt st = db.statement(
          "UPDATE daemon_state SET value = ?1, ts = ?2 WHERE guid = 'poller:pa' AND key = "
          "'heartbeat'");
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      ASSERT_TRUE(st.text(1, c.heartbeat).integer(2, now).run());
      kest::store::Stmt off = db.statement(
          "UPDATE daemon_state SET value = ?1 WHERE guid = 'poller:pa' AND key = 'status'");
      ASSERT_TRUE(off.text(1, c.status).run());
    }
    BackgroundProcess daemon({kDaemon}, env);
    const std::string mine = host + " " + std::to_string(daemon.pid());
    if (c.starts) {
      EXPECT_TRUE(wait_until([&] { return beat() == mine; }, 20s)) << daemon.err();
      daemon.signal(SIGTERM);
    }
    ASSERT_TRUE(daemon.wait(30s));
    EXPECT_EQ(daemon.status(), c.starts ? 0 : 1) << daemon.err();
  }
}

// After a kill -9 the stored status still reads "on"; kestctl judges by the
// heartbeat and the pid behind it, and says the daemon is not running.
TEST(DaemonLifecycle, KilledDaemonIsNotShownRunning) {
  kest::test::TempStore store;
  const std::map<std::string, std::string> env{{"KEST_STORE", store.path()}};
  const std::string ctl = std::string(KEST_BIN_DIR) + "/kestctl";
  BackgroundProcess daemon({kDaemon}, env);
  ASSERT_TRUE(wait_until(
      [&] {
        auto r = run_program({ctl, "status", "--json"}, env);
        return r.status == 0 && nlohmann::json::parse(r.out)["daemon"] == "on";
      },
      20s))
      << daemon.err();
  daemon.signal(SIGKILL);
  ASSERT_TRUE(daemon.wait(10s));
  EXPECT_EQ(kest::test::read_setting("kestresourcemon", "status"), "on");
  auto r = run_program({ctl, "status"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("not running (last seen "), std::string::npos) << r.out;
  EXPECT_EQ(nlohmann::json::parse(run_program({ctl, "status", "--json"}, env).out)["daemon"],
            "off");
}

namespace {

// Threads of process `pid` named `name` (the worker pool's are
// "kest-worker").
int threads_named(pid_t pid, const std::string& name) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  int n = 0;
  for (const auto& t : std::filesystem::directory_iterator(task, ec)) {
    if (kest::test::read_file(t.path().string() + "/comm") == name + "\n") ++n;
  }
  return n;
}

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace

// The worker pool has as many threads as the "workers" setting says, read
// at start; a stored value that is no count gives the designed 10, said
// once on standard error.
TEST(DaemonWorkers, PoolHasTheConfiguredNumberOfThreads) {
  struct Case {
    const char* name;
    std::string value;  // "" = unset
    int threads;
    bool said;
  } cases[] = {
      {"unset", "", 10, false},       {"25", "25", 25, false}, {"one", "1", 1, false},
      {"40", "40", 40, false},        {"zero", "0", 10, true}, {"word", "many", 10, true},
      {"too many", "1001", 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kest::test::TempStore store;
    {
      Database db;
      insertdb_kestcfg(db, "kestresourcemon", "pollintv", "3600");
      if (!c.value.empty()) insertdb_kestcfg(db, "kestresourcemon", "workers", c.value);
    }
    BackgroundProcess daemon({kDaemon}, {{"KEST_STORE", store.path()}});
    const bool pool = wait_until(
        [&] {
          return kest::test::read_setting("kestresourcemon", "status") == "on" &&
                 threads_named(daemon.pid(), "kest-worker") == c.threads;
        },
        30s);
    const int seen = threads_named(daemon.pid(), "kest-worker");
    daemon.signal(SIGTERM);
    ASSERT_TRUE(daemon.wait(30s));
    EXPECT_TRUE(pool) << seen << " worker threads\n" << daemon.err();
    EXPECT_EQ(daemon.status(), 0) << daemon.err();
    const std::string said = "kestresourcemon: kestresourcemon/workers is \"" + c.value +
                             "\", not a whole number from 1 to 1000; using 10\n";
    EXPECT_EQ(occurrences(daemon.err(), said), c.said ? 1 : 0) << daemon.err();
    EXPECT_EQ(occurrences(daemon.err(), "kestresourcemon/workers"), c.said ? 1 : 0);
  }
}

// Every completed pass is stored: when it started, how long it took until
// its last job ended, how many devices it polled and passed over; kestctl
// status shows it.
TEST(DaemonScheduling, CompletedPassIsRecordedAndShown) {
  kest::test::TempStore store;
  const std::map<std::string, std::string> env{{"KEST_STORE", store.path()}};
  const std::string ctl = std::string(KEST_BIN_DIR) + "/kestctl";
  {
    Database db;
    std::string guid, err;
    // Refused at once: a short job.
    ASSERT_TRUE(
        kest::admin::add_device(db, "127.0.0.1", "GNU/Linux", "nobody", "", "x", true, guid, err));
    insertdb_kestcfg(db, "ssh", "port", "1");
    insertdb_kestcfg(db, "kestresourcemon", "pollintv", "3600");
    insertdb_kestcfg(db, "appliance", "ip", "127.0.9.254");
  }
  const auto before = std::chrono::system_clock::now();
  BackgroundProcess daemon({kDaemon}, env);
  nlohmann::json st;
  const bool recorded = wait_until(
      [&] {
        auto r = run_program({ctl, "status", "--json"}, env);
        if (r.status != 0) return false;
        st = nlohmann::json::parse(r.out);
        return !st["last_pass"].is_null();
      },
      30s);
  daemon.signal(SIGTERM);
  ASSERT_TRUE(daemon.wait(30s));
  EXPECT_EQ(daemon.status(), 0) << daemon.err();
  ASSERT_TRUE(recorded) << daemon.out() << daemon.err();
  EXPECT_EQ(st["last_pass"]["polled"], 1);
  EXPECT_EQ(st["last_pass"]["skipped"], 0);
  EXPECT_EQ(st["last_pass"]["pollintv"], 3600);
  EXPECT_EQ(st["last_pass"]["overran"], false);
  EXPECT_GE(st["last_pass"]["duration_ms"].get<long long>(), 0);
  EXPECT_GE(
      st["last_pass"]["started_at"].get<std::string>(),
      kest::admin::iso_time(
          std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count() -
          1000));
  EXPECT_EQ(st["overruns"], 0);
  EXPECT_EQ(daemon.err().find("longer than the poll interval"), std::string::npos);
}

// No device is left out silently. A remote device registered without a
// user is not polled, as designed, but kestctl says so when it is added and
// its poll status, `device list` and the metrics name the reason; the
// appliance's own address needs no user. A Windows device whose WMI client
// program is missing says that, not "partial".
TEST(DaemonScheduling, ADeviceThatIsNotPolledSaysWhy) {
  kest::test::TempStore store;
  const std::string ctl = std::string(KEST_BIN_DIR) + "/kestctl";
  const std::map<std::string, std::string> env{{"KEST_STORE", store.path()}};
  auto run = [&](std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), ctl);
    return run_program(args, env, input, 30s);
  };
  ASSERT_EQ(run({"config", "set", "appliance", "ip", "127.0.5.254"}).status, 0);
  ASSERT_EQ(run({"config", "set", "kestresourcemon", "pollintv", "1"}).status, 0);
  ASSERT_EQ(run({"config", "set", "wmi", "client", "kest-no-such-client"}).status, 0);
  struct Case {
    std::vector<std::string> add;
    bool note;            // kestctl says at once that it will be skipped
    const char* failure;  // the poll status's reason
  } cases[] = {
      {{"--ip", "127.0.5.1", "--os", "linux"}, true, "no user"},
      {{"--ip", "127.0.5.2", "--os", "windows"}, true, "no user"},
      {{"--ip", "127.0.5.3", "--os", "windows", "--user", "admin", "--password-stdin"},
       false,
       "no wmi client"},
  };
  std::vector<std::string> guids;
  for (const Case& c : cases) {
    std::vector<std::string> args{"device", "add"};
    args.insert(args.end(), c.add.begin(), c.add.end());
    const auto r = run(args, "pw\n");
    ASSERT_EQ(r.status, 0) << r.err;
    guids.push_back(r.out.substr(0, r.out.find('\n')));
    EXPECT_EQ(r.err.find("has no user: the daemon skips it") != std::string::npos, c.note) << r.err;
  }
  // The appliance itself: no note.
  const auto own = run({"device", "add", "--ip", "127.0.5.254", "--os", "linux"});
  EXPECT_EQ(own.err, "");
  ASSERT_EQ(run({"device", "remove", own.out.substr(0, own.out.find('\n'))}).status, 0);

  BackgroundProcess daemon({kDaemon, "-d"}, env);
  nlohmann::json devices;
  ASSERT_TRUE(wait_until(
      [&] {
        const auto r = run({"device", "list", "--json"});
        devices = nlohmann::json::parse(r.out, nullptr, false);
        if (!devices.is_array() || devices.size() != 3) return false;
        for (const auto& d : devices)
          if (d["poll"]["last_failure"] == "") return false;
        return true;
      },
      30s))
      << devices.dump(1) << daemon.out() << daemon.err();
  daemon.signal(SIGTERM);
  ASSERT_TRUE(daemon.wait(30s));
  for (std::size_t i = 0; i < guids.size(); ++i) {
    for (const auto& d : devices) {
      if (d["id"] != guids[i]) continue;
      EXPECT_EQ(d["poll"]["last_failure"], cases[i].failure) << d.dump();
    }
  }
  EXPECT_NE(daemon.out().find("Cannot run the WMI client for device 127.0.5.3: "),
            std::string::npos)
      << daemon.out();
  // The table says it too.
  EXPECT_NE(run({"device", "list"}).out.find("no user"), std::string::npos);
}
