// The real daemon against bad devices and a bad store: a device that hangs,
// a stop in the middle of a pass, a store that another writer holds, and
// stores that must not be used; and what it writes to the journal about a
// healthy fleet and a device whose polls fail. Devices are simulated behind real sshd
// servers on loopback (one per device, all on one port: ssh/port is one
// setting for every device), answering from tests/data/fleet/.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string_view>
#include <thread>

#include "contracts/kest_store.h"
#include "harness/pg_server.h"
#include "harness/process.h"
#include "harness/temp_store.h"
#include "kest_admin.h"
#include "kest_statement.h"
#include "platform/ssh_server.h"

using namespace std::chrono_literals;
using kest::test::BackgroundProcess;
using kest::test::run_program;
using kest::test::SshFault;
using kest::test::SshServer;
using kest::test::wait_until;

namespace {

const std::string kDaemon = std::string(KEST_BIN_DIR) + "/kestresourcemon";
// The first command line of every Linux cycle: one per job.
const std::string kCpuCommand =
    R"cmd(cat /proc/stat | grep 'cpu[0-9]' && echo "--" && sleep 1 && cat /proc/stat | grep 'cpu[0-9]')cmd";
const std::string kMemTotalCommand = R"cmd(free -m | grep -E "Mem:" | awk '{print $2}')cmd";
constexpr int kCommandTimeoutS = 2;

// Rows of one kind stored for a device (every Linux job adds one vmstat row).
int row_count(const std::string& table, const std::string& guid) {
  Database db;
  const std::string sql = "SELECT count(*) FROM " + table + " WHERE guid = ?1";
  kest::store::Stmt st = db.statement(sql.c_str());
  return st && st.text(1, guid).row() ? static_cast<int>(st.int_at(0)) : -1;
}

// Time stamps of a device's rows of one kind, in store order.
std::vector<long long> stamps(const std::string& table, const std::string& guid) {
  Database db;
  const std::string sql = "SELECT ts FROM " + table + " WHERE guid = ?1 ORDER BY ts";
  std::vector<long long> out;
  kest::store::Stmt st = db.statement(sql.c_str());
  if (!st) return out;
  st.text(1, guid);
  while (st.row()) out.push_back(st.int_at(0));
  return out;
}

kest::admin::PollState poll_state(const std::string& guid) {
  Database db;
  return kest::admin::poll_state(db, guid);
}

int count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// Simulated Linux devices on 127.0.R.(b..b+n-1), one sshd each, all on the
// port the first one picked; registered in the test's store (key login as
// the test account), with short time-outs so that every fault is bounded.
class Fleet {
 public:
  Fleet(const kest::test::TempStore& store, int devices, int pollintv,
        int command_timeout = kCommandTimeoutS, int connect_timeout = 5) {
    std::random_device rd;
    const int third = 100 + static_cast<int>(rd() % 100);
    const int first = 1 + static_cast<int>(rd() % 200);
    for (int i = 0; i < devices; ++i) {
      kest::test::SshServerOptions opts;
      opts.address = "127.0." + std::to_string(third) + "." + std::to_string(first + i);
      opts.port = servers_.empty() ? 0 : servers_[0]->port();
      opts.fixture_dirs = {KEST_FLEET_FIXTURES};
      opts.log_level = "INFO";  // logins are counted in the servers' logs
      servers_.push_back(std::make_unique<SshServer>(opts));
      // One login key for the whole fleet (the daemon has one id_dsa):
      // every server authorises the first server's client key.
      kest::test::write_file(servers_.back()->dir() + "/authorized_keys",
                             kest::test::read_file(servers_[0]->client_key_path() + ".pub"), 0644);
    }
    Database db;
    servers_[0]->configure_store(db);
    servers_[0]->install_client_key(store.dir() + "/ssh", "id_dsa");
    insertdb_kestcfg(db, "kestresourcemon", "pollintv", std::to_string(pollintv));
    insertdb_kestcfg(db, "ssh", "command_timeout", std::to_string(command_timeout));
    insertdb_kestcfg(db, "ssh", "connect_timeout", std::to_string(connect_timeout));
    insertdb_kestcfg(db, "appliance", "ip", "192.0.2.1");  // none of the devices
    for (const auto& s : servers_) {
      std::string guid, err;
      EXPECT_TRUE(kest::admin::add_device(db, s->address(), "GNU/Linux", kest::test::kSshTestUser,
                                          "", "", false, guid, err))
          << err;
      guids_.push_back(guid);
    }
  }

  SshServer& server(int i) { return *servers_[i]; }
  // Registers one more Linux device at `address` on the fleet's port, with
  // no server of the fleet behind it.
  std::string add_bare_device(const std::string& address) {
    Database db;
    std::string guid, err;
    EXPECT_TRUE(kest::admin::add_device(db, address, "GNU/Linux", kest::test::kSshTestUser, "", "",
                                        false, guid, err))
        << err;
    return guid;
  }
  // An address on the fleet's loopback net that no server of it uses.
  std::string spare_address() const {
    const std::string& a = servers_[0]->address();
    return a.substr(0, a.rfind('.') + 1) + "250";
  }
  int port() const { return servers_[0]->port(); }
  const std::string& guid(int i) const { return guids_[i]; }
  int size() const { return static_cast<int>(servers_.size()); }

 private:
  std::vector<std::unique_ptr<SshServer>> servers_;
  std::vector<std::string> guids_;
};

// Every test here needs sshd and the test account.
#define REQUIRE_SSH()                                                 \
  do {                                                                \
    std::string why;                                                  \
    if (!kest::test::ensure_ssh_test_user(&why)) GTEST_SKIP() << why; \
  } while (0)

}  // namespace

// A device that hangs on every command is never queued while its job runs:
// it holds one worker, costs one time-out per job (the job ends at the
// first), and the other devices are polled every pass meanwhile.
TEST(DeviceFaults, HangingDeviceHoldsOneWorkerAndCostsOneTimeoutPerJob) {
  REQUIRE_SSH();
  kest::test::TempStore store;
  Fleet fleet(store, 3, 1);
  SshServer& hanging = fleet.server(2);
  hanging.add_fault(SshFault::kHang, "", 300);

  BackgroundProcess daemon({kDaemon}, {{"KEST_STORE", store.path()}});
  const auto started = std::chrono::steady_clock::now();
  // Enough passes for every worker to have been taken, had the device been
  // queued again on every pass.
  const bool passed_over =
      wait_until([&] { return poll_state(fleet.guid(2)).skipped >= 12; }, 120s);
  const bool others_polled = wait_until(
      [&] {
        return count_of(fleet.server(0).received_commands(), kCpuCommand) >= 3 &&
               count_of(fleet.server(1).received_commands(), kCpuCommand) >= 3;
      },
      60s);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count();
  daemon.signal(SIGTERM);
  ASSERT_TRUE(daemon.wait(60s));
  EXPECT_EQ(daemon.status(), 0) << daemon.err();
  EXPECT_TRUE(passed_over) << daemon.out() << daemon.err();
  EXPECT_TRUE(others_polled) << daemon.out() << daemon.err();

  // Every job of the hanging device sent its first command and ended at its
  // time-out: nothing after it, and one job at a time.
  const auto sent = hanging.received_commands();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(count_of(sent, kCpuCommand), static_cast<int>(sent.size()));
  EXPECT_LE(static_cast<long long>(sent.size()), seconds / kCommandTimeoutS + 2);
  EXPECT_EQ(poll_state(fleet.guid(2)).last_failure, "time-out");
  EXPECT_EQ(row_count("memstat", fleet.guid(2)), 0);
  EXPECT_EQ(poll_state(fleet.guid(0)).last_failure, "");
  EXPECT_FALSE(poll_state(fleet.guid(0)).last_success.empty());
  EXPECT_EQ(kest::test::read_setting("kestresourcemon", "status"), "off");
}

