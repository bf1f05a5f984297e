// The real WMI command client: pipelines, output and error capture, the
// time-out, concurrency, the password pipe, the stop, and the whole Windows
// collector run through it against the stand-in wmic and net programs.
#include <fcntl.h>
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
#include "core/pass_settings.h"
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
        std::string_view password = {}, std::string* error = nullptr) {
  std::memset(b.get(), 0, kWmiOutputBufferSize);
  return wmic_process_command_timeout(cmd.c_str(), b.get(), password, error, t);
}

// A query the stand-in device answers, with the login word `login`.
std::string memory_query(const std::string& login = "'CORP/admin'") {
  return "wmic -U " + login +
         " //127.0.9.5 --namespace=root/cimv2 'select AvailableMBytes from "
         "Win32_PerfFormattedData_PerfOs_Memory '| awk 'NR > 1'";
}

bool gone_or_zombie(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  std::string stat = kest::test::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::size_t p = stat.rfind(')');
  return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] == 'Z';
}

TEST(WmicClient, PipelineStatusOutputAndError) {
  Buffer b;
  struct Case {
    const char* cmd;
    bool ok;
    const char* out;
    const char* err;
  } cases[] = {{"printf 'a|b\\n1|2\\n' | awk 'NR > 1'", true, "1|2\n", ""},
               {"echo out; echo err >&2; exit 3", false, "out\n", "err\n"},
               {"false | cat", false, "", ""},  // a failing client in front of awk fails the call
               {"cat", true, "", ""},           // standard input is /dev/null
               {"exec 1>&-; echo x >&2", true, "", "x\n"}};
  for (const Case& c : cases) {
    std::string error = "stale";
    EXPECT_EQ(run(c.cmd, b, 20s, {}, &error) == 0, c.ok) << c.cmd;
    EXPECT_STREQ(b.get(), c.out) << c.cmd;
    EXPECT_EQ(error, c.err) << c.cmd;
  }
}

TEST(WmicClient, OutputAndErrorCutRestDrained) {
  Buffer b;
  // 200000 bytes each: the writer would block on a full pipe if the rest
  // were not read.
  std::string error;
  ASSERT_EQ(run("head -c 200000 /dev/zero | tr '\\0' e >&2; head -c 200000 /dev/zero | tr '\\0' a",
                b, 20s, {}, &error),
            0);
  EXPECT_EQ(std::strlen(b.get()), kWmiOutputBufferSize - 1);
  EXPECT_EQ(b.get()[kWmiOutputBufferSize - 2], 'a');
  EXPECT_EQ(error, std::string(kWmiErrorKeep, 'e'));
}

