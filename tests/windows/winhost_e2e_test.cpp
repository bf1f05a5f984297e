// The daemon polls a simulated Windows host over the network through its
// own WMI client in resident sessions: every Windows kind lands in the store
// with one activation and one WMI login per device pass, the password is in
// no argument list, environment or store row, and the host's faults cost
// what they must and no more.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>

#include "contracts/kest_store.h"
#include "daemon_views.h"
#include "harness/process.h"
#include "harness/temp_store.h"
#include "store_rows.h"
#include "winhost_env.h"

using namespace std::chrono_literals;
using kest::test::BackgroundProcess;
using kest::test::run_program;
using kest::test::wait_until;
using kest::test::WinHost;

namespace {

const std::string kDaemon = std::string(KEST_BIN_DIR) + "/kestresourcemon";
const std::string kCtl = std::string(KEST_BIN_DIR) + "/kestctl";
const std::string kAddress = "127.0.2.1";
constexpr const char* kLogin = "call IWbemLevel1Login::NTLMLogin";
constexpr const char* kActivation = "call IRemoteSCMActivator::RemoteCreateInstance";
constexpr const char* kCpuQuery = "Win32_PerfFormattedData_PerfOs_Processor";

class WinHostEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = WinHost::cannot_run(); !why.empty()) GTEST_SKIP() << why;
    env_["KEST_STORE"] = store.path();
    env_["PATH"] = std::string(KEST_BIN_DIR) + ":" + std::getenv("PATH");
    auto add = run_program({kCtl, "device", "add", "--ip", kAddress, "--os", "windows", "--user",
                            "admin", "--domain", "CORP", "--password-stdin"},
                           env_, std::string(WinHost::kPassword) + "\n", 30s);
    ASSERT_EQ(add.status, 0) << add.err;
    guid = add.out.substr(0, add.out.find('\n'));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"watch", "process", guid, "notepad"},
          {"config", "set", "kestresourcemon", "pollintv", "2"},
          {"config", "set", "wmi", "timeout", "3"},
          {"config", "set", "appliance", "ip", "127.0.2.254"}})
      set(args);
  }

  void set(const std::vector<std::string>& args) {
    const auto r = kest::test::kestctl(args, env_);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  nlohmann::json stats() { return kest::test::kestctl_stats(guid, env_); }
  static std::string field(const nlohmann::json& row, const char* name) {
    return kest::test::stats_field(row, name);
  }
  std::string state(const std::string& key) { return kest::test::device_state(guid, key); }
  // Runs the daemon until `done` holds (or a minute passes), then stops it;
  // its standard output.
  std::string run_daemon_until(const std::function<bool()>& done) {
    BackgroundProcess daemon({kDaemon, "-d"}, env_);
    EXPECT_TRUE(wait_until(done, 60s)) << daemon.out() << daemon.err() << host.errors();
    daemon.signal(SIGTERM);
    EXPECT_TRUE(daemon.wait(30s));
    EXPECT_EQ(daemon.status(), 0) << daemon.err();
    return daemon.out() + daemon.err();
  }

  kest::test::TempStore store;
  WinHost host;
  std::map<std::string, std::string> env_;
  std::string guid;
};

// Every process whose parent chain leads to `root`, `root` included.
std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    DIR* d = ::opendir("/proc");
    if (d == nullptr) break;
    while (dirent* e = ::readdir(d)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      const std::size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      int ppid = 0;
      char st = 0;
      if (std::sscanf(text.c_str() + close + 1, " %c %d", &st, &ppid) == 2 && ppid == tree[i])
        tree.push_back(pid);
    }
    ::closedir(d);
  }
  return tree;
}

// The daemon's lines for a failed WMI call.
std::size_t failed_calls(const std::string& out) {
  std::size_t n = 0;
  for (std::size_t at = out.find("Failed while executing wmi command"); at != std::string::npos;
       at = out.find("Failed while executing wmi command", at + 1))
    ++n;
  return n;
}

std::string file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

