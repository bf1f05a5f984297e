// The real WMI command client: pipelines, the output buffer, the time-out,
// concurrency, the authentication file, and the whole Windows collector run
// through it against the stand-in wmic and net programs.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "contracts/kest_wmic.h"
#include "fake_wmi.h"
#include "harness/process.h"
#include "harness/temp_store.h"
#include "kest_admin.h"
#include "standin_env.h"
#include "store_rows.h"
#include "windows/windows_zadirozarev.h"

namespace {

using namespace std::chrono_literals;
using kest::test::StandInDevice;

struct Buffer {
  std::unique_ptr<char[]> p{new char[kWmiOutputBufferSize]()};
  char* get() { return p.get(); }
};

int run(const std::string& cmd, Buffer& b, std::chrono::milliseconds t = 20s,
        const WmiCredentials* c = nullptr) {
  std::memset(b.get(), 0, kWmiOutputBufferSize);
  return wmic_process_command_timeout(cmd.c_str(), b.get(), c, t);
}

// Names of /tmp entries made for authentication files by process `pid`
// (this test process by default).
std::vector<std::string> auth_dirs(pid_t pid = getpid()) {
  std::vector<std::string> out;
  const std::string prefix = "kestwmi." + std::to_string(pid) + ".";
  DIR* d = opendir("/tmp");
  if (!d) return out;
  while (dirent* e = readdir(d))
    if (std::string(e->d_name).rfind(prefix, 0) == 0) out.push_back(e->d_name);
  closedir(d);
  return out;
}

bool gone_or_zombie(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  std::string stat = kest::test::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::size_t p = stat.rfind(')');
  return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] == 'Z';
}

TEST(WmicClient, PipelineStatusAndOutput) {
  Buffer b;
  struct Case {
    const char* cmd;
    bool ok;
    const char* out;
  } cases[] = {{"printf 'a|b\\n1|2\\n' | awk 'NR > 1'", true, "1|2\n"},
               {"echo out; echo err >&2; exit 3", false, "out\n"},
               {"false | cat", false, ""},  // a failing client in front of awk fails the call
               {"cat", true, ""},           // standard input is /dev/null
               {"exec 1>&-; echo x >&2", true, ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.cmd, b) == 0, c.ok) << c.cmd;
    EXPECT_STREQ(b.get(), c.out) << c.cmd;
  }
}

TEST(WmicClient, OutputCutAtBufferRestDrained) {
  Buffer b;
  // 200000 bytes: the writer would block on a full pipe if the rest were not read.
  ASSERT_EQ(run("head -c 200000 /dev/zero | tr '\\0' a; echo done >&2", b), 0);
  EXPECT_EQ(std::strlen(b.get()), kWmiOutputBufferSize - 1);
  EXPECT_EQ(b.get()[kWmiOutputBufferSize - 2], 'a');
}

TEST(WmicClient, TimeOutKillsWholePipeline) {
  const auto before = auth_dirs();
  StandInDevice dev;
  dev.control("hang\n");
  Buffer b;
  WmiCredentials c{"CORP", "admin", StandInDevice::kPassword};
  const auto t0 = std::chrono::steady_clock::now();
  std::string cmd =
      std::string("wmic -A ") + kWmiAuthFileMark + " //127.0.9.5 'select x from y' | awk 'NR > 1'";
  EXPECT_NE(run(cmd, b, 1500ms, &c), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  auto lines = dev.log_lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string key = "\"pid\": ";
  pid_t pid = std::stoi(lines[0].substr(lines[0].find(key) + key.size()));
  EXPECT_TRUE(kest::test::wait_until([&] { return gone_or_zombie(pid); }, 5s));
  EXPECT_EQ(auth_dirs(), before);
}

TEST(WmicClient, TenThreadsEachGetTheirOwnOutput) {
  std::vector<std::thread> threads;
  std::vector<std::string> got(10);
  std::vector<int> rc(10, -1);
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&, i] {
      Buffer b;
      rc[i] = run("sleep 0.2; seq " + std::to_string(i * 1000) + " " +
                      std::to_string(i * 1000 + 2000) + " | tail -n 1",
                  b);
      got[i] = b.get();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(rc[i], 0);
    EXPECT_EQ(got[i], std::to_string(i * 1000 + 2000) + "\n");
  }
}

TEST(WmicClient, TimeOutSettingFromStore) {
  kest::test::TempStore store;
  struct Case {
    const char* value;
    std::chrono::milliseconds want;
  } cases[] = {{"5", 5000ms}, {"abc", 60000ms}, {"0", 60000ms}, {"", 60000ms}};
  for (const Case& c : cases) {
    {
      Database db;
      ASSERT_TRUE(insertdb_kestcfg(db, "wmi", "timeout", c.value));
    }
    std::chrono::milliseconds got{};
    std::thread([&] { got = wmi_command_timeout(); }).join();  // a fresh per-thread cache
    EXPECT_EQ(got, c.want) << c.value;
  }
}