TEST(WmicClient, TimeOutKillsWholePipeline) {
  StandInDevice dev;
  dev.control("hang\n");
  Buffer b;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(run(memory_query(), b, 1500ms, StandInDevice::kPassword), kWmiTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  auto calls = dev.calls();
  ASSERT_EQ(calls.size(), 1u);
  const pid_t pid = calls[0]["pid"].get<pid_t>();
  EXPECT_TRUE(kest::test::wait_until([&] { return gone_or_zombie(pid); }, 5s));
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

// What the daemon does at the start of each pass: the store's settings,
// handed to the WMI library (which never reads the store itself).
void apply_store_settings() {
  Database db;
  if (std::optional<PassSettings> settings = read_pass_settings(db)) apply(*settings);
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
    apply_store_settings();
    std::chrono::milliseconds got{};
    std::thread([&] { got = wmi_command_timeout(); }).join();  // every thread sees the same
    EXPECT_EQ(got, c.want) << c.value;
  }
}

// The client program: the wmi/client setting when it is a plain name or an
// absolute path, else kest-wmic (served by the resident sessions), also
// when a wmic is on PATH.
TEST(WmicClient, ClientProgramFromSetting) {
  kest::test::TempStore store;
  kest::test::TempDir with_wmic;
  kest::test::write_file(with_wmic.path() + "/wmic", "#!/bin/sh\n", 0755);
  kest::test::TempDir without;
  const std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  struct Case {
    const char* setting;
    std::string path;
    const char* want;
  } cases[] = {
      {"", with_wmic.path(), "kest-wmic"},
      {"", without.path(), "kest-wmic"},
      {"wmic", with_wmic.path(), "wmic"},
      {"/opt/kest/bin/kest-wmic", with_wmic.path(), "/opt/kest/bin/kest-wmic"},
      {"wmic; rm -rf /", without.path(), "kest-wmic"},  // not a name: ignored
      {"bin/wmic", with_wmic.path(), "kest-wmic"},      // relative path: ignored
      {"-wmic", with_wmic.path(), "kest-wmic"},         // reads as an option: ignored
  };
  for (const Case& c : cases) {
    {
      Database db;
      ASSERT_TRUE(insertdb_kestcfg(db, "wmi", "client", c.setting));
    }
    setenv("PATH", c.path.c_str(), 1);
    apply_store_settings();
    std::string got;
    std::thread([&] { got = wmi_client_program(); }).join();  // every thread sees the same
    EXPECT_EQ(got, c.want) << c.setting << " on " << c.path;
  }
  setenv("PATH", saved.c_str(), 1);
}

// The client learns the call's time-out (kest-wmic bounds itself by it);
// a value in the daemon's own environment is not passed on.
TEST(WmicClient, ChildIsToldItsTimeOut) {
  setenv("KEST_WMI_TIMEOUT_MS", "1", 1);
  Buffer b;
  // The environment as the child was started with it: one entry, ours.
  EXPECT_EQ(run("tr '\\0' '\\n' < /proc/$$/environ | grep '^KEST_WMI_TIMEOUT_MS='", b, 4321ms), 0);
  EXPECT_STREQ(b.get(), "KEST_WMI_TIMEOUT_MS=4321\n");
  unsetenv("KEST_WMI_TIMEOUT_MS");
}

// The password reaches the client byte for byte on descriptor 3 (PASSWD_FD),
// blanks at either end included, and nowhere else: not on the argument list,
// not in PASSWD (even when the daemon itself has one), and the child holds
// no descriptor but 0, 1, 2 and 3 (not one the daemon opened without
// close-on-exec either).
TEST(WmicClient, PasswordOnlyOnItsPipeByteForByte) {
  StandInDevice dev;
  const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(leaked, 0);
  ::setenv("PASSWD", "from the daemon's environment", 1);
  const std::string kMax = " " + std::string(kWmiMaxPassword - 2, 'x') + " ";
  for (const std::string& password :
       {std::string(StandInDevice::kPassword), std::string("  two blanks  "),
        std::string("\ttab first"), std::string("%'\"$`\\ ;|&"), kMax}) {
    SCOPED_TRACE("[" + password + "]");
    dev.accept("admin", "CORP", password);
    const std::size_t before = dev.calls().size();
    Buffer b;
    std::string error;
    ASSERT_EQ(run(memory_query(), b, 20s, password, &error), 0) << error;
    EXPECT_STREQ(b.get(), "AvailableMBytes\n2048\n");
    auto calls = dev.calls();
    ASSERT_EQ(calls.size(), before + 1);
    const auto& c = calls.back();
    EXPECT_EQ(c["login"]["password"], password);
    EXPECT_EQ(c["login"]["password_from"], "PASSWD_FD");
    EXPECT_EQ(c["login"]["domain"], "CORP");
    EXPECT_EQ(c["login"]["user"], "admin");
    EXPECT_EQ(c["argv"][0], "-U");
    EXPECT_EQ(c["argv"][1], "CORP/admin");
    EXPECT_EQ(c["password_on_argv"], false);
    EXPECT_EQ(c["env_PASSWD"], false);
    EXPECT_EQ(c["env_PASSWD_FD"], "3");
    EXPECT_EQ(c["fds"], nlohmann::json::parse("[0, 1, 2, 3]"));
  }
  ::unsetenv("PASSWD");
  ::close(leaked);
  // A password the device does not take: refused, and the error tells.
  dev.accept("admin", "CORP", "nope");
  Buffer b;
  std::string error;
  EXPECT_EQ(run(memory_query(), b, 20s, StandInDevice::kPassword, &error), 1);
  EXPECT_NE(error.find("NT_STATUS_LOGON_FAILURE"), std::string::npos) << error;
}

// No password: no pipe, and 'DOMAIN/USER%' says "empty" to the client.
TEST(WmicClient, EmptyPasswordNoPipe) {
  StandInDevice dev;
  dev.accept("admin", "CORP", "");
  Buffer b;
  std::string error;
  ASSERT_EQ(run(memory_query("'CORP/admin%'"), b, 20s, "", &error), 0) << error;
  auto calls = dev.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["login"]["password"], "");
  EXPECT_EQ(calls[0]["login"]["password_from"], "-U");
  EXPECT_TRUE(calls[0]["env_PASSWD_FD"].is_null());
  EXPECT_EQ(calls[0]["fds"], nlohmann::json::parse("[0, 1, 2]"));
}