TEST_F(WinHostEndToEnd, EveryKindOverOneLoginPerDevicePass) {
  ASSERT_TRUE(host.start({kAddress}));
  BackgroundProcess daemon({kDaemon, "-d"}, env_);
  // Three passes at least, and the password looked for in every process of
  // the daemon's tree (its helpers) while they run.
  std::size_t looked_at = 0;
  std::string leaks;
  std::set<pid_t> helpers;
  ASSERT_TRUE(wait_until(
      [&] {
        for (pid_t pid : process_tree(daemon.pid())) {
          if (pid != daemon.pid()) helpers.insert(pid);
          for (const char* what : {"cmdline", "environ"}) {
            const std::string text = file_bytes("/proc/" + std::to_string(pid) + "/" + what);
            if (text.find("s3cr3t") != std::string::npos)
              leaks += std::to_string(pid) + "/" + what + " ";
          }
          ++looked_at;
        }
        return host.count(kCpuQuery) >= 3;
      },
      60s))
      << daemon.out() << daemon.err() << host.errors();
  daemon.signal(SIGTERM);
  ASSERT_TRUE(daemon.wait(30s));
  EXPECT_EQ(daemon.status(), 0) << daemon.err();
  EXPECT_EQ(leaks, "");
  EXPECT_GT(looked_at, 3u);  // the helpers were among them
  EXPECT_EQ(file_bytes(store.path()).find("s3cr3t"), std::string::npos);
  // No helper outlives the daemon.
  EXPECT_FALSE(helpers.empty());
  for (pid_t pid : helpers) {
    EXPECT_TRUE(wait_until(
        [&] {
          const std::string stat = file_bytes("/proc/" + std::to_string(pid) + "/stat");
          const std::size_t close = stat.rfind(')');
          return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
        },
        10s))
        << pid;
  }

  const nlohmann::json s = stats();
  ASSERT_EQ(s["cpustat"].size(), 2u) << s.dump(1);
  EXPECT_EQ(field(s["cpustat"][0], "load"), "12");
  EXPECT_EQ(field(s["cpustat"][1], "load"), "3");
  ASSERT_GE(s["memstat"].size(), 1u);
  EXPECT_EQ(field(s["memstat"].back(), "used_percent"), "75");
  EXPECT_EQ(field(s["memstat"].back(), "total_mb"), "8192");
  ASSERT_GE(s["networkstat"].size(), 1u);
  EXPECT_EQ(field(s["networkstat"].back(), "interface"), "00:15:5D:01:02:03");
  EXPECT_EQ(field(s["networkstat"].back(), "utilisation"), "3");
  ASSERT_GE(s["partitioninfo"].size(), 1u);
  EXPECT_EQ(field(s["partitioninfo"][0], "partition"), "C:");
  EXPECT_EQ(field(s["partitioninfo"][0], "used_percent"), "60");
  EXPECT_EQ(field(s["partitioninfo"][0], "disk"), "\\\\.\\PHYSICALDRIVE0");
  EXPECT_NE(s["diskstat"].dump().find(":1234567"), std::string::npos) << s.dump(1);
  ASSERT_EQ(s["sensor_data"].size(), 3u) << s.dump(1);
  EXPECT_EQ(field(s["sensor_data"][0], "value"), "2400");
  // The host's computer name, read at its first pass, names the device.
  const auto devices =
      nlohmann::json::parse(kest::test::kestctl({"device", "list", "--json"}, env_).out);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["hostname"], "WIN-TEST01");
  // Fixed disks' filesystems, in bytes.
  ASSERT_EQ(s["diskfree"].size(), 2u) << s.dump(1);
  EXPECT_EQ(field(s["diskfree"][0], "mount"), "C:\\");
  EXPECT_EQ(field(s["diskfree"][0], "fstype"), "NTFS");
  EXPECT_EQ(field(s["diskfree"][0], "total"), "127326396416");
  EXPECT_EQ(field(s["diskfree"][1], "free"), "1099511627776");
  const std::string health = s["processhealth"].dump();
  EXPECT_NE(health.find("\"pid\":\"1234\""), std::string::npos) << health;

  // One activation and one login per device pass; a pass stopped before
  // its first query may have logged in without querying.
  const std::size_t passes = host.count(kCpuQuery);
  EXPECT_GE(host.count(kLogin), passes);
  EXPECT_LE(host.count(kLogin), passes + 1);
  EXPECT_EQ(host.count(kActivation), host.count(kLogin));
  EXPECT_GE(host.count("call IWbemServices::ExecQuery"), 14 * (passes - 1));
}