// SIGTERM ends the daemon promptly even while remote steps would block for
// a minute: commands that hang under a 60-s command time-out and a peer
// that never finishes its handshake under a 60-s connect time-out. "off" is
// stored once every worker is done.
TEST(DeviceFaults, StopIsPromptWhileRemoteStepsHang) {
  REQUIRE_SSH();
  kest::test::TempStore store;
  Fleet fleet(store, 3, 3600, 60, 60);
  fleet.server(0).add_fault(SshFault::kHang, "", 300);
  fleet.server(1).add_fault(SshFault::kHang, "", 300);
  // A fourth device that takes the connection and never says a word.
  const std::string silent_address = fleet.spare_address();
  const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(fleet.port()));
  ASSERT_EQ(inet_pton(AF_INET, silent_address.c_str(), &sa.sin_addr), 1);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(silent, 8), 0);
  fleet.add_bare_device(silent_address);

  BackgroundProcess daemon({kDaemon}, {{"KEST_STORE", store.path()}});
  ASSERT_TRUE(wait_until(
      [&] {
        pollfd p{silent, POLLIN, 0};
        return !fleet.server(0).received_commands().empty() &&
               !fleet.server(1).received_commands().empty() && ::poll(&p, 1, 0) == 1;
      },
      60s))
      << daemon.out() << daemon.err();
  const auto signalled = std::chrono::steady_clock::now();
  daemon.signal(SIGTERM);
  // Far inside the 60-s time-outs it would otherwise wait for, with room
  // for a sanitizer build (the figure itself is in BENCHMARKS.md).
  const auto bound = 20s;
  ASSERT_TRUE(daemon.wait(bound)) << "no exit within " << bound.count() << " s of SIGTERM";
  const auto took = std::chrono::steady_clock::now() - signalled;
  close(silent);
  std::printf(
      "stop took %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ(daemon.status(), 0) << daemon.err();
  EXPECT_EQ(kest::test::read_setting("kestresourcemon", "status"), "off");
  EXPECT_NE(daemon.out().find("sighandler sending quit message...\n"), std::string::npos);
  // The cycles of the hanging devices sent nothing after the hung command.
  EXPECT_EQ(fleet.server(0).received_commands().size(), 1u);
  EXPECT_EQ(fleet.server(1).received_commands().size(), 1u);
  // A stop is no failure of a device.
  EXPECT_EQ(poll_state(fleet.guid(0)).last_failure, "");
}

// Stored figures are only ever replaced by figures: a device that refuses
// its login for a while, one that cannot be reached and one whose
// follow-up commands fail keep the rows of their last good pass (their
// stored time shows the age), get no all-zero rows, and say why.
TEST(DeviceFaults, FailuresLeaveTheLastGoodFiguresInPlace) {
  REQUIRE_SSH();
  kest::test::TempStore store;
  Fleet fleet(store, 2, 1);
  const std::string unreachable = fleet.add_bare_device(fleet.spare_address());
  BackgroundProcess daemon({kDaemon}, {{"KEST_STORE", store.path()}});
  ASSERT_TRUE(wait_until(
      [&] {
        return row_count("memstat", fleet.guid(0)) == 1 &&
               row_count("networkstat", fleet.guid(0)) == 1 &&
               row_count("memstat", fleet.guid(1)) == 1 &&
               row_count("networkstat", fleet.guid(1)) == 1;
      },
      60s))
      << daemon.out() << daemon.err();

  // Device 0 now refuses the login; device 1's memory follow-up prints
  // nothing and fails, and its link-speed follow-up loses the connection.
  kest::test::write_file(fleet.server(0).dir() + "/authorized_keys", "", 0644);
  fleet.server(1).add_fault(SshFault::kFail,
                            R"cmd(free -m | grep -E "Mem:" | awk '{print $3}')cmd");
  fleet.server(1).add_fault(
      SshFault::kDrop, R"cmd(ethtool 'eth0' | grep Speed | awk '{print $2}'| cut -d"M" -f1)cmd");
  // A job may be under way with the old answers: wait for two more.
  const int jobs1 = count_of(fleet.server(1).received_commands(), kCpuCommand) + 2;
  ASSERT_TRUE(
      wait_until([&] { return poll_state(fleet.guid(0)).last_failure == "login refused"; }, 60s));
  ASSERT_TRUE(wait_until(
      [&] { return count_of(fleet.server(1).received_commands(), kCpuCommand) >= jobs1; }, 60s));
  const auto mem0 = stamps("memstat", fleet.guid(0));
  const auto vm0 = stamps("vmstat", fleet.guid(0));
  const auto mem1 = stamps("memstat", fleet.guid(1));
  const auto net1 = stamps("networkstat", fleet.guid(1));
  const auto cpu1 = stamps("cpustat", fleet.guid(1));
  // Two more passes.
  ASSERT_TRUE(wait_until(
      [&] { return count_of(fleet.server(1).received_commands(), kCpuCommand) >= jobs1 + 2; },
      60s));
  ASSERT_TRUE(wait_until([&] { return stamps("cpustat", fleet.guid(1)) != cpu1; }, 60s));
  daemon.signal(SIGTERM);
  ASSERT_TRUE(daemon.wait(60s));
  EXPECT_EQ(daemon.status(), 0) << daemon.err();

  Database db;
  {
    SCOPED_TRACE("login refused");
    EXPECT_EQ(stamps("memstat", fleet.guid(0)), mem0);
    EXPECT_EQ(stamps("vmstat", fleet.guid(0)), vm0);  // no all-zero row per pass
    auto mem = kest::admin::latest_rows(db, fleet.guid(0), "memstat");
    ASSERT_EQ(mem.size(), 1u);
    EXPECT_EQ(mem[0]["total_mb"], "7961");
    EXPECT_EQ(poll_state(fleet.guid(0)).last_failure, "login refused");
  }
  {
    SCOPED_TRACE("follow-ups fail");
    EXPECT_EQ(stamps("memstat", fleet.guid(1)), mem1);
    EXPECT_EQ(stamps("networkstat", fleet.guid(1)), net1);
    auto mem = kest::admin::latest_rows(db, fleet.guid(1), "memstat");
    ASSERT_EQ(mem.size(), 1u);
    EXPECT_EQ(mem[0]["total_mb"], "7961");
    EXPECT_EQ(mem[0]["used_percent"], "23.54");
    auto net = kest::admin::latest_rows(db, fleet.guid(1), "networkstat");
    ASSERT_EQ(net.size(), 1u);
    EXPECT_EQ(net[0]["utilisation"], "0.06");  // against the link's real 1000 Mb/s
    // The lost connection ended the job (the memory failure came first).
    EXPECT_EQ(poll_state(fleet.guid(1)).last_failure, "unreachable");
  }
  {
    SCOPED_TRACE("unreachable");
    EXPECT_EQ(row_count("vmstat", unreachable), 0);
    EXPECT_EQ(poll_state(unreachable).last_failure, "unreachable");
    EXPECT_EQ(poll_state(unreachable).last_success, "");
  }
}

