// The running daemon polls a registered Windows device end to end through
// the stand-in wmic and net programs (first on PATH, named by the settings): statistics, process
// health and service states land in the store and show in `kestctl stats`;
// the password reaches the clients only on their PASSWD_FD pipe; a hanging
// client is killed at the wmi/timeout setting; a refused login ends the job
// and keeps the stored figures; SIGTERM ends the daemon while clients hang.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "contracts/kest_store.h"
#include "contracts/kest_wmic.h"
#include "daemon_views.h"
#include "harness/process.h"
#include "harness/temp_store.h"
#include "standin_env.h"
#include "store_rows.h"

using namespace std::chrono_literals;
using kest::test::BackgroundProcess;
using kest::test::run_program;
using kest::test::StandInDevice;
using kest::test::wait_until;

namespace {

const std::string kDaemon = std::string(KEST_BIN_DIR) + "/kestresourcemon";
const std::string kCtl = std::string(KEST_BIN_DIR) + "/kestctl";

class WindowsEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    env_ = dev.env_map();
    env_["KEST_STORE"] = store.path();
    auto add = run_program({kCtl, "device", "add", "--ip", "127.0.9.5", "--os", "windows", "--user",
                            "admin", "--domain", "CORP", "--password-stdin"},
                           env_, std::string(StandInDevice::kPassword) + "\n", 30s);
    ASSERT_EQ(add.status, 0) << add.err;
    guid = add.out.substr(0, add.out.find('\n'));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"watch", "process", guid, "notepad"},
          {"watch", "process", guid, "ghost"},
          {"watch", "service", guid, "Spooler"},
          {"watch", "service", guid, "wuauserv"},
          {"watch", "service", guid, "BadSvc"},
          {"config", "set", "kestresourcemon", "pollintv", "3"},
          // The stand-ins run per call: the client named by the setting.
          {"config", "set", "wmi", "client", "wmic"},
          {"config", "set", "wmi", "services", "net"},
          {"config", "set", "appliance", "ip", "127.0.9.254"}}) {
      std::vector<std::string> argv{kCtl};
      argv.insert(argv.end(), args.begin(), args.end());
      auto r = run_program(argv, env_, "", 30s);
      ASSERT_EQ(r.status, 0) << args[0] << " " << args[1] << ": " << r.err;
    }
  }

  nlohmann::json stats() { return kest::test::kestctl_stats(guid, env_); }
  static std::string field(const nlohmann::json& row, const char* name) {
    return kest::test::stats_field(row, name);
  }
  // Stops the daemon, which must end cleanly.
  void stop(BackgroundProcess& daemon) {
    daemon.signal(SIGTERM);
    EXPECT_TRUE(daemon.wait(60s));
    EXPECT_EQ(daemon.status(), 0) << daemon.err();
  }
  std::string state(const std::string& key) { return kest::test::device_state(guid, key); }
  void set(const std::vector<std::string>& args) {
    const auto r = kest::test::kestctl(args, env_);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static bool gone_or_zombie(pid_t pid) {
    if (kill(pid, 0) != 0) return true;
    std::string st = kest::test::read_file("/proc/" + std::to_string(pid) + "/stat");
    std::size_t p = st.rfind(')');
    return p != std::string::npos && p + 2 < st.size() && st[p + 2] == 'Z';
  }

  kest::test::TempStore store;
  StandInDevice dev;
  std::map<std::string, std::string> env_;
  std::string guid;
};