// The host's faults, each against a device with good figures stored.
TEST_F(WinHostEndToEnd, HostFaultsCostWhatTheyMust) {
  struct Case {
    const char* name;
    std::string password;
    std::vector<std::string> fault;
    const char* failure;  // the poll status's last failure; "" for none
    std::function<void(const WinHost& host, const std::string& out)> check;
  };
  const std::vector<Case> cases = {
      // A hang inside one query's enumeration (its ExecQuery answered, its
      // Next never) costs that query's time-out
      // and a second login for the queries after it; every other kind of
      // the pass is stored.
      {"hang inside an enumeration",
       WinHost::kPassword,
       {"--hang", "--fault-call", "Next", "--fault-class",
        "Win32_PerfRawData_Tcpip_NetworkInterface", "--fault-times", "1"},
       "partial",
       [](const WinHost& h, const std::string&) {
         EXPECT_EQ(h.count("fault: call"), 1u);
         EXPECT_EQ(h.count(kLogin), 2u);  // the pass goes on in a new session
       }},
      // A connection dropped after the login ends the job with one message.
      {"connection dropped after the login",
       WinHost::kPassword,
       {"--drop-after-login"},
       "unreachable",
       [](const WinHost& h, const std::string& out) {
         EXPECT_EQ(h.count(kLogin), 1u);
         EXPECT_EQ(h.count("fault: connection closed after NTLMLogin"), 1u);
         EXPECT_EQ(out.find("Traceback"), std::string::npos) << out;
         EXPECT_EQ(failed_calls(out), 1u) << out;
       }},
      // A wrong password costs one login attempt per job.
      {"wrong password",
       "another password",
       {},
       "login refused",
       [](const WinHost& h, const std::string&) {
         EXPECT_EQ(h.count("access denied"), 1u);
         EXPECT_EQ(h.count(kLogin), 0u);
       }},
      // Garbage from the host is one error line, never a traceback.
      {"garbage",
       WinHost::kPassword,
       {"--garbage"},
       "unreachable",
       [](const WinHost& h, const std::string& out) {
         EXPECT_EQ(out.find("Traceback"), std::string::npos) << out;
         EXPECT_EQ(failed_calls(out), 1u) << out;
         EXPECT_EQ(h.count(kLogin), 1u);
       }},
  };
  // One pass per run of the daemon; good figures first.
  set({"config", "set", "kestresourcemon", "pollintv", "600"});
  ASSERT_TRUE(host.start({kAddress}));
  run_daemon_until([&] { return state("last_success") != "-"; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json good = stats();
    ASSERT_FALSE(good["memstat"].empty()) << good.dump(1);
    ASSERT_TRUE(host.start({kAddress}, c.password, c.fault)) << host.errors();
    {
      Database db;
      kest::test::exec(db, "DELETE FROM daemon_state WHERE key = 'last_failure'");
    }
    const std::string out = run_daemon_until([&] { return state("last_failure") != "-"; });
    EXPECT_EQ(state("last_failure").substr(0, std::string(c.failure).size()), c.failure) << out;
    c.check(host, out);
    if (std::string(c.failure) != "partial") {
      const nlohmann::json after = stats();
      for (const char* kind : {"cpustat", "memstat", "networkstat", "partitioninfo"})
        EXPECT_EQ(after[kind], good[kind]) << kind;  // the last good figures stay
    }
  }
}

}  // namespace