// A password Samba's clients cannot read whole is never cut: the call fails
// unrun, with the reason.
TEST(WmicClient, UnusablePasswordFailsUnrun) {
  StandInDevice dev;
  struct Case {
    std::string password;
    const char* reason;
  } cases[] = {{std::string(kWmiMaxPassword + 1, 'p'), "longer than 127 bytes"},
               {"pass\nword", "line break"},
               {std::string("pass\0word", 9), "zero byte"}};
  for (const Case& c : cases) {
    Buffer b;
    std::string error;
    EXPECT_EQ(run(memory_query(), b, 20s, c.password, &error), kWmiPasswordUnusable);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  EXPECT_TRUE(dev.log_lines().empty());
}

// The stand-ins take credentials as Samba's clients do (what the tests
// above rely on): -A FILE with the leading blanks of a value dropped, -U
// with DOMAIN/ or DOMAIN\ and %PASSWORD, PASSWD, and PASSWD_FD read up to a
// newline; -U%... and -A beat PASSWD_FD, which beats PASSWD.
TEST(StandIns, TakeCredentialsLikeSamba) {
  StandInDevice dev;
  kest::test::write_file(dev.dir() + "/auth",
                         "username = CORP/admin\nPassword =  \t pw  \ndomain\t= CORP\n", 0600);
  const std::string query = " //127.0.9.5 'select x from y'";
  struct Case {
    std::string script;
    const char* password;
    const char* from;
  } cases[] = {
      {"wmic -A " + dev.dir() + "/auth" + query, "pw  ", "-A"},
      {"PASSWD=' env pw ' wmic -U CORP/admin" + query, " env pw ", "PASSWD"},
      {"exec 3< <(printf ' fd pw '); PASSWD=env PASSWD_FD=3 wmic -U CORP/admin" + query, " fd pw ",
       "PASSWD_FD"},
      {"exec 3< <(printf 'a b\\nrest'); PASSWD_FD=3 net rpc service status x -I h -U CORP/admin",
       "a b", "PASSWD_FD"},
      {"exec 3< <(printf 'fd'); PASSWD_FD=3 wmic -U 'CORP\\admin%arg pw'" + query, "arg pw", "-U"},
      {"PASSWD=env wmic -U CORP/admin -A " + dev.dir() + "/auth" + query, "pw  ", "-A"},
  };
  for (const Case& c : cases) {
    const std::size_t before = dev.calls().size();
    kest::test::run_program({"bash", "-c", c.script}, dev.env_map(), "", 30s);
    const auto calls = dev.calls();
    ASSERT_EQ(calls.size(), before + 1) << c.script;
    const auto& login = calls.back()["login"];
    EXPECT_EQ(login["password"], c.password) << c.script;
    EXPECT_EQ(login["password_from"], c.from) << c.script;
    EXPECT_EQ(login["user"], "admin") << c.script;
    EXPECT_EQ(login["domain"], "CORP") << c.script;
  }
}

// The daemon's stop: wmi_interrupt_all() kills every running child's whole
// process group at once, their calls return at once (not at the 60-s
// time-out), and later calls fail without starting anything.
TEST(WmicClient, InterruptAllKillsRunningChildrenAndRefusesNewOnes) {
  StandInDevice dev;
  dev.control("hang\n");
  constexpr int kCalls = 3;
  std::vector<int> rc(kCalls, 0);
  std::vector<std::chrono::steady_clock::time_point> returned(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      Buffer b;
      // The stand-in's pipeline: wmic hangs, awk waits behind it.
      rc[i] = run(memory_query(), b, 60s, StandInDevice::kPassword);
      returned[i] = std::chrono::steady_clock::now();
    });
  }
  struct Joiner {
    std::vector<std::thread>& t;
    ~Joiner() {
      wmi_interrupt_all();  // also on a failed assertion: no thread waits 60 s
      for (auto& th : t) th.join();
      wmi_interrupt_reset();
    }
  } joiner{threads};
  ASSERT_TRUE(kest::test::wait_until([&] { return dev.log_lines().size() == kCalls; }, 30s));
  const auto t0 = std::chrono::steady_clock::now();
  wmi_interrupt_all();
  for (auto& th : threads) th.join();
  threads.clear();
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(rc[i], kWmiStopped);
    // Far inside the 60-s time-out the calls ran under.
    EXPECT_LT(returned[i] - t0, 20s);
  }
  for (const auto& c : dev.calls())
    EXPECT_TRUE(kest::test::wait_until([&] { return gone_or_zombie(c["pid"].get<pid_t>()); }, 10s))
        << c.dump();
  // Later calls start nothing.
  Buffer b;
  EXPECT_EQ(run(memory_query(), b, 60s, StandInDevice::kPassword), kWmiStopped);
  EXPECT_EQ(run("true", b), kWmiStopped);
  EXPECT_EQ(dev.log_lines().size(), static_cast<std::size_t>(kCalls));
  wmi_interrupt_reset();
  EXPECT_EQ(run("true", b), 0);
}