TEST(StoreFaults, StoreHeldByAnotherWriterDelaysButLosesNoRows) {
  REQUIRE_SSH();
  kest::test::TempStore store;
  Fleet fleet(store, 3, 1);
  BackgroundProcess daemon({kDaemon}, {{"KEST_STORE", store.path()}});
  // The first pass is stored.
  ASSERT_TRUE(wait_until(
      [&] {
        for (int i = 0; i < fleet.size(); ++i) {
          if (row_count("vmstat", fleet.guid(i)) < 1) return false;
        }
        return true;
      },
      60s))
      << daemon.out() << daemon.err();

  // Another writer takes the store's write lock and keeps it for 4 s while
  // the daemon goes on polling every second.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(store.path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::vector<int> jobs_before;
  for (int i = 0; i < fleet.size(); ++i) {
    jobs_before.push_back(count_of(fleet.server(i).received_commands(), kCpuCommand));
  }
  // Jobs go on until they store: there they wait for the lock (their
  // devices stay in flight meanwhile and are passed over) ...
  std::this_thread::sleep_for(4s);  // the length of the lock: the fault itself
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);

  // ... and every job that ran stores its rows once the lock is gone.
  std::vector<int> jobs_after;
  for (int i = 0; i < fleet.size(); ++i) {
    jobs_after.push_back(count_of(fleet.server(i).received_commands(), kCpuCommand));
  }
  EXPECT_TRUE(wait_until(
      [&] {
        for (int i = 0; i < fleet.size(); ++i) {
          if (row_count("vmstat", fleet.guid(i)) < jobs_after[i]) return false;
        }
        return true;
      },
      60s));
  // Polling goes on after the lock.
  EXPECT_TRUE(wait_until(
      [&] {
        for (int i = 0; i < fleet.size(); ++i) {
          if (count_of(fleet.server(i).received_commands(), kCpuCommand) <= jobs_before[i])
            return false;
        }
        return true;
      },
      60s));
  EXPECT_FALSE(daemon.wait(0ms)) << "the daemon ended: " << daemon.err();
  daemon.signal(SIGTERM);
  ASSERT_TRUE(daemon.wait(60s));
  EXPECT_EQ(daemon.status(), 0) << daemon.err();
  EXPECT_EQ(kest::test::read_setting("kestresourcemon", "status"), "off");
  // Every job stores one vmstat row, also one that a stop cut short: no
  // job that reached a device lost its rows.
  for (int i = 0; i < fleet.size(); ++i) {
    const int jobs = count_of(fleet.server(i).received_commands(), kCpuCommand);
    EXPECT_GE(row_count("vmstat", fleet.guid(i)), jobs) << "device " << i;
    EXPECT_GT(jobs, jobs_before[i]) << "device " << i;
  }
}

TEST(StoreFaults, StoreThatIsNotSqliteIsRefusedAndKept) {
  kest::test::TempDir dir;
  const std::string path = dir.path() + "/kest.db";
  const std::string text = "these are an operator's notes, not a database\n";
  kest::test::write_file(path, text, 0600);
  auto r = run_program({kDaemon}, {{"KEST_STORE", path}}, "", 30s);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(kest::test::read_file(path), text);
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
}

// Root ignores permission bits, so the daemon runs as the unprivileged test
// account here, against a directory that account neither owns nor can
// write: refused before anything is created there.
TEST(StoreFaults, StoreDirectoryOfAnotherUserIsRefused) {
  REQUIRE_SSH();  // the unprivileged account
  const passwd* pw = getpwnam(kest::test::kSshTestUser);
  ASSERT_NE(pw, nullptr);
  kest::test::TempDir dir;
  const std::string store_dir = dir.path() + "/store";
  std::filesystem::create_directory(store_dir);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(store_dir.c_str(), 0755);  // owned by root: not the account's
  const std::string path = store_dir + "/kest.db";
  const std::vector<std::string> as_user{
      "/usr/bin/setpriv", "--reuid=" + std::to_string(pw->pw_uid),
      "--regid=" + std::to_string(pw->pw_gid), "--clear-groups", kDaemon};
  {
    SCOPED_TRACE("no store yet");
    auto r = run_program(as_user, {{"KEST_STORE", path}}, "", 30s);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(store_dir + " belongs to root"), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(store_dir));
  }
  {
    SCOPED_TRACE("a store of the account's own in that directory");
    auto made = run_program({std::string(KEST_BIN_DIR) + "/kestctl", "config", "set",
                             "kestresourcemon", "pollintv", "7"},
                            {{"KEST_STORE", path}}, "", 30s);
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_EQ(::chown(path.c_str(), pw->pw_uid, pw->pw_gid), 0);
    const std::string before = kest::test::read_file(path);
    auto r = run_program(as_user, {{"KEST_STORE", path}}, "", 30s);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(store_dir + " belongs to root"), std::string::npos) << r.err;
    EXPECT_EQ(kest::test::read_file(path), before);
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  }
}