TEST_F(WindowsEndToEnd, DevicePolledStatsMonitorsInStore) {
  BackgroundProcess daemon({kDaemon, "-d"}, env_);
  nlohmann::json s;
  ASSERT_TRUE(wait_until(
      [&] {
        s = stats();
        return s.is_object() && s.contains("cpustat") && !s["cpustat"].empty() &&
               s.contains("services") && s["services"].size() == 3 &&
               field(s["services"][2], "status") != "" && s.contains("processhealth") &&
               s["processhealth"].size() >= 1;
      },
      90s))
      << s.dump(1) << daemon.out() << daemon.err();
  stop(daemon);
  s = stats();

  ASSERT_EQ(s["cpustat"].size(), 2u) << s.dump(1);
  EXPECT_EQ(field(s["cpustat"][0], "cpu"), "0");
  EXPECT_EQ(field(s["cpustat"][0], "load"), "12");
  EXPECT_EQ(field(s["cpustat"][1], "load"), "3");
  ASSERT_GE(s["memstat"].size(), 1u);
  EXPECT_EQ(field(s["memstat"].back(), "used_percent"), "75");
  EXPECT_EQ(field(s["memstat"].back(), "total_mb"), "8192");
  EXPECT_EQ(field(s["memstat"].back(), "free_mb"), "2048");
  ASSERT_GE(s["networkstat"].size(), 1u);
  EXPECT_EQ(field(s["networkstat"].back(), "interface"), "00:15:5D:01:02:03");
  EXPECT_EQ(field(s["networkstat"].back(), "utilisation"), "3");
  ASSERT_GE(s["partitioninfo"].size(), 1u);
  EXPECT_EQ(field(s["partitioninfo"][0], "partition"), "C:");
  EXPECT_EQ(field(s["partitioninfo"][0], "used_percent"), "60");
  // The partition's disk is named as the disk rows name it.
  EXPECT_EQ(field(s["partitioninfo"][0], "disk"), "\\\\.\\PHYSICALDRIVE0");
  EXPECT_EQ(field(s["partitioninfo"][0], "disk"), field(s["diskstat"][0], "device"));
  ASSERT_EQ(s["sensor_data"].size(), 3u) << s.dump(1);  // no record for "Unsupported"
  EXPECT_EQ(field(s["sensor_data"][0], "value"), "2400");
  std::string disks = s["diskstat"].dump();
  EXPECT_NE(disks.find("PHYSICALDRIVE0"), std::string::npos) << disks;
  EXPECT_NE(disks.find(":1234567"), std::string::npos) << disks;

  std::map<std::string, std::string> services;
  for (const auto& r : s["services"]) services[field(r, "name")] = field(r, "status");
  EXPECT_EQ(services, (std::map<std::string, std::string>{
                          {"BadSvc", "0"}, {"Spooler", "1"}, {"wuauserv", "1"}}));

  std::string health = s["processhealth"].dump();
  EXPECT_NE(health.find("\"pid\":\"1234\""), std::string::npos) << health;
  EXPECT_NE(health.find("\"mem\":1"), std::string::npos) << health;  // 1 % of 8 GiB

  const std::string out = daemon.out();
  EXPECT_NE(
      out.find("\n Partition id = C:\n Disk id = \\\\.\\PHYSICALDRIVE0\n Partition load = 60"),
      std::string::npos)
      << out;
  EXPECT_NE(
      out.find("\nCould not able to start the service...\nError: BadSvc service is stopped.\n"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("\nNo instance of the process found...\nError: \n"), std::string::npos) << out;
  dev.expect_password_only_on_its_pipe();
}

TEST_F(WindowsEndToEnd, HangingClientKilledAtTimeOut) {
  ASSERT_EQ(run_program({kCtl, "config", "set", "wmi", "timeout", "2"}, env_, "", 30s).status, 0);
  dev.control("hang win32_ComputerSystem\n");
  BackgroundProcess daemon({kDaemon, "-d"}, env_);
  const std::string failed =
      "Failed while executing wmi command : --namespace=root/cimv2 'select TotalPhysicalMemory "
      "from "
      "win32_ComputerSystem ' | awk 'NR > 1'\n";
  ASSERT_TRUE(wait_until([&] { return daemon.out().find(failed) != std::string::npos; }, 90s))
      << daemon.out() << daemon.err();
  // The pass went on after the hung query.
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = stats();
        return s.is_object() && s.contains("cpustat") && !s["cpustat"].empty();
      },
      90s));
  stop(daemon);
  // Every hung stand-in was killed with its pipeline.
  for (const auto& c : dev.calls()) {
    if (c.dump().find("win32_ComputerSystem") == std::string::npos) continue;
    EXPECT_TRUE(wait_until([&] { return gone_or_zombie(c["pid"].get<pid_t>()); }, 10s)) << c.dump();
  }
  dev.expect_password_only_on_its_pipe();
}