// The whole collector through the real client and the stand-ins.
class ThroughStandIns : public testing::Test {
 protected:
  void SetUp() override {
    Database db;
    std::string error;
    ASSERT_TRUE(kest::admin::add_device(db, "127.0.9.5", "Windows", "admin", "CORP",
                                        StandInDevice::kPassword, true, guid, error));
    // The stand-in, per call (also for a test that applies the stored settings).
    ASSERT_TRUE(insertdb_kestcfg(db, "wmi", "client", "wmic"));
    wmi_configure(kWmiDefaultTimeout, "wmic");
  }
  void TearDown() override { wmi_configure(kWmiDefaultTimeout, ""); }
  kest::test::TempStore store;
  StandInDevice dev;
  std::string guid;
};

TEST_F(ThroughStandIns, CollectionPass) {
  WindowsZadirozarev w{guid, "127.0.9.5", "CORP", "admin", StandInDevice::kPassword};
  testing::internal::CaptureStdout();
  EXPECT_TRUE(w.collect());
  const std::string out = testing::internal::GetCapturedStdout();
  // The partition's disk named as the disk query names it.
  EXPECT_EQ(out, "\n Partition id = C:\n Disk id = \\\\.\\PHYSICALDRIVE0\n Partition load = 60");
  ASSERT_EQ(w.cpu_stats.size(), 2u);
  EXPECT_EQ(w.cpu_stats[0].load, "12");
  EXPECT_EQ(w.mem_stats[0].used_percent, "75");
  EXPECT_EQ(w.disk_stats[0].reads, "1234567");
  EXPECT_EQ(w.removable_disks[0].used_percent, "75");
  EXPECT_EQ(w.network_stats[0].utilisation, "3");
  EXPECT_EQ(w.sensors.size(), 3u);  // SystemTemperature is "Unsupported"
  ASSERT_EQ(w.partitions.size(), 2u);
  EXPECT_EQ(w.partitions[0].disk, w.disk_stats[0].device);
  EXPECT_EQ(w.partitions[1].disk, "0");
  ASSERT_EQ(w.disk_free.size(), 2u);
  EXPECT_EQ(w.disk_free[0].fstype, "NTFS");
  EXPECT_EQ(dev.log_lines().size(), 14u + 3u);
  EXPECT_TRUE(w.reached);
  EXPECT_EQ(w.failure(), PollFailure::kNone);
  dev.expect_password_only_on_its_pipe();
}