// The daemon's state must be its user's own and writable by that user
// alone (store directory, store, key, SSH directory, known_hosts, login
// key): otherwise another user could read every password or plant the host
// key the daemon sends a password to. Each case is refused at start with
// one line naming the path, and nothing is read, written or followed.
TEST(StoreFaults, StateThatIsNotTheDaemonUsersOwnIsRefused) {
  REQUIRE_SSH();  // the unprivileged account
  const passwd* pw = getpwnam(kest::test::kSshTestUser);
  ASSERT_NE(pw, nullptr);
  struct Case {
    const char* name;
    const char* path;  // relative to the store's directory
    void (*fault)(const std::string& dir, const passwd* other);
    const char* message;
  } cases[] = {
      {"store directory of another user", "",
       [](const std::string& d, const passwd* o) {
         ASSERT_EQ(::chown(d.c_str(), o->pw_uid, -1), 0);
       },
       " belongs to kesttest"},
      {"group-writable store directory", "",
       [](const std::string& d, const passwd*) { ::chmod(d.c_str(), 0770); },
       " is writable by its group"},
      {"world-writable store directory", "",
       [](const std::string& d, const passwd*) { ::chmod(d.c_str(), 01777); },
       " is writable by others"},
      {"key file of another user", "/kest.db.key",
       [](const std::string& d, const passwd* o) {
         ASSERT_EQ(::chown((d + "/kest.db.key").c_str(), o->pw_uid, -1), 0);
       },
       " belongs to kesttest"},
      {"symlinked known_hosts", "/ssh/known_hosts",
       [](const std::string& d, const passwd*) {
         kest::test::write_file(d + "/elsewhere", "planted\n", 0644);
         ASSERT_EQ(::symlink((d + "/elsewhere").c_str(), (d + "/ssh/known_hosts").c_str()), 0);
       },
       " is a symbolic link"},
      {"group-writable login key", "/ssh/id_dsa",
       [](const std::string& d, const passwd*) { ::chmod((d + "/ssh/id_dsa").c_str(), 0660); },
       " is writable by its group"},
      {"SSH directory of another user", "/ssh",
       [](const std::string& d, const passwd* o) {
         ASSERT_EQ(::chown((d + "/ssh").c_str(), o->pw_uid, -1), 0);
       },
       " belongs to kesttest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kest::test::TempDir dir;
    const std::string store_dir = dir.path();
    const std::string path = store_dir + "/kest.db";
    // A complete state of root's own: store, key (made with a password),
    // SSH directory with known_hosts and login key.
    auto made = run_program({std::string(KEST_BIN_DIR) + "/kestctl", "device", "add", "--ip",
                             "127.0.0.9", "--os", "linux", "--user", "u", "--password-stdin"},
                            {{"KEST_STORE", path}}, "pw\n", 30s);
    ASSERT_EQ(made.status, 0) << made.err;
    std::filesystem::create_directory(store_dir + "/ssh");
    ::chmod((store_dir + "/ssh").c_str(), 0700);
    kest::test::write_file(store_dir + "/ssh/id_dsa", "key\n", 0600);
    if (std::string(c.path) != "/ssh/known_hosts") {
      kest::test::write_file(store_dir + "/ssh/known_hosts", "", 0600);
    }
    c.fault(store_dir, pw);
    const std::string before = kest::test::read_file(path);
    auto r = run_program({kDaemon}, {{"KEST_STORE", path}}, "", 30s);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(store_dir + c.path + c.message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(kest::test::read_file(path), before);
    if (std::filesystem::exists(store_dir + "/elsewhere")) {
      EXPECT_EQ(kest::test::read_file(store_dir + "/elsewhere"), "planted\n");
    }
  }
}

// A store on a full disk: every write fails. The daemon says so on standard
// error (once per kind of failure and pass, not once per row), keeps
// polling, counts the failures, and stores again once there is room. The
// store lives on a small tmpfs mounted over its directory in a mount
// namespace of the daemon's own; the test reaches that view through
// /proc/PID/root.
TEST(StoreFaults, FullStoreIsSaidAndPollingGoesOn) {
  REQUIRE_SSH();
  kest::test::TempStore store;
  Fleet fleet(store, 1, 1);
  kest::test::TempDir tmpfs_dir;
  const std::string script =
      "mount -t tmpfs -o size=8m tmpfs \"$1\" && cp -a \"$2\"/. \"$1\"/ && "
      "mount --bind \"$1\" \"$2\" && exec \"$3\"";
  {
    auto probe = run_program({"unshare", "-m", "--propagation", "private", "sh", "-c",
                              "mount -t tmpfs -o size=64k tmpfs \"$1\"", "sh", tmpfs_dir.path()},
                             {}, "", 30s);
    if (probe.status != 0) GTEST_SKIP() << "no mount namespace here: " << probe.err;
  }
  BackgroundProcess daemon({"unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh",
                            tmpfs_dir.path(), store.dir(), kDaemon},
                           {{"KEST_STORE", store.path()}});
  // The daemon's view of its store, seen from inside its mount namespace
  // (unshare and sh exec in place: the daemon has the pid started here).
  const std::string pid = std::to_string(daemon.pid());
  auto inside = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"nsenter", "-t", pid, "-m"});
    return run_program(argv, {}, "", 30s);
  };
  auto count_in = [&](const std::string& sql) {
    auto r = inside({"sqlite3", "-cmd", ".timeout 5000", store.path(), sql});
    return r.status == 0 && !r.out.empty() ? std::atoi(r.out.c_str()) : -1;
  };
  // Nothing may touch the store before the namespace has its copy: wait
  // until the daemon itself runs there.
  ASSERT_TRUE(wait_until(
      [&] {
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/" + pid + "/exe", ec);
        return !ec && exe.filename() == "kestresourcemon";
      },
      30s))
      << daemon.err();
  ASSERT_TRUE(wait_until([&] { return count_in("SELECT count(*) FROM vmstat") >= 1; }, 60s))
      << daemon.out() << daemon.err()
      << inside({"sqlite3", store.path(), "SELECT count(*) FROM vmstat"}).err;

  // Fill the disk.
  inside({"sh", "-c", "cat /dev/zero > \"$1\"/filler", "sh", store.dir()});
  const int jobs_full = count_of(fleet.server(0).received_commands(), kCpuCommand);
  ASSERT_TRUE(wait_until(
      [&] { return daemon.err().find("database or disk is full") != std::string::npos; }, 60s))
      << daemon.err();
  // Polling goes on while the store is full.
  ASSERT_TRUE(wait_until(
      [&] { return count_of(fleet.server(0).received_commands(), kCpuCommand) >= jobs_full + 3; },
      60s));
  const int vm_full = count_in("SELECT count(*) FROM vmstat");
  const int passes = count_of(fleet.server(0).received_commands(), kCpuCommand) - jobs_full + 1;
  const std::string err = daemon.err();
  std::size_t said = 0;
  for (std::size_t at = err.find("database or disk is full"); at != std::string::npos;
       at = err.find("database or disk is full", at + 1)) {
    ++said;
  }
  EXPECT_LE(said, static_cast<std::size_t>(passes) + 1) << err;

  // Room again: rows are stored again and the failures are counted.
  ASSERT_EQ(inside({"rm", store.dir() + "/filler"}).status, 0);
  EXPECT_TRUE(wait_until([&] { return count_in("SELECT count(*) FROM vmstat") > vm_full; }, 60s));
  EXPECT_TRUE(wait_until(
      [&] {
        return count_in(
                   "SELECT CAST(value AS INTEGER) FROM daemon_state WHERE guid = '' AND "
                   "key = 'store_failures'") > 0;
      },
      30s));
  daemon.signal(SIGTERM);
  ASSERT_TRUE(daemon.wait(60s));
  EXPECT_EQ(daemon.status(), 0) << daemon.err();
}

