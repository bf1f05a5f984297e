// The running daemon polls a registered Windows device end to end through
// the stand-in wmic and net programs (first on PATH): statistics, process
// health and service states land in the store and show in `kestctl stats`;
// no password reaches a command line; a hanging client is killed at the
// wmi/timeout setting.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "contracts/kest_store.h"
#include "contracts/kest_wmic.h"
#include "harness/process.h"
#include "harness/temp_store.h"
#include "standin_env.h"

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
          {"config", "set", "appliance", "ip", "127.0.9.254"}}) {
      std::vector<std::string> argv{kCtl};
      argv.insert(argv.end(), args.begin(), args.end());
      auto r = run_program(argv, env_, "", 30s);
      ASSERT_EQ(r.status, 0) << args[0] << " " << args[1] << ": " << r.err;
    }
  }

  nlohmann::json stats() {
    auto r = run_program({kCtl, "stats", guid, "--json"}, env_, "", 30s);
    if (r.status != 0) return nlohmann::json::object();
    return nlohmann::json::parse(r.out, nullptr, false);
  }
  static std::string field(const nlohmann::json& row, const char* name) {
    return row.contains(name) && row[name].is_string() ? row[name].get<std::string>() : "?";
  }
  // Stops the daemon; no authentication file of it may stay behind (one
  // cut off by the stop is removed by the next client's sweep).
  void stop(BackgroundProcess& daemon) {
    daemon.signal(SIGTERM);
    EXPECT_TRUE(daemon.wait(60s));
    EXPECT_EQ(daemon.status(), 0) << daemon.err();
    wmi_remove_stale_auth_files();
    const std::string prefix = "kestwmi." + std::to_string(daemon.pid()) + ".";
    DIR* d = opendir("/tmp");
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d))
      EXPECT_NE(std::string(e->d_name).rfind(prefix, 0), 0u) << e->d_name;
    closedir(d);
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
  ASSERT_EQ(s["sensor_data"].size(), 4u) << s.dump(1);
  EXPECT_EQ(field(s["sensor_data"][0], "value"), "2400");
  std::string disks = s["diskstat"].dump();
  EXPECT_NE(disks.find("PHYSICALDRIVE0"), std::string::npos) << disks;
  EXPECT_NE(disks.find("\"1234567\""), std::string::npos) << disks;

  std::map<std::string, std::string> services;
  for (const auto& r : s["services"]) services[field(r, "name")] = field(r, "status");
  EXPECT_EQ(services, (std::map<std::string, std::string>{
                          {"BadSvc", "0"}, {"Spooler", "1"}, {"wuauserv", "1"}}));

  std::string health = s["processhealth"].dump();
  EXPECT_NE(health.find("\"pid\":\"1234\""), std::string::npos) << health;
  EXPECT_NE(health.find("\"mem\":\"1\""), std::string::npos) << health;  // 1 % of 8 GiB

  const std::string out = daemon.out();
  EXPECT_NE(
      out.find(
          "\n Partition id = C:\n Disk id = \\\\\\\\.\\\\PHYSICALDRIVE0\n Partition load = 60"),
      std::string::npos)
      << out;
  EXPECT_NE(
      out.find("\nCould not able to start the service...\nError: BadSvc service is stopped.\n"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("\nNo instance of the process found...\nError: \n"), std::string::npos) << out;
  dev.expect_no_password_on_any_argv();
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
  for (const auto& l : dev.log_lines()) {
    if (l.find("win32_ComputerSystem") == std::string::npos) continue;
    const std::string key = "\"pid\": ";
    pid_t pid = std::stoi(l.substr(l.find(key) + key.size()));
    EXPECT_TRUE(wait_until(
        [&] {
          if (kill(pid, 0) != 0) return true;
          std::string st = kest::test::read_file("/proc/" + std::to_string(pid) + "/stat");
          std::size_t p = st.rfind(')');
          return p != std::string::npos && p + 2 < st.size() && st[p + 2] == 'Z';
        },
        10s))
        << l;
  }
  dev.expect_no_password_on_any_argv();
}

}  // namespace