// The kinds a pass kept: processors, memory, fixed disks, sensors,
// removable drives, network, partitions, filesystems.
std::vector<std::size_t> kinds(const WindowsZadirozarev& w) {
  return {w.cpu_stats.size(),  w.mem_stats.size(),       w.disk_stats.size(),
          w.sensors.size(),    w.removable_disks.size(), w.network_stats.size(),
          w.partitions.size(), w.disk_free.size()};
}

TEST_F(ThroughStandIns, FaultsOfTheClient) {
  using Kinds = std::vector<std::size_t>;
  const std::string failed = "Failed while executing wmi command : ";
  const std::string partition_lines =
      "\n Partition id = C:\n Disk id = \\\\.\\PHYSICALDRIVE0\n Partition load = 60";
  const Kinds none{0, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* control;
    bool want;
    std::string out;
    Kinds kinds;
    std::size_t calls;
    PollFailure failure;
    bool reached;
  } cases[] = {
      // A query that fails on the device: its kind only.
      {"fail Win32_PerfformattedData_PerfDisk_LogicalDisk where Name!='_Total'\n", false,
       failed + wmi_query::kPartition + "\n", Kinds{2, 1, 2, 3, 1, 1, 0, 2}, 14,
       PollFailure::kPartial, true},
      {"fail win32_ComputerSystem\n", false,
       failed + wmi_query::kTotalMemory + "\n" + partition_lines, Kinds{2, 0, 2, 3, 1, 1, 2, 2}, 17,
       PollFailure::kPartial, true},
      // Refused login, unreachable device: the job ends at the first call.
      {"denied\n", false, failed + wmi_query::kCpuLoad + "\n", none, 1, PollFailure::kLoginRefused,
       false},
      {"refused\n", false, failed + wmi_query::kCpuLoad + "\n", none, 1, PollFailure::kUnreachable,
       false},
      {"timeout\n", false, failed + wmi_query::kCpuLoad + "\n", none, 1, PollFailure::kUnreachable,
       false},
      // Answers without figures give no figures.
      {"garbage\n", false, "", none, 14, PollFailure::kPartial, true},
      {"nullcells\n", false, "", none, 14, PollFailure::kPartial, true},
      {"empty\n", true, "", none, 14, PollFailure::kNone, true},
      {"big Win32_PerfFormattedData_PerfOs_Processor\n", true, partition_lines,
       Kinds{0, 1, 2, 3, 1, 1, 2, 2}, 17, PollFailure::kNone, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    dev.control(c.control);
    const std::size_t before = dev.log_lines().size();
    WindowsZadirozarev w{guid, "127.0.9.5", "CORP", "admin", StandInDevice::kPassword};
    testing::internal::CaptureStdout();
    EXPECT_EQ(w.collect(), c.want);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    Kinds got = kinds(w);
    if (std::string(c.control).rfind("big", 0) == 0) {
      // Cut at the buffer: the last, partial line is no row.
      EXPECT_GT(w.cpu_stats.size(), 5000u);
      EXPECT_LT(w.cpu_stats.size(), 20000u);
      EXPECT_EQ(w.cpu_stats[100].cpu, "100");
      EXPECT_EQ(w.cpu_stats[100].load, "700");
      got[0] = 0;
    }
    EXPECT_EQ(got, c.kinds);
    EXPECT_EQ(dev.log_lines().size() - before, c.calls);
    EXPECT_EQ(w.failure(), c.failure);
    EXPECT_EQ(w.reached, c.reached);
  }
  dev.expect_password_only_on_its_pipe();
}

// One class that hangs costs its own kind and one time-out: the pass goes
// on and the later kinds are collected.
TEST_F(ThroughStandIns, HangingQueryCostsOnlyItsKind) {
  {
    Database db;
    ASSERT_TRUE(insertdb_kestcfg(db, "wmi", "timeout", "1"));
  }
  apply_store_settings();
  dev.control("hang win32_ComputerSystem\n");
  // A thread of its own: the time-out setting is cached per thread.
  std::thread([&] {
    WindowsZadirozarev w{guid, "127.0.9.5", "CORP", "admin", StandInDevice::kPassword};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(w.collect());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Failed while executing wmi command : " + std::string(wmi_query::kTotalMemory) +
                  "\n\n Partition id = C:\n Disk id = \\\\.\\PHYSICALDRIVE0\n Partition load = 60");
    EXPECT_EQ(kinds(w), (std::vector<std::size_t>{2, 0, 2, 3, 1, 1, 2, 2}));
    EXPECT_FALSE(w.job_ended());
    EXPECT_EQ(w.failure(), PollFailure::kPartial);
  }).join();
  EXPECT_EQ(dev.log_lines().size(), 17u);
  wmi_configure(kWmiDefaultTimeout, "");  // for the tests after this one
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
  dev.expect_password_only_on_its_pipe();
}