TEST(WmicClient, AuthFilePrivateAndRemovedCredentialsNeverOnArgv) {
  const auto before = auth_dirs();
  StandInDevice dev;
  Buffer b;
  WmiCredentials c{"CORP", "admin", StandInDevice::kPassword};
  std::string cmd = std::string("wmic -A ") + kWmiAuthFileMark +
                    " //127.0.9.5 --namespace=root/cimv2 'select AvailableMBytes from "
                    "Win32_PerfFormattedData_PerfOs_Memory '| awk 'NR > 1'";
  ASSERT_EQ(run(cmd, b, 20s, &c), 0);
  EXPECT_STREQ(b.get(), "AvailableMBytes\n2048\n");
  auto lines = dev.log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"file_mode\": \"600\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"dir_mode\": \"700\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"argv\": [\"-A\", \"/tmp/kestwmi."), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"values\": {\"username\": \"admin\", \"password\": \"s3cr3t pass'%$\", "
                          "\"domain\": \"CORP\"}"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].substr(0, lines[0].find("\"auth\"")).find("s3cr3t"), std::string::npos);
  EXPECT_EQ(auth_dirs(), before);

  // A line break cannot go into the file: nothing runs.
  WmiCredentials bad{"CORP", "admin", "pw\nusername = root"};
  EXPECT_NE(run(cmd, b, 20s, &bad), 0);
  EXPECT_EQ(dev.log_lines().size(), 1u);
  // Wrong password: the stand-in refuses like the real client.
  WmiCredentials wrong{"CORP", "admin", "nope"};
  EXPECT_NE(run(cmd, b, 20s, &wrong), 0);
  EXPECT_STREQ(b.get(), "");
}

TEST(WmicClient, StaleAuthFilesOfDeadProcessesRemoved) {
  // A process that has ended: its pid no longer runs.
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);
  const std::string dead = "/tmp/kestwmi." + std::to_string(child) + ".test01";
  const std::string mine = "/tmp/kestwmi." + std::to_string(getpid()) + ".test02";
  for (const auto& d : {dead, mine}) {
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0) << d;
    kest::test::write_file(d + "/auth", "username = u\npassword = p\n", 0600);
  }
  wmi_remove_stale_auth_files();
  EXPECT_NE(access(dead.c_str(), F_OK), 0);
  EXPECT_EQ(access((mine + "/auth").c_str(), F_OK), 0);
  unlink((mine + "/auth").c_str());
  rmdir(mine.c_str());
}

// The whole collector through the real client and the stand-ins.
class ThroughStandIns : public testing::Test {
 protected:
  void SetUp() override {
    Database db;
    std::string error;
    ASSERT_TRUE(kest::admin::add_device(db, "127.0.9.5", "Windows", "admin", "CORP",
                                        StandInDevice::kPassword, true, guid, error));
  }
  kest::test::TempStore store;
  StandInDevice dev;
  std::string guid;
};

TEST_F(ThroughStandIns, CollectionPass) {
  const auto before = auth_dirs();
  WindowsZadirozarev w{guid, "127.0.9.5", "CORP", "admin", StandInDevice::kPassword};
  testing::internal::CaptureStdout();
  EXPECT_TRUE(w.collect());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "\n Partition id = C:\n Disk id = \\\\\\\\.\\\\PHYSICALDRIVE0\n Partition load = 60");
  ASSERT_EQ(w.cpu_stats.size(), 2u);
  EXPECT_EQ(w.cpu_stats[0].load, "12");
  EXPECT_EQ(w.mem_stats[0].used_percent, "75");
  EXPECT_EQ(w.disk_stats[0].reads, "1234567");
  EXPECT_EQ(w.removable_disks[0].used_percent, "75");
  EXPECT_EQ(w.network_stats[0].utilisation, "3");
  EXPECT_EQ(w.sensors.size(), 4u);
  ASSERT_EQ(w.partitions.size(), 2u);
  EXPECT_EQ(w.partitions[1].disk, "0");
  EXPECT_EQ(dev.log_lines().size(), 13u + 3u);
  dev.expect_no_password_on_any_argv();
  EXPECT_EQ(auth_dirs(), before);
}