// One login per device job: the cycle, every follow-up and both monitors run
// on one session, each command on its own channel, the designed lines byte
// for byte and in order. A device that drops the session in the middle of
// its job ends that job only.
TEST(DeviceFaults, OneLoginPerJobAndADroppedSessionEndsOnlyItsJob) {
  REQUIRE_SSH();
  kest::test::TempStore store;
  Fleet fleet(store, 2, 3600);
  {
    Database db;
    for (int i = 0; i < fleet.size(); ++i) {
      ASSERT_TRUE(kest::admin::watch_process(db, fleet.guid(i), "sshd"));
      ASSERT_TRUE(kest::admin::watch_service(db, fleet.guid(i), "cron"));
    }
  }
  const std::string mem_used_cache = R"cmd(free -m | grep -E "cache:" | awk '{print $3}')cmd";
  fleet.server(1).add_fault(SshFault::kDrop, mem_used_cache);
  BackgroundProcess daemon({kDaemon}, {{"KEST_STORE", store.path()}});
  ASSERT_TRUE(wait_until(
      [&] {
        return row_count("processhealth", fleet.guid(0)) >= 2 &&
               kest::test::read_setting("kestresourcemon", "status") == "on" &&
               !poll_state(fleet.guid(0)).last_success.empty() &&
               poll_state(fleet.guid(1)).last_failure == "unreachable";
      },
      60s))
      << daemon.out() << daemon.err();
  daemon.signal(SIGTERM);
  ASSERT_TRUE(daemon.wait(60s));
  EXPECT_EQ(daemon.status(), 0) << daemon.err();

  auto logins = [](const SshServer& s) {
    const std::string log = s.log();
    int n = 0;
    for (auto at = log.find("Accepted publickey"); at != std::string::npos;
         at = log.find("Accepted publickey", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(logins(fleet.server(0)), 1) << fleet.server(0).log();
  EXPECT_EQ(logins(fleet.server(1)), 1) << fleet.server(1).log();
  const std::string removable_fallback =
      R"cmd(for d in /sys/block/*; do [ "$(cat "$d/removable" 2>/dev/null)" = 1 ] || continue; df -P | awk -v n="${d##*/}" '$1 ~ ("^/dev/" n "p?[0-9]*$") && $6 ~ /media/ {print $1, $5}'; done)cmd";
  const std::vector<std::string> healthy = {
      kCpuCommand,
      "ls /proc/acpi/thermal_zone",
      R"cmd(for usb_info in `dmesg | grep "removable disk" | awk '{print $3}' | uniq -u |  cut -c2-4`;  do  df | grep $usb_info | grep "media" | awk '{print $1,$5}';  done)cmd",
      removable_fallback,
      kMemTotalCommand,
      R"cmd(awk '/^MemTotal:/ {t = $2} /^MemAvailable:/ {a = $2; f = 1} END {if (f) printf "%.3f\n", (t - a) / 1024}' /proc/meminfo)cmd",
      mem_used_cache,
      R"cmd(free -m | grep -E "Mem:" | awk '{print $3}')cmd",
      R"cmd(ps xo maj_flt | awk '{SUM+=$1} END {print SUM}')cmd",
      R"cmd(tail -n +3 /proc/net/dev | grep eth | grep -vi "peth" |  sed 's/: */:/g' | awk '{if ($9 > 0) print $1" "$9}'| cut -d":" -f1,2  --output-delimiter=" "  && sleep 1 && echo "--" &&tail -n +3 /proc/net/dev | grep eth | grep -vi "peth" |  sed 's/: */:/g' | awk '{if ($9 > 0)print $1" "$9}'| cut -d":" -f1,2  --output-delimiter=" ")cmd",
      R"cmd(for t in service systemctl top ethtool hdparm sudo; do if command -v "$t" >/dev/null 2>&1; then echo "$t ="; else p=$(PATH="$PATH:/usr/sbin:/sbin"; command -v "$t" 2>/dev/null) && echo "$t $p" || echo "$t -"; fi; done)cmd",
      R"cmd(ethtool 'eth0' | grep Speed | awk '{print $2}'| cut -d"M" -f1)cmd",
      R"cmd(cat /proc/partitions | awk 'NR>3 {print $4}')cmd",
      R"cmd(df /dev/'sda1' | awk '{print $1,$2,$4}' | awk 'NR > 1')cmd",
      R"cmd(hdparm -I /dev/'sda1' | grep "Serial Number:" |awk -F"Serial Number:" '{print $2}')cmd",
      R"cmd(df /dev/'sda2' | awk '{print $1,$2,$4}' | awk 'NR > 1')cmd",
      R"cmd(df /dev/'sda5' | awk '{print $1,$2,$4}' | awk 'NR > 1')cmd",
      R"cmd(hdparm -I /dev/'sda5' | grep "Serial Number:" |awk -F"Serial Number:" '{print $2}')cmd",
      "LC_ALL=C df -P -T -l -x tmpfs -x devtmpfs -x overlay -x squashfs",
      "uname -n",
      R"cmd(top -b -n1 | sed -n 7p | awk '{print $1, $9, $10, $12}')cmd",
      R"cmd(top -b -n1 | tail -n +8 | grep -P -e 'sshd'| awk '{print $1, $12}')cmd",
      R"cmd(top -b -n1 | tail -n +8 | awk '{if ($1 == 612) print $1,$9,$10,$12}')cmd",
      R"cmd(service 'cron' status 2> /dev/null| grep running | grep -Eiv "not running|stopped|dead|inactive" | wc -l )cmd",
  };
  EXPECT_EQ(fleet.server(0).received_commands(), healthy);
  // The dropped device: nothing after the command that dropped, and the
  // healthy device's job was not affected (above).
  const std::vector<std::string> dropped(healthy.begin(), healthy.begin() + 7);
  EXPECT_EQ(fleet.server(1).received_commands(), dropped);
}

// A pass that takes longer than the poll interval (one of its devices hangs
// until the command time-out) is stored when its last job ends, shown by
// kestctl status, and said once per overrunning pass, not once per device;
// the scheduler does not wait for it.
TEST(DeviceFaults, PassLongerThanTheIntervalIsStoredShownAndSaidOnce) {
  REQUIRE_SSH();
  kest::test::TempStore store;
  constexpr int kTimeoutS = 3;
  Fleet fleet(store, 2, 1, kTimeoutS);
  fleet.server(1).add_fault(SshFault::kHang, "", 300);
  const std::map<std::string, std::string> env{{"KEST_STORE", store.path()}};
  BackgroundProcess daemon({kDaemon}, env);
  const auto state = [] {
    Database db;
    return kest::admin::daemon_state(db);
  };
  // The first pass queued both devices; it ends with the hanging one's
  // job, at the time-out at the earliest.
  const bool stored =
      wait_until([&] { return state().last_overrun_duration_ms >= kTimeoutS * 1000LL; }, 90s);
  const std::string said_first = "kestresourcemon: the pass of 2 devices took ";
  const bool said =
      wait_until([&] { return daemon.err().find(said_first) != std::string::npos; }, 30s);
  // Passes went on meanwhile and passed the hanging device over.
  const bool passed_over = wait_until([&] { return poll_state(fleet.guid(1)).skipped >= 1; }, 30s);
  const kest::test::RunResult status =
      run_program({std::string(KEST_BIN_DIR) + "/kestctl", "status"}, env);
  daemon.signal(SIGTERM);
  ASSERT_TRUE(daemon.wait(60s));
  EXPECT_EQ(daemon.status(), 0) << daemon.err();
  EXPECT_TRUE(stored) << daemon.out() << daemon.err();
  EXPECT_TRUE(said) << daemon.err();
  EXPECT_TRUE(passed_over);
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("\noverruns:           "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find(" (last: "), std::string::npos) << status.out;

  // One line per overrunning pass: as many as the passes stored as overruns.
  const kest::admin::DaemonState final_state = state();
  const std::string err = daemon.err();
  int lines = 0;
  std::size_t from = 0;
  for (std::size_t at; (at = err.find("kestresourcemon: the pass of ", from)) != std::string::npos;
       from = at + 1) {
    const std::string line = err.substr(at, err.find('\n', at) - at);
    EXPECT_NE(line.find(", longer than the poll interval of 1 s; "), std::string::npos) << line;
    ++lines;
  }
  EXPECT_GE(lines, 1);
  EXPECT_EQ(lines, final_state.overruns) << err;
  EXPECT_NE(err.find(said_first), std::string::npos);
}

namespace {
// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Leases held per poller.
std::map<std::string, int> leases_by_poller() {
  std::map<std::string, int> out;
  Database db;
  for (const auto& d : kest::admin::list_devices(db)) {
    for (const char* p : {"p1", "p2", "p3"}) {
      if (holds_lease(db, d.guid, p,
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count())) {
        ++out[p];
      }
    }
  }
  return out;
}

// A kestresourcemon polling the PostgreSQL store of the test as `name`,
// with `extra` in its environment.
std::unique_ptr<BackgroundProcess> start_poller(const kest::test::TempStore& store,
                                                const char* name,
                                                std::map<std::string, std::string> extra = {}) {
  extra.insert(
      {{"KEST_STORE", store.path()}, {"KEST_KEY", std::getenv("KEST_KEY")}, {"KEST_POLLER", name}});
  return std::make_unique<BackgroundProcess>(std::vector<std::string>{kDaemon}, extra);
}

constexpr const char* kFakeTime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
}  // namespace

// Three pollers on one PostgreSQL store share six devices: once settled,
// each holds two, every device is polled once per interval (not once per
// poller), and the devices of a poller killed with SIGKILL are polled again
// by the others within one lease period.
TEST(Pollers, ThreeShareOneStoreAndTakeOverFromAKilledOne) {
  REQUIRE_SSH();
  std::string why;
  if (!kest::test::PgServer::available(&why)) GTEST_SKIP() << why;
  ScopedEnv on_postgresql("KEST_TEST_STORE", "postgresql");
  kest::test::TempStore store;
  // An interval longer than a job (two one-second samples, and the
  // sanitizers' pace), so that no device is still in flight at its next pass.
  constexpr int kInterval = 4;
  constexpr int kLeaseS = 16;  // more than a heartbeat's freshness (15 s)
  Fleet fleet(store, 6, kInterval);
  {
    Database db;
    insertdb_kestcfg(db, "kestresourcemon", "lease_seconds", std::to_string(kLeaseS));
  }
  const std::string key = std::getenv("KEST_KEY");
  std::vector<std::unique_ptr<BackgroundProcess>> pollers;
  for (const char* name : {"p1", "p2", "p3"}) pollers.push_back(start_poller(store, name));
  auto polls = [&] {
    std::vector<int> n;
    for (int i = 0; i < fleet.size(); ++i) {
      n.push_back(count_of(fleet.server(i).received_commands(), kCpuCommand));
    }
    return n;
  };
  // Each poller's first pass: they waited to see each other, so even the
  // first pass polls two devices each.
  std::map<std::string, long long> first_pass;
  ASSERT_TRUE(wait_until(
      [&] {
        Database db;
        for (const auto& p : kest::admin::pollers(db, 0)) {
          if (p.state.last_pass_at_ms > 0) first_pass.emplace(p.id, p.state.last_pass_polled);
        }
        return first_pass.size() == 3;
      },
      90s))
      << pollers[0]->err() << pollers[1]->err() << pollers[2]->err();
  EXPECT_EQ(first_pass, (std::map<std::string, long long>{{"p1", 2}, {"p2", 2}, {"p3", 2}}));
  // Settled: two devices each.
  std::map<std::string, int> held;
  ASSERT_TRUE(wait_until(
      [&] {
        held = leases_by_poller();
        return held == std::map<std::string, int>{{"p1", 2}, {"p2", 2}, {"p3", 2}};
      },
      90s))
      << pollers[0]->err() << pollers[1]->err() << pollers[2]->err();
  // kestctl lists the pollers with the devices each holds.
  const auto status = run_program({std::string(KEST_BIN_DIR) + "/kestctl", "status", "--json"},
                                  {{"KEST_STORE", store.path()}, {"KEST_KEY", key}});
  ASSERT_EQ(status.status, 0) << status.err;
  const auto listed = nlohmann::json::parse(status.out)["pollers"];
  ASSERT_EQ(listed.size(), 3u) << status.out;
  for (const auto& p : listed) {
    EXPECT_EQ(p["devices"], 2) << p.dump();
    EXPECT_EQ(p["alive"], true) << p.dump();
  }
  EXPECT_EQ(nlohmann::json::parse(status.out)["daemon"], "on");
  // Over a window of five intervals every device is polled about five
  // times: never twice per interval, as it would be by two pollers.
  const std::vector<int> before = polls();
  std::this_thread::sleep_for(std::chrono::seconds(5 * kInterval));
  const std::vector<int> after = polls();
  for (int i = 0; i < fleet.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(after[i] - before[i], 3);
    EXPECT_LE(after[i] - before[i], 7);
  }
  // p3 killed: its devices are taken over (their leases expire, its
  // heartbeat goes stale) and polled again within one lease period and a
  // few intervals.
  pollers[2]->signal(SIGKILL);
  ASSERT_TRUE(pollers[2]->wait(10s));
  const auto killed = std::chrono::steady_clock::now();
  const std::vector<int> at_kill = polls();
  ASSERT_TRUE(wait_until(
      [&] {
        held = leases_by_poller();
        return held == std::map<std::string, int>{{"p1", 3}, {"p2", 3}};
      },
      std::chrono::seconds(kLeaseS + 6 * kInterval)))
      << pollers[0]->err() << pollers[1]->err();
  EXPECT_TRUE(wait_until(
      [&] {
        const std::vector<int> now = polls();
        for (int i = 0; i < fleet.size(); ++i) {
          if (now[i] < at_kill[i] + 2) return false;
        }
        return true;
      },
      std::chrono::seconds(4 * kInterval)));
  const auto took =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - killed)
          .count();
  EXPECT_LE(took, kLeaseS + 6 * kInterval);
  // The two left stop together: whichever stores its "off" last sees the
  // other one off, so the daemon's status ends "off"; the killed one never
  // said "off" and shows silent.
  for (int i = 0; i < 2; ++i) pollers[i]->signal(SIGTERM);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(pollers[i]->wait(30s));
  Database db;
  std::string daemon_status;
  ASSERT_TRUE(getdb_kestcfg(db, "kestresourcemon", "status", daemon_status));
  EXPECT_EQ(daemon_status, "off");
  const auto after_stop = run_program({std::string(KEST_BIN_DIR) + "/kestctl", "status", "--json"},
                                      {{"KEST_STORE", store.path()}, {"KEST_KEY", key}});
  ASSERT_EQ(after_stop.status, 0) << after_stop.err;
  std::map<std::string, std::string> states;
  const nlohmann::json listed_after = nlohmann::json::parse(after_stop.out);
  for (const auto& p : listed_after["pollers"]) {
    states[p["id"].get<std::string>()] = p["state"].get<std::string>();
  }
  EXPECT_EQ(states,
            (std::map<std::string, std::string>{{"p1", "off"}, {"p2", "off"}, {"p3", "silent"}}));
}

// Two pollers whose clocks are a minute apart share one PostgreSQL store
// as if they agreed: leases and heartbeats are in the database's time. The
// fast one does not take the other's devices for expired, kestctl says how
// far its clock is off, and once it is killed its devices go to the other
// within a lease period, not a lease period plus its minute.
TEST(Pollers, ASkewedClockSharesEvenlyAndIsTakenOverInOneLease) {
  REQUIRE_SSH();
  std::string why;
  if (!kest::test::PgServer::available(&why)) GTEST_SKIP() << why;
  if (access(kFakeTime, R_OK) != 0) GTEST_SKIP() << "libfaketime is not installed (make deps)";
  ScopedEnv on_postgresql("KEST_TEST_STORE", "postgresql");
  kest::test::TempStore store;
  constexpr int kInterval = 4;
  constexpr int kLeaseS = 16;
  Fleet fleet(store, 4, kInterval);
  {
    Database db;
    insertdb_kestcfg(db, "kestresourcemon", "lease_seconds", std::to_string(kLeaseS));
  }
  const std::string key = std::getenv("KEST_KEY");
  auto p1 = start_poller(store, "p1");
  auto p2 = start_poller(store, "p2",
                         {{"LD_PRELOAD", kFakeTime},
                          {"FAKETIME", "+60s"},
                          {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                          {"FAKETIME_DONT_RESET", "1"},
                          {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}});
  std::map<std::string, int> held;
  ASSERT_TRUE(wait_until(
      [&] {
        held = leases_by_poller();
        return held == std::map<std::string, int>{{"p1", 2}, {"p2", 2}};
      },
      90s))
      << p1->err() << p2->err();
  // Still shared a few passes on: the fast clock takes nothing over.
  std::this_thread::sleep_for(std::chrono::seconds(3 * kInterval));
  EXPECT_EQ(leases_by_poller(), (std::map<std::string, int>{{"p1", 2}, {"p2", 2}}));
  const auto status = run_program({std::string(KEST_BIN_DIR) + "/kestctl", "status", "--json"},
                                  {{"KEST_STORE", store.path()}, {"KEST_KEY", key}});
  ASSERT_EQ(status.status, 0) << status.err;
  std::map<std::string, long long> offsets;
  const nlohmann::json listed = nlohmann::json::parse(status.out);
  for (const auto& p : listed["pollers"]) {
    ASSERT_TRUE(p["clock_offset_ms"].is_number()) << p.dump();
    EXPECT_EQ(p["alive"], true) << p.dump();
    offsets[p["id"].get<std::string>()] = p["clock_offset_ms"].get<long long>();
  }
  EXPECT_LT(std::llabs(offsets["p1"]), 2000);
  EXPECT_NEAR(offsets["p2"], 60000, 5000);
  const auto text = run_program({std::string(KEST_BIN_DIR) + "/kestctl", "status"},
                                {{"KEST_STORE", store.path()}, {"KEST_KEY", key}});
  EXPECT_NE(text.out.find("s ahead of the store's"), std::string::npos) << text.out;

  p2->signal(SIGKILL);
  ASSERT_TRUE(p2->wait(10s));
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until(
      [&] {
        held = leases_by_poller();
        return held == std::map<std::string, int>{{"p1", 4}};
      },
      std::chrono::seconds(kLeaseS + 6 * kInterval)))
      << p1->err();
  EXPECT_LE(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - killed)
          .count(),
      kLeaseS + 6 * kInterval);
  p1->signal(SIGTERM);
  EXPECT_TRUE(p1->wait(30s));
}

namespace {
// The first column of the first row of `sql` on the PostgreSQL store, or -1.
long long pg_value(const std::string& uri, const std::string& sql) {
  PGconn* c = PQconnectdb(uri.c_str());
  PGresult* r = PQexec(c, sql.c_str());
  const long long v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0
                          ? std::atoll(PQgetvalue(r, 0, 0))
                          : -1;
  PQclear(r);
  PQfinish(c);
  return v;
}
}  // namespace

// PostgreSQL restarted under a polling daemon: the failure is said (not
// once per call), no job's rows are half written, and polling and storing
// resume by themselves on new sessions.
TEST(Pollers, StoreRestartMidPassLosesNoCompletedJob) {
  REQUIRE_SSH();
  std::string why;
  if (!kest::test::PgServer::available(&why)) GTEST_SKIP() << why;
  ScopedEnv on_postgresql("KEST_TEST_STORE", "postgresql");
  kest::test::TempStore store;
  Fleet fleet(store, 2, 2);
  BackgroundProcess daemon({kDaemon},
                           {{"KEST_STORE", store.path()}, {"KEST_KEY", std::getenv("KEST_KEY")}});
  const std::string vm = "SELECT count(*) FROM vmstat";
  ASSERT_TRUE(wait_until([&] { return pg_value(store.path(), vm) >= 4; }, 60s)) << daemon.err();
  kest::test::test_pg_server().restart();
  const long long after_restart = pg_value(store.path(), vm);
  ASSERT_GE(after_restart, 4);
  // Storing resumes: rows of several later jobs.
  EXPECT_TRUE(wait_until([&] { return pg_value(store.path(), vm) >= after_restart + 4; }, 60s))
      << daemon.err();
  daemon.signal(SIGTERM);
  ASSERT_TRUE(daemon.wait(30s));
  EXPECT_EQ(daemon.status(), 0) << daemon.err();
  // Each device's latest figures are one job's whole: its four processors
  // and one memory row (a job cut by the restart stored nothing).
  for (int i = 0; i < fleet.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string g = fleet.guid(i);
    EXPECT_EQ(pg_value(store.path(), "SELECT count(*) FROM cpustat WHERE guid = '" + g + "'"), 4);
    EXPECT_EQ(pg_value(store.path(), "SELECT count(*) FROM memstat WHERE guid = '" + g + "'"), 1);
  }
  // Said, not repeated for every failed call: at most one line per kind of
  // failure and pass.
  const std::string err = daemon.err();
  std::size_t said = 0;
  for (std::size_t at = err.find("kestresourcemon: store"); at != std::string::npos;
       at = err.find("kestresourcemon: store", at + 1)) {
    ++said;
  }
  EXPECT_LE(said, 6u) << err;
}

// A poller frozen (SIGSTOP) in the middle of a job, past its lease: the
// other poller takes the device over; thawed (SIGCONT), the frozen job
// finishes but stores nothing, as the device is another poller's now.
TEST(Pollers, FrozenPollerPastItsLeaseStoresNothingWhenThawed) {
  REQUIRE_SSH();
  std::string why;
  if (!kest::test::PgServer::available(&why)) GTEST_SKIP() << why;
  ScopedEnv on_postgresql("KEST_TEST_STORE", "postgresql");
  kest::test::TempStore store;
  constexpr int kLeaseS = 16;
  Fleet fleet(store, 2, 4);
  {
    Database db;
    insertdb_kestcfg(db, "kestresourcemon", "lease_seconds", std::to_string(kLeaseS));
  }
  auto p1 = start_poller(store, "p1");
  auto p2 = start_poller(store, "p2");
  ASSERT_TRUE(wait_until(
      [&] {
        return leases_by_poller() == std::map<std::string, int>{{"p1", 1}, {"p2", 1}};
      },
      90s))
      << p1->err() << p2->err();
  int frozen_device = -1;
  {
    Database db;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    frozen_device = holds_lease(db, fleet.guid(0), "p2", now) ? 0 : 1;
  }
  // Frozen just after its job of that device began (the CPU command takes
  // a second on the device).
  const int started = count_of(fleet.server(frozen_device).received_commands(), kCpuCommand);
  ASSERT_TRUE(wait_until(
      [&] {
        return count_of(fleet.server(frozen_device).received_commands(), kCpuCommand) > started;
      },
      30s));
  p2->signal(SIGSTOP);
  // Taken over: p1 holds both and polls the device.
  ASSERT_TRUE(wait_until(
      [&] {
        return leases_by_poller() == std::map<std::string, int>{{"p1", 2}};
      },
      std::chrono::seconds(kLeaseS + 30)))
      << p1->err();
  const int by_p1 = count_of(fleet.server(frozen_device).received_commands(), kCpuCommand);
  ASSERT_TRUE(wait_until(
      [&] {
        return count_of(fleet.server(frozen_device).received_commands(), kCpuCommand) > by_p1;
      },
      30s));
  p2->signal(SIGCONT);
  const std::string refused = "Device " + fleet.server(frozen_device).address() + " (" +
                              fleet.guid(frozen_device) + ") is polled by another poller now";
  EXPECT_TRUE(wait_until([&] { return p2->out().find(refused) != std::string::npos; }, 60s))
      << p2->out() << p2->err();
  p1->signal(SIGTERM);
  p2->signal(SIGTERM);
  EXPECT_TRUE(p1->wait(30s));
  EXPECT_TRUE(p2->wait(30s));
}

// --- The journal -------------------------------------------------------------

namespace {

// The daemon with standard output and standard error on one file that
// JOURNAL_STREAM names, as systemd connects both to the journal; the store
// is the one KEST_STORE names.
class JournalDaemon {
 public:
  JournalDaemon() : path_(dir_.path() + "/journal") {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && null_fd >= 0 && ::fstat(fd, &st) == 0) {
      std::vector<std::string> env{"JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" +
                                   std::to_string(st.st_ino)};
      for (char** e = environ; *e != nullptr; ++e) {
        if (std::string_view(*e).rfind("JOURNAL_STREAM=", 0) != 0) env.emplace_back(*e);
      }
      std::vector<char*> envp;
      for (std::string& v : env) envp.push_back(v.data());
      envp.push_back(nullptr);
      pid_ = ::fork();
      if (pid_ == 0) {
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::execle(kDaemon.c_str(), kDaemon.c_str(), static_cast<char*>(nullptr), envp.data());
        ::_exit(127);
      }
    }
    if (fd >= 0) ::close(fd);
    if (null_fd >= 0) ::close(null_fd);
  }
  ~JournalDaemon() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  JournalDaemon(const JournalDaemon&) = delete;
  JournalDaemon& operator=(const JournalDaemon&) = delete;

  bool started() const { return pid_ > 0; }
  // Stops it with SIGTERM; its exit status, -1 when it did not end in time.
  int stop() {
    ::kill(pid_, SIGTERM);
    wait_until(
        [&] {
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return true;
        },
        60s);
    return status_;
  }
  std::string log() const { return kest::test::read_file(path_); }

 private:
  kest::test::TempDir dir_;
  std::string path_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// The lines of a journal capture with their priorities (-1: a line
// without one).
std::vector<std::pair<int, std::string>> journal_lines(const std::string& log) {
  std::vector<std::pair<int, std::string>> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const bool prefixed =
        line.size() >= 3 && line[0] == '<' && line[1] >= '0' && line[1] <= '7' && line[2] == '>';
    lines.emplace_back(prefixed ? line[1] - '0' : -1, prefixed ? line.substr(3) : line);
  }
  return lines;
}

// The fleet's host keys in the daemon's known_hosts, as a fleet polled
// before has them pinned.
void pin_host_keys(Fleet& fleet, const kest::test::TempStore& store) {
  std::string known;
  for (int i = 0; i < fleet.size(); ++i) {
    known += "[" + fleet.server(i).address() + "]:" + std::to_string(fleet.port()) + " " +
             fleet.server(i).host_public_key() + "\n";
  }
  kest::test::write_file(store.dir() + "/ssh/known_hosts", known, 0600);
}

int count_in(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

// A healthy fleet's log in the journal: every line carries its priority,
// the designed lines keep their text behind it, and what a healthy poll
// writes (a thermal-zone listing and a removable-disk loop that answer
// nothing) is at debug: at most one line above debug per ten polls.
TEST(JournalLog, HealthyFleetWritesAtMostOneLineAboveDebugPerTenPolls) {
  REQUIRE_SSH();
  kest::test::TempStore store;
  Fleet fleet(store, 4, 3);
  pin_host_keys(fleet, store);
  const auto polls = [&] {
    int n = 0;
    for (int i = 0; i < fleet.size(); ++i) {
      n += count_of(fleet.server(i).received_commands(), kCpuCommand);
    }
    return n;
  };
  JournalDaemon daemon;
  ASSERT_TRUE(daemon.started());
  const bool polled = wait_until([&] { return polls() >= 24; }, 180s);
  EXPECT_EQ(daemon.stop(), 0);
  const std::string log = daemon.log();
  ASSERT_TRUE(polled) << log;
  for (int i = 0; i < fleet.size(); ++i) EXPECT_EQ(poll_state(fleet.guid(i)).last_failure, "");

  int above_debug = 0;
  for (const auto& [priority, text] : journal_lines(log)) {
    EXPECT_GE(priority, 0) << "no priority: " << text;
    if (priority < 7) ++above_debug;
  }
  EXPECT_LE(above_debug * 10, polls()) << log;
  EXPECT_NE(log.find("<7>Failed getinfo_ssh_action for the command : ls /proc/acpi/thermal_zone\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("<6>sighandler sending quit message...\n"), std::string::npos) << log;
}

// A device whose login is refused at every poll: said at warning at the
// first failed poll (the device's address named), the same lines at debug
// at the polls after it, and at notice with the count when it polls again.
TEST(JournalLog, RepeatedFailureIsSaidWhenItStartsAndWhenItEnds) {
  REQUIRE_SSH();
  kest::test::TempStore store;
  Fleet fleet(store, 1, 3);
  pin_host_keys(fleet, store);
  SshServer& server = fleet.server(0);
  const std::string keys = kest::test::read_file(server.dir() + "/authorized_keys");
  kest::test::write_file(server.dir() + "/authorized_keys", "", 0644);
  const std::string device = "kestresourcemon: device " + server.address() + ": ";

  JournalDaemon daemon;
  ASSERT_TRUE(daemon.started());
  const bool refused =
      wait_until([&] { return count_in(daemon.log(), "open_ssh_session failed") >= 4; }, 60s);
  kest::test::write_file(server.dir() + "/authorized_keys", keys, 0644);
  const bool again = wait_until(
      [&] { return daemon.log().find(device + "polls again after") != std::string::npos; }, 60s);
  EXPECT_EQ(daemon.stop(), 0);
  const std::string log = daemon.log();
  ASSERT_TRUE(refused) << log;
  ASSERT_TRUE(again) << log;

  const int failed = count_in(log, "open_ssh_session failed");
  EXPECT_EQ(count_in(log, "<4>open_ssh_session failed \n"), 1) << log;
  EXPECT_EQ(count_in(log, "<7>open_ssh_session failed \n"), failed - 1) << log;
  EXPECT_EQ(count_in(log, "<4>kest_ssh: login to " + server.address()), 1) << log;
  std::vector<std::string> above_debug;
  for (const auto& [priority, text] : journal_lines(log)) {
    EXPECT_GE(priority, 0) << "no priority: " << text;
    if (priority < 7) above_debug.push_back("<" + std::to_string(priority) + ">" + text);
  }
  const std::string port = std::to_string(fleet.port());
  EXPECT_EQ(above_debug,
            (std::vector<std::string>{
                "<4>kest_ssh: login to " + server.address() + " port " + port + " as " +
                    kest::test::kSshTestUser + " refused (key)",
                "<4>open_ssh_session failed ", "<4>" + device + "login refused (first failed poll)",
                "<5>" + device + "polls again after " + std::to_string(failed) +
                    " failed polls (login refused)",
                "<6>sighandler sending quit message..."}))
      << log;
}