TEST_F(ThroughStandIns, ServiceMonitorWithSambaNetFormat) {
  {
    Database db;
    // The last name was once a placeholder the client replaced with a
    // credential file's path; it is now a name like any other.
    for (const char* s :
         {"Spooler", "wuauserv", "BadSvc", "NoSuchSvc", "-d10", "@KEST_WMI_AUTH_FILE@"})
      ASSERT_TRUE(kest::admin::watch_service(db, guid, s));
  }
  WindowsZadirozarev w{guid, "127.0.9.5", "CORP", "admin", StandInDevice::kPassword};
  testing::internal::CaptureStdout();
  EXPECT_TRUE(w.monitor_services());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("Skipping the watched service \"-d10\" of device 127.0.9.5: a name must not "
                      "begin with \"-\"\n"
                      "\nCould not able to start the service...\nError: BadSvc service is "
                      "stopped.\n",
                      0),
            0u)
      << out;
  Database db;
  EXPECT_EQ(
      kest::test::rows(db, "SELECT name, status FROM services WHERE guid = ?1 ORDER BY name", guid),
      (std::vector<std::string>{"-d10|NULL", "@KEST_WMI_AUTH_FILE@|0", "BadSvc|0", "NoSuchSvc|0",
                                "Spooler|1", "wuauserv|1"}));
  // Spooler: status; wuauserv: status, start, status; BadSvc: the same;
  // NoSuchSvc and the placeholder: status only (a missing service is not
  // started); -d10: none.
  EXPECT_EQ(dev.log_lines().size(), 9u);
  const std::string last = dev.log_lines().back();
  EXPECT_NE(last.find("\"@KEST_WMI_AUTH_FILE@\", \"-I\", \"127.0.9.5\", \"-U\", \"CORP/admin\""),
            std::string::npos)
      << last;
  dev.expect_password_only_on_its_pipe();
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
  dev.expect_password_only_on_its_pipe();
}

}  // namespace