TEST_F(ThroughStandIns, FaultsOfTheClient) {
  const std::string failed = "Failed while executing wmi command : ";
  struct Case {
    const char* control;
    bool want;
    std::function<void(const WindowsZadirozarev&, const std::string&)> check;
  } cases[] = {
      {"fail Win32_PerfformattedData_PerfDisk_LogicalDisk where Name!='_Total'\n", false,
       [&](const WindowsZadirozarev& w, const std::string& out) {
         EXPECT_EQ(out, failed + wmi_query::kPartition + "\n");
         EXPECT_EQ(w.cpu_stats.size(), 2u);
         EXPECT_EQ(w.mem_stats[0].used_percent, "75");
       }},
      {"denied\n", false,
       [&](const WindowsZadirozarev& w, const std::string& out) {
         std::string want;
         for (const auto& q : w.queries) want += failed + q + "\n";
         EXPECT_EQ(out, want);
         EXPECT_TRUE(w.cpu_stats.empty());
         EXPECT_TRUE(w.mem_stats.empty());
       }},
      {"garbage\n", true,
       [&](const WindowsZadirozarev& w, const std::string&) {
         // Garbage lines are rows without the asked columns: cells read " ".
         ASSERT_FALSE(w.cpu_stats.empty());
         EXPECT_EQ(w.cpu_stats[0].cpu, " ");
         EXPECT_EQ(w.cpu_stats[0].load, "0");
         EXPECT_EQ(w.mem_stats[0].used_percent, "0");
       }},
      {"big Win32_PerfFormattedData_PerfOs_Processor\n", true,
       [&](const WindowsZadirozarev& w, const std::string&) {
         // Cut at the buffer: the last, partial line is no row.
         EXPECT_GT(w.cpu_stats.size(), 5000u);
         EXPECT_LT(w.cpu_stats.size(), 20000u);
         EXPECT_EQ(w.cpu_stats[100].cpu, "100");
         EXPECT_EQ(w.cpu_stats[100].load, "700");
         EXPECT_EQ(w.mem_stats[0].used_percent, "75");
       }},
      {"empty\n", true,
       [&](const WindowsZadirozarev& w, const std::string& out) {
         EXPECT_EQ(out, "");
         EXPECT_TRUE(w.cpu_stats.empty());
         EXPECT_TRUE(w.partitions.empty());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    dev.control(c.control);
    WindowsZadirozarev w{guid, "127.0.9.5", "CORP", "admin", StandInDevice::kPassword};
    testing::internal::CaptureStdout();
    EXPECT_EQ(w.collect(), c.want);
    c.check(w, testing::internal::GetCapturedStdout());
  }
  dev.expect_no_password_on_any_argv();
}

TEST_F(ThroughStandIns, HostileDeviceValuesStayInsideTheirWords) {
  const std::string marker = dev.dir() + "/pwned";
  Buffer b;
  WindowsZadirozarev w{guid, "127.0.9.5", "CORP", "admin", StandInDevice::kPassword};
  // A partition name that would run a command if it reached the shell bare.
  const std::string name = "C:'\"$(touch " + marker + ")`touch " + marker + "`\\";
  std::string disk = "0";
  EXPECT_FALSE(w.find_partition_disk(name, disk));
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  auto lines = dev.log_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The query reached wmic as one argument, the value escaped for WQL.
  EXPECT_NE(lines[0].find("\"select Antecedent from Win32_LogicalDisktopartition where "
                          "Dependent=\\\"Win32_LogicalDisk.DeviceID='C:\\\\\\\\'\\\\\\\"$(touch"),
            std::string::npos)
      << lines[0];
}

TEST_F(ThroughStandIns, ServiceMonitorWithSambaNetFormat) {
  {
    Database db;
    for (const char* s : {"Spooler", "wuauserv", "BadSvc"})
      ASSERT_TRUE(kest::admin::watch_service(db, guid, s));
  }
  WindowsZadirozarev w{guid, "127.0.9.5", "CORP", "admin", StandInDevice::kPassword};
  testing::internal::CaptureStdout();
  EXPECT_TRUE(w.monitor_services());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(
      out.rfind("\nCould not able to start the service...\nError: BadSvc service is stopped.\n", 0),
      0u)
      << out;
  Database db;
  EXPECT_EQ(
      kest::test::rows(db, "SELECT name, status FROM services WHERE guid = ?1 ORDER BY name", guid),
      (std::vector<std::string>{"BadSvc|0", "Spooler|1", "wuauserv|1"}));
  // Spooler: status; wuauserv: status, start, status; BadSvc: the same.
  EXPECT_EQ(dev.log_lines().size(), 7u);
  dev.expect_no_password_on_any_argv();
}

TEST_F(ThroughStandIns, ProcessMonitor) {
  {
    Database db;
    kest::test::exec(db, "INSERT INTO process_monitor(guid, pid, name, liveness) VALUES ('" + guid +
                             "','1234','notepad','1'),('" + guid + "','999','calc','0'),('" + guid +
                             "','77','ghost','0')");
  }
  WindowsZadirozarev w{guid, "127.0.9.5", "CORP", "admin", StandInDevice::kPassword};
  testing::internal::CaptureStdout();
  EXPECT_TRUE(w.monitor_processes());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nNo instance of the process found...\nError: \n");
  Database db;
  EXPECT_EQ(
      kest::test::rows(db,
                       "SELECT pid, name, cpu, mem, liveness FROM processhealth WHERE guid = ?1 "
                       "ORDER BY rowid",
                       guid),
      (std::vector<std::string>{"4242|calc| | |1", "1234|notepad|3|1|1", "4242|calc|0|0.2|1"}));
  EXPECT_EQ(
      kest::test::rows(
          db, "SELECT pid, name, liveness FROM process_monitor WHERE guid = ?1 ORDER BY id", guid),
      (std::vector<std::string>{"1234|notepad|1", "4242|calc|1", "77|ghost|0"}));
  dev.expect_no_password_on_any_argv();
}

}  // namespace
