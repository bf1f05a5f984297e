// The real daemon against bad devices and a bad store: a device that hangs,
// a stop in the middle of a pass, a store that another writer holds, and
// stores that must not be used. Devices are simulated behind real sshd
// servers on loopback (one per device, all on one port: ssh/port is one
// setting for every device), answering from tests/data/fleet/.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>

#include "contracts/kest_store.h"
#include "harness/process.h"
#include "harness/temp_store.h"
#include "kest_admin.h"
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
  sqlite3_stmt* st = nullptr;
  const std::string sql = "SELECT count(*) FROM " + table + " WHERE guid = ?1";
  if (sqlite3_prepare_v2(db.raw(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return -1;
  sqlite3_bind_text(st, 1, guid.c_str(), -1, SQLITE_TRANSIENT);
  int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
  sqlite3_finalize(st);
  return n;
}

int count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// Simulated Linux devices on 127.0.R.(b..b+n-1), one sshd each, all on the
// port the first one picked; registered in the test's store (key login as
// the test account), with short time-outs so that every fault is bounded.
class Fleet {
 public:
  Fleet(const kest::test::TempStore& store, int devices, int pollintv) {
    std::random_device rd;
    const int third = 100 + static_cast<int>(rd() % 100);
    const int first = 1 + static_cast<int>(rd() % 200);
    for (int i = 0; i < devices; ++i) {
      kest::test::SshServerOptions opts;
      opts.address = "127.0." + std::to_string(third) + "." + std::to_string(first + i);
      opts.port = servers_.empty() ? 0 : servers_[0]->port();
      opts.fixture_dirs = {KEST_FLEET_FIXTURES};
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
    insertdb_kestcfg(db, "ssh", "command_timeout", std::to_string(kCommandTimeoutS));
    insertdb_kestcfg(db, "ssh", "connect_timeout", "5");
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

TEST(DeviceFaults, HangingDeviceCostsOneTimeoutAndBlocksNoOther) {
  REQUIRE_SSH();
  kest::test::TempStore store;
  // One pass only: the next one is an hour away.
  Fleet fleet(store, 4, 3600);
  SshServer& hanging = fleet.server(3);
  hanging.add_fault(SshFault::kHang, kCpuCommand, 300);

  BackgroundProcess daemon({kDaemon}, {{"KEST_STORE", store.path()}});
  // The healthy devices' rows are all stored, with the fixture's figures.
  const bool healthy_done = wait_until(
      [&] {
        for (int i = 0; i < 3; ++i) {
          if (row_count("vmstat", fleet.guid(i)) < 1 || row_count("memstat", fleet.guid(i)) < 1)
            return false;
        }
        return true;
      },
      90s);
  // The hanging command is abandoned after the command time-out (the device
  // would stay silent for 300 s): the job goes on with the next command
  // and stores what it got.
  const bool hanging_done = wait_until(
      [&] {
        return row_count("vmstat", fleet.guid(3)) >= 1 && row_count("memstat", fleet.guid(3)) >= 1;
      },
      90s);
  daemon.signal(SIGTERM);
  ASSERT_TRUE(daemon.wait(60s));
  EXPECT_EQ(daemon.status(), 0) << daemon.err();
  ASSERT_TRUE(healthy_done) << daemon.out() << daemon.err();
  ASSERT_TRUE(hanging_done) << daemon.out() << daemon.err();

  for (int i = 0; i < 3; ++i) {
    Database db;
    auto cpu = kest::admin::latest_rows(db, fleet.guid(i), "cpustat");
    ASSERT_EQ(cpu.size(), 4u) << "device " << i;
    EXPECT_EQ(cpu[0]["load"], "24");  // 24 busy of 102 jiffies in the fixture
    auto mem = kest::admin::latest_rows(db, fleet.guid(i), "memstat");
    ASSERT_EQ(mem.size(), 1u);
    EXPECT_EQ(mem[0]["total_mb"], "7961");
  }
  // The hung command was sent once and the cycle went on past it.
  const auto sent = hanging.received_commands();
  EXPECT_EQ(count_of(sent, kCpuCommand), 1);
  EXPECT_EQ(count_of(sent, kMemTotalCommand), 1);
  EXPECT_EQ(row_count("cpustat", fleet.guid(3)), 0);  // nothing to parse from it
  EXPECT_NE(daemon.err().find("did not finish within " + std::to_string(kCommandTimeoutS) + " s"),
            std::string::npos)
      << daemon.err();
  EXPECT_EQ(kest::test::read_setting("kestresourcemon", "status"), "off");
}

TEST(DeviceFaults, StopDuringPassWithHangingDevicesStoresOff) {
  REQUIRE_SSH();
  kest::test::TempStore store;
  Fleet fleet(store, 3, 3600);
  // Two devices hang on every command; the third answers.
  fleet.server(0).add_fault(SshFault::kHang, "", 300);
  fleet.server(1).add_fault(SshFault::kHang, "", 300);

  BackgroundProcess daemon({kDaemon}, {{"KEST_STORE", store.path()}});
  // Both hanging devices are in the middle of a command.
  ASSERT_TRUE(wait_until(
      [&] {
        return !fleet.server(0).received_commands().empty() &&
               !fleet.server(1).received_commands().empty();
      },
      60s))
      << daemon.out() << daemon.err();
  const auto signalled = std::chrono::steady_clock::now();
  daemon.signal(SIGTERM);
  // A command in progress ends at its time-out at the latest; the rest of
  // the cycle is skipped. Bounded generously: time-out plus a few seconds,
  // with room for a sanitizer build.
  const auto bound = std::chrono::seconds(kCommandTimeoutS) + 20s;
  ASSERT_TRUE(daemon.wait(bound)) << "no exit within " << bound.count() << " s of SIGTERM";
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_LT(took, bound);
  EXPECT_EQ(daemon.status(), 0) << daemon.err();
  EXPECT_EQ(kest::test::read_setting("kestresourcemon", "status"), "off");
  EXPECT_NE(daemon.out().find("sighandler sending quit message...\n"), std::string::npos);
  // The cycle of a hanging device stopped at the command it was in (or the
  // next, had that one just timed out): the rest of its cycle was skipped.
  EXPECT_LE(fleet.server(0).received_commands().size(), 2u);
  EXPECT_LE(fleet.server(1).received_commands().size(), 2u);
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
  // Jobs go on reaching the devices while the store is held ...
  const bool polled_while_locked = wait_until(
      [&] {
        return count_of(fleet.server(0).received_commands(), kCpuCommand) > jobs_before[0] + 1;
      },
      30s);
  std::this_thread::sleep_for(4s);  // the length of the lock: the fault itself
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_TRUE(polled_while_locked);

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
// account here, against a directory that account cannot write.
TEST(StoreFaults, StoreDirectoryWithoutWritePermissionIsRefused) {
  REQUIRE_SSH();  // the unprivileged account
  const passwd* pw = getpwnam(kest::test::kSshTestUser);
  ASSERT_NE(pw, nullptr);
  kest::test::TempDir dir;
  const std::string store_dir = dir.path() + "/store";
  std::filesystem::create_directory(store_dir);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(store_dir.c_str(), 0755);  // owned by root: not writable for the account
  const std::string path = store_dir + "/kest.db";
  const std::vector<std::string> as_user{
      "/usr/bin/setpriv", "--reuid=" + std::to_string(pw->pw_uid),
      "--regid=" + std::to_string(pw->pw_gid), "--clear-groups", kDaemon};
  {
    SCOPED_TRACE("no store yet");
    auto r = run_program(as_user, {{"KEST_STORE", path}}, "", 30s);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("directory " + store_dir + " is not writable"), std::string::npos)
        << r.err;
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
    EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("is not writable"), std::string::npos) << r.err;
    EXPECT_EQ(kest::test::read_file(path), before);
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  }
}