// A device that refuses the login: the job ends after the first call, the
// figures stored before stay as they were, and the poll status says why.
TEST_F(WindowsEndToEnd, RefusedLoginEndsTheJobStoredFiguresStay) {
  {
    BackgroundProcess daemon({kDaemon, "-d"}, env_);
    ASSERT_TRUE(wait_until(
        [&] {
          auto s = stats();
          return s.is_object() && s.contains("memstat") && !s["memstat"].empty() &&
                 state("last_success") != "-";
        },
        90s))
        << daemon.out() << daemon.err();
    stop(daemon);
  }
  const nlohmann::json before = stats();
  const std::size_t calls_before = dev.log_lines().size();

  // The device's password changed; the stored one is refused. One pass.
  dev.accept("admin", "CORP", "another one");
  env_ = dev.env_map();
  env_["KEST_STORE"] = store.path();
  set({"config", "set", "kestresourcemon", "pollintv", "3600"});
  BackgroundProcess daemon({kDaemon, "-d"}, env_);
  ASSERT_TRUE(wait_until([&] { return state("last_failure") == "login refused"; }, 90s))
      << daemon.out() << daemon.err();
  stop(daemon);

  const auto calls = dev.calls();
  ASSERT_EQ(calls.size(), calls_before + 1) << dev.log();
  EXPECT_NE(calls.back().dump().find("from Win32_PerfFormattedData_PerfOs_Processor"),
            std::string::npos);
  const nlohmann::json after = stats();
  for (const char* kind :
       {"cpustat", "memstat", "diskstat", "networkstat", "partitioninfo", "services"})
    EXPECT_EQ(after[kind], before[kind]) << kind;
  EXPECT_EQ(daemon.out().find("No instance of the process found"), std::string::npos);
  dev.expect_password_only_on_its_pipe();  // the stored one, also when refused
}

// kest-wmic named by the wmi/client setting is run instead of the wmic on
// PATH: against an address where nothing answers DCOM it says so in the
// Samba client's words, and the job ends as "unreachable".
TEST_F(WindowsEndToEnd, KestWmicFromTheSettingEndsTheJobOfAnUnreachableDevice) {
  set({"config", "set", "wmi", "client", std::string(KEST_BIN_DIR) + "/kest-wmic"});
  set({"config", "set", "wmi", "timeout", "20"});
  set({"config", "set", "kestresourcemon", "pollintv", "3600"});
  BackgroundProcess daemon({kDaemon, "-d"}, env_);
  ASSERT_TRUE(wait_until([&] { return state("last_failure") == "unreachable"; }, 60s))
      << daemon.out() << daemon.err();
  stop(daemon);
  EXPECT_TRUE(dev.calls().empty()) << dev.log();  // the stand-in wmic never ran
  EXPECT_EQ(state("last_success"), "-");
}

// SIGTERM while every wmic call hangs under the 60-s time-out: the daemon
// kills its clients and ends at once, far inside that time-out.
TEST_F(WindowsEndToEnd, StopEndsDaemonWhileClientsHang) {
  dev.control("hang\n");
  set({"config", "set", "wmi", "timeout", "60"});
  BackgroundProcess daemon({kDaemon, "-d"}, env_);
  ASSERT_TRUE(wait_until([&] { return !dev.log_lines().empty(); }, 60s))
      << daemon.out() << daemon.err();
  const auto t0 = std::chrono::steady_clock::now();
  daemon.signal(SIGTERM);
  ASSERT_TRUE(daemon.wait(50s)) << daemon.out() << daemon.err();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(daemon.status(), 0) << daemon.err();
  EXPECT_LT(took, 20s);
  std::cout << "[ stop took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms ]\n";
  for (const auto& c : dev.calls())
    EXPECT_TRUE(wait_until([&] { return gone_or_zombie(c["pid"].get<pid_t>()); }, 10s)) << c.dump();
  EXPECT_EQ(kest::test::read_setting("kestresourcemon", "status"), "off");
  EXPECT_NE(daemon.out().find("Received exit signal... \n"), std::string::npos) << daemon.out();
}

}  // namespace
