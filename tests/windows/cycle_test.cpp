// The collection cycle with a fake WMI client: command lines byte for byte,
// console messages, which kinds a pass keeps, how a failure ends the job,
// and the stop flag.
#include <gtest/gtest.h>

#include <ostream>

#include "collect/exit_flag.h"
#include "fake_wmi.h"
#include "windows/windows_zadirozarev.h"

namespace {

using kest::test::answer;
using kest::test::FakeAnswer;
using kest::test::FakeWmiClient;
using kest::test::kConnectionRefused;
using kest::test::kLogonFailure;
using kest::test::kNoSuchClass;
using kest::test::kWbemError;
using kest::test::wmic_line;
namespace q = wmi_query;

// Every standard query answered from the device fixtures.
void answer_all(FakeWmiClient& c, const std::string& ip) {
  const std::pair<const char*, const char*> files[] = {
      {q::kCpuLoad, "cpu_load.txt"},
      {q::kTotalMemory, "total_memory.txt"},
      {q::kAvailableMemory, "available_memory.txt"},
      {q::kFixedDisk, "fixed_disk.txt"},
      {q::kDiskCounter, "disk_counter.txt"},
      {q::kSensor, "sensor.txt"},
      {q::kDiskUsedSpace, "disk_used.txt"},
      {q::kRemovableDrive, "removable_drive.txt"},
      {q::kRemovableSpace, "removable_space.txt"},
      {q::kMacAddress, "mac.txt"},
      {q::kNetFirstSample, "net_first.txt"},
      {q::kNetSecondSample, "net_second.txt"},
      {q::kPartition, "partition.txt"},
      {q::kFilesystems, "fixed_logical.txt"}};
  for (const auto& [tail, file] : files)
    c.answers[wmic_line(ip, tail)] = FakeAnswer{0, answer(file)};
  // The partition associations: C: lies on disk 0; the volume on none.
  const std::string assoc = "\"select Antecedent from ";
  c.answers[wmic_line(ip, assoc + "Win32_LogicalDisktopartition where Dependent=\\\"" +
                              "Win32_LogicalDisk.DeviceID='C:'\\\"\" | awk 'NR > 1'")] =
      FakeAnswer{0, answer("assoc_c_partition.txt")};
  c.answers[wmic_line(ip, assoc + "Win32_DiskDriveToDiskPartition where Dependent=\\\"" +
                              "Win32_DiskPartition.DeviceID='Disk #0, Partition #1'\\\"\" | "
                              "awk 'NR > 1'")] = FakeAnswer{0, answer("assoc_disk0.txt")};
  c.answers[wmic_line(ip, assoc + "Win32_LogicalDisktopartition where Dependent=\\\"" +
                              "Win32_LogicalDisk.DeviceID='HarddiskVolume1'\\\"\" | "
                              "awk 'NR > 1'")] = FakeAnswer{0, ""};
}

const char* kPartitionLines =
    "\n Partition id = C:\n Disk id = \\\\.\\PHYSICALDRIVE0\n Partition load = 60";

class Cycle : public testing::Test {
 protected:
  void SetUp() override { exit_flag = 0; }
  void TearDown() override { exit_flag = 0; }
  FakeWmiClient client;
};

TEST_F(Cycle, ConstructorSetsLoginAndQueryList) {
  WindowsZadirozarev a{"g", "127.0.9.5", "CORP", "admin", "pw", client};
  EXPECT_EQ(a.username, "CORP/admin");
  EXPECT_EQ(a.login_word(), "'CORP/admin'");
  EXPECT_EQ(a.password, "pw");
  EXPECT_EQ(a.device_guid, "g");
  EXPECT_EQ(a.ip_address, "127.0.9.5");
  EXPECT_EQ(a.instance_row_count, 0u);
  WindowsZadirozarev b{"g", "127.0.9.5", "", "admin", "pw", client};
  EXPECT_EQ(b.username, "admin");
  ASSERT_EQ(a.queries.size(), 14u);
  // The odd bytes of the list are part of it.
  EXPECT_EQ(a.queries[6],
            "--namespace=root/cimv2 \"select PercentFreeSpace from "
            "Win32_PerfFormattedData_PerfDisk_LogicalDisk  "
            "where Name='_Total'\"  | awk 'NR > 1'");
  EXPECT_EQ(
      a.queries[12],
      "\"select Name,PercentFreeSpace from Win32_PerfformattedData_PerfDisk_LogicalDisk where "
      "Name!='_Total'\" | awk 'NR > 1'");
  EXPECT_EQ(a.queries[2],
            "--namespace=root/cimv2 'select AvailableMBytes from "
            "Win32_PerfFormattedData_PerfOs_Memory '| awk "
            "'NR > 1'");
}

TEST_F(Cycle, CommandLinesCarryTheLoginNotThePassword) {
  struct Case {
    const char* ip;
    const char* domain;
    const char* password;
    const char* want_address;
    const char* want_login;
  } cases[] = {
      {"127.0.9.5", "CORP", "pa ss'%w", "127.0.9.5", "'CORP/adm'\\''in'"},
      {"fe80::1", "", "pw", "fe80::1", "'adm'\\''in'"},
      {"1.2.3.4; touch /tmp/x", "CORP", "pw", "'1.2.3.4; touch /tmp/x'", "'CORP/adm'\\''in'"},
      {"a'b", "CORP", "pw", "'a'\\''b'", "'CORP/adm'\\''in'"},
      {"", "CORP", "pw", "''", "'CORP/adm'\\''in'"},
      // No password: "%" says so, and Samba's clients ask for none.
      {"127.0.9.5", "CORP", "", "127.0.9.5", "'CORP/adm'\\''in%'"},
  };
  for (const Case& c : cases) {
    FakeWmiClient fake;
    WindowsZadirozarev w{"g", c.ip, c.domain, "adm'in", c.password, fake};
    char buf[kWmiOutputBufferSize] = {};
    w.run_wmi_query("TAIL", buf);
    w.run_net_command("net rpc service status \"x\"", buf);
    ASSERT_EQ(fake.commands.size(), 2u) << c.ip;
    EXPECT_EQ(fake.commands[0],
              wmi_client_program() + " -U " + c.want_login + " //" + c.want_address + " TAIL");
    EXPECT_EQ(fake.commands[1], std::string("net rpc service status \"x\" -I ") + c.want_address +
                                    " -U " + c.want_login);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(fake.passwords[i], c.password);
      if (*c.password != '\0') {
        EXPECT_EQ(fake.commands[i].find(c.password), std::string::npos) << fake.commands[i];
      }
    }
  }
}

// A login that cannot be given to wmic / net: one message, nothing sent,
// the job ends.
TEST_F(Cycle, UnusableLoginEndsTheJobWithOneMessage) {
  struct Case {
    const char* name;
    const char* user;
    FakeAnswer reply;
    const char* want_out;
    std::size_t want_commands;
  } cases[] = {
      {"password_refused_by_client", "admin",
       FakeAnswer{kWmiPasswordUnusable, "", "the password is longer than 127 bytes"},
       "Cannot run wmic or net for device 127.0.9.5: the password is longer than 127 bytes\n", 1},
      {"percent_in_user", "ad%min", FakeAnswer{0, ""},
       "Cannot run wmic or net for device 127.0.9.5: the user or domain name holds \"%\" (wmic "
       "and net would take the rest for a password)\n",
       0},
  };
  for (const Case& c : cases) {
    FakeWmiClient fake;
    fake.hook = [&](const std::string&, FakeAnswer& a) {
      a = c.reply;
      return true;
    };
    WindowsZadirozarev w{"g", "127.0.9.5", "CORP", c.user, "pw", fake};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(w.collect()) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.want_out) << c.name;
    EXPECT_EQ(fake.commands.size(), c.want_commands) << c.name;
    EXPECT_TRUE(w.job_ended()) << c.name;
    EXPECT_EQ(w.failure(), PollFailure::kLoginRefused) << c.name;
    EXPECT_FALSE(w.reached) << c.name;
  }
}

TEST_F(Cycle, AllQueriesSucceedDispatchedInOrder) {
  answer_all(client, "127.0.9.5");
  WindowsZadirozarev w{"g", "127.0.9.5", "", "u", "p", client};
  testing::internal::CaptureStdout();
  EXPECT_TRUE(w.collect());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, kPartitionLines);
  ASSERT_EQ(client.commands.size(), 14u + 3u);  // + the partitions' association queries
  for (std::size_t i = 0; i < 12; ++i)
    EXPECT_EQ(client.commands[i], wmic_line("127.0.9.5", w.queries[i]));
  EXPECT_EQ(client.commands[12], wmic_line("127.0.9.5", w.queries[12]));
  EXPECT_EQ(client.commands[16], wmic_line("127.0.9.5", w.queries[13]));
  EXPECT_EQ(w.cpu_stats.size(), 2u);
  EXPECT_EQ(w.mem_stats[0].used_percent, "75");
  EXPECT_EQ(w.disk_stats.size(), 2u);
  EXPECT_EQ(w.disk_stats[0].used_percent, "37");
  EXPECT_EQ(w.removable_disks[0].used_percent, "75");
  EXPECT_EQ(w.sensors.size(), 3u);  // the fourth reads "Unsupported"
  EXPECT_EQ(w.network_stats[0].utilisation, "3");
  EXPECT_EQ(w.partitions.size(), 2u);
  EXPECT_EQ(w.disk_free,
            (std::vector<disk_free_t>{{"C:", 48318382080, 127326396416, "C:\\", "NTFS"},
                                      {"D:", 1099511627776, 4398046511104, "D:\\", "ReFS"}}));
  EXPECT_TRUE(w.mp_stats.empty());
  EXPECT_TRUE(w.top_processes.empty());
  EXPECT_TRUE(w.device_stats.empty());
  EXPECT_TRUE(w.directory_usage.empty());
  for (auto c : w.vm_stat.counters) EXPECT_EQ(c, 0u);
  EXPECT_TRUE(w.reached);
  EXPECT_FALSE(w.job_ended());
  EXPECT_EQ(w.failure(), PollFailure::kNone);
}

// The kinds of a pass, by what each collector left.
struct Kinds {
  std::size_t cpu, mem, disk, sensor, removable, network, partition, filesystem;
  bool operator==(const Kinds&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Kinds& k) {
  return o << "cpu " << k.cpu << " mem " << k.mem << " disk " << k.disk << " sensor " << k.sensor
           << " removable " << k.removable << " network " << k.network << " partition "
           << k.partition << " filesystem " << k.filesystem;
}
Kinds kinds(const WindowsZadirozarev& w) {
  return {w.cpu_stats.size(),  w.mem_stats.size(),       w.disk_stats.size(),
          w.sensors.size(),    w.removable_disks.size(), w.network_stats.size(),
          w.partitions.size(), w.disk_free.size()};
}
const Kinds kAll{2, 1, 2, 3, 1, 1, 2, 2};

// Each kind stands on its own queries: a query that fails (a WBEM error of
// the device, or its time-out) empties its own kind only, wherever it is in
// the list; the pass goes on, and the device counts as reached.
TEST_F(Cycle, KindsStandOnTheirOwnQueries) {
  auto without = [](Kinds k, std::size_t Kinds::*kind) {
    k.*kind = 0;
    return k;
  };
  struct Case {
    std::size_t failing;  // index in the list
    Kinds want;
  } cases[] = {
      {0, without(kAll, &Kinds::cpu)},        {1, without(kAll, &Kinds::mem)},
      {2, without(kAll, &Kinds::mem)},        {3, without(kAll, &Kinds::disk)},
      {4, without(kAll, &Kinds::disk)},       {5, without(kAll, &Kinds::sensor)},
      {6, without(kAll, &Kinds::disk)},       {7, without(kAll, &Kinds::removable)},
      {8, without(kAll, &Kinds::removable)},  {9, without(kAll, &Kinds::network)},
      {10, without(kAll, &Kinds::network)},   {11, without(kAll, &Kinds::network)},
      {12, without(kAll, &Kinds::partition)}, {13, without(kAll, &Kinds::filesystem)},
  };
  for (const int rc : {1, kWmiTimedOut}) {
    for (const Case& c : cases) {
      FakeWmiClient fake;
      answer_all(fake, "127.0.9.5");
      WindowsZadirozarev w{"g", "127.0.9.5", "", "u", "p", fake};
      fake.answers[wmic_line("127.0.9.5", w.queries[c.failing])] =
          FakeAnswer{rc, "", rc == 1 ? kWbemError : ""};
      testing::internal::CaptureStdout();
      EXPECT_FALSE(w.collect()) << c.failing;
      const std::string failed =
          "Failed while executing wmi command : " + w.queries[c.failing] + "\n";
      const std::string want = c.failing == 12  ? failed
                               : c.failing < 12 ? failed + kPartitionLines
                                                : kPartitionLines + failed;
      EXPECT_EQ(testing::internal::GetCapturedStdout(), want) << c.failing;
      EXPECT_EQ(kinds(w), c.want) << "query " << c.failing << " rc " << rc;
      EXPECT_EQ(fake.commands.size(), c.failing == 12 ? 14u : 17u) << c.failing;
      EXPECT_TRUE(w.reached);
      EXPECT_FALSE(w.job_ended());
      EXPECT_EQ(w.failure(), PollFailure::kPartial);
    }
  }
}

// A class the device does not have (most machines have no fan and
// temperature class) leaves its kind empty without counting as a failed
// poll: that is the device's make.
TEST_F(Cycle, ClassTheDeviceLacksIsNoFailure) {
  answer_all(client, "127.0.9.5");
  WindowsZadirozarev w{"g", "127.0.9.5", "", "u", "p", client};
  client.answers[wmic_line("127.0.9.5", q::kSensor)] = FakeAnswer{1, "", kNoSuchClass};
  testing::internal::CaptureStdout();
  w.collect();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(kinds(w), (Kinds{2, 1, 2, 0, 1, 1, 2, 2}));
  EXPECT_TRUE(w.reached);
  EXPECT_EQ(w.failure(), PollFailure::kNone);
}

// A query the device answers with text its collector cannot read (garbage,
// a header without the asked columns) or with a row of "(null)" cells:
// that kind is not stored.
TEST_F(Cycle, UnreadableAnswerEmptiesItsKind) {
  struct Case {
    std::size_t query;
    const char* answer;
    Kinds want;
  } cases[] = {
      {0, "\xff\xfe<<garbage>>|||\n\n|\x01\x02|\r\nno header here\n", {0, 1, 2, 3, 1, 1, 2, 2}},
      {2, "AvailableMBytes\n(null)\n", {2, 0, 2, 3, 1, 1, 2, 2}},
      {6, "Name|PercentFreeSpace\n_Total|(null)\n", {2, 1, 0, 3, 1, 1, 2, 2}},
      {8, "DeviceID|FreeSpace|Size\nE:|(null)|(null)\n", {2, 1, 2, 3, 0, 1, 2, 2}},
      {11,
       "BytesReceivedPersec|BytesSentPersec|CurrentBandwidth|Name|Timestamp_Sys100NS\n"
       "253000|126000|100000000|(null)|20000000\n",
       {2, 1, 2, 3, 1, 0, 2, 2}},
      // Free space above the size, no size: no filesystem.
      {13,
       "DeviceID|FileSystem|FreeSpace|Size\nC:|NTFS|20|10\nD:|NTFS|(null)|(null)\n",
       {2, 1, 2, 3, 1, 1, 2, 0}},
  };
  for (const Case& c : cases) {
    FakeWmiClient fake;
    answer_all(fake, "127.0.9.5");
    WindowsZadirozarev w{"g", "127.0.9.5", "", "u", "p", fake};
    fake.answers[wmic_line("127.0.9.5", w.queries[c.query])] = FakeAnswer{0, c.answer};
    testing::internal::CaptureStdout();
    w.collect();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(kinds(w), c.want) << c.query;
  }
}

// An association query of a partition that fails takes the partitions with
// it (its kind is the partition query and its associations).
TEST_F(Cycle, FailedPartitionAssociationEmptiesPartitions) {
  answer_all(client, "127.0.9.5");
  WindowsZadirozarev w{"g", "127.0.9.5", "", "u", "p", client};
  client.hook = [&](const std::string& line, FakeAnswer& a) {
    if (line.find("Win32_LogicalDisktopartition") == std::string::npos) return false;
    a = FakeAnswer{1, "", kWbemError};
    return true;
  };
  testing::internal::CaptureStdout();
  EXPECT_FALSE(w.collect());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(kinds(w), (Kinds{2, 1, 2, 3, 1, 1, 0, 2}));
  EXPECT_TRUE(w.reached);
  EXPECT_EQ(w.failure(), PollFailure::kPartial);
}

// A refused login or a device that cannot be reached ends the job at the
// first call: nothing more is sent, nothing was collected, and the device
// does not count as reached.
TEST_F(Cycle, ConnectionOrLogonFailureEndsTheJob) {
  struct Case {
    const char* error;
    PollFailure want;
  } cases[] = {
      {kLogonFailure, PollFailure::kLoginRefused},
      {"NTSTATUS: NT_STATUS_ACCESS_DENIED - Access denied\n", PollFailure::kLoginRefused},
      {"NTSTATUS: NT_STATUS_ACCOUNT_LOCKED_OUT - Account locked out\n", PollFailure::kLoginRefused},
      {"NTSTATUS: NT_STATUS_WRONG_PASSWORD - Wrong password\n", PollFailure::kLoginRefused},
      {kConnectionRefused, PollFailure::kUnreachable},
      {"NTSTATUS: NT_STATUS_IO_TIMEOUT - NT_STATUS_IO_TIMEOUT\n", PollFailure::kUnreachable},
      {"NTSTATUS: NT_STATUS_HOST_UNREACHABLE - Host unreachable\n", PollFailure::kUnreachable},
      {"Connection failed: NT_STATUS_NETWORK_UNREACHABLE\n", PollFailure::kUnreachable},
      {"Connection failed: NT_STATUS_CONNECTION_RESET\n", PollFailure::kUnreachable},
  };
  for (const Case& c : cases) {
    FakeWmiClient fake;
    answer_all(fake, "127.0.9.5");
    WindowsZadirozarev w{"g", "127.0.9.5", "", "u", "p", fake};
    // The first query is answered; the second meets the failure.
    fake.answers[wmic_line("127.0.9.5", w.queries[1])] = FakeAnswer{1, "", c.error};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(w.collect()) << c.error;
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Failed while executing wmi command : " + w.queries[1] + "\n")
        << c.error;
    EXPECT_EQ(fake.commands.size(), 2u) << c.error;
    EXPECT_TRUE(w.job_ended()) << c.error;
    EXPECT_EQ(w.failure(), c.want) << c.error;
    // What the first query collected is kept.
    EXPECT_EQ(kinds(w), (Kinds{2, 0, 0, 0, 0, 0, 0, 0})) << c.error;
    char buf[kWmiOutputBufferSize] = {};
    EXPECT_FALSE(w.run_net_command("net rpc service status \"x\"", buf));
    EXPECT_EQ(fake.commands.size(), 2u) << c.error;
  }
  // Refused at once: the device was not reached.
  FakeWmiClient fake;
  fake.hook = [](const std::string&, FakeAnswer& a) {
    a = FakeAnswer{1, "", kLogonFailure};
    return true;
  };
  WindowsZadirozarev w{"g", "127.0.9.5", "", "u", "p", fake};
  testing::internal::CaptureStdout();
  w.collect();
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(w.reached);
  EXPECT_EQ(fake.commands.size(), 1u);
}

TEST(ClassifyWmiError, SambaClientMessages) {
  struct Case {
    const char* text;
    WmiError want;
  } cases[] = {
      {"", WmiError::kUnknown},
      {"bash: line 1: wmic: command not found\n", WmiError::kClientMissing},
      {"ERROR: Login to remote object.\nNTSTATUS: NT_STATUS_UNSUCCESSFUL - no WMI helper could "
       "be started (kest-wmic --serve)\n",
       WmiError::kClientMissing},
      {kWbemError, WmiError::kDeviceError},
      {"Query status request failed.  [WERR_ACCESS_DENIED]\n", WmiError::kDeviceError},
      {"Failed to open service.  [WERR_SERVICE_DOES_NOT_EXIST]\n", WmiError::kServiceMissing},
      {kLogonFailure, WmiError::kLoginRefused},
      {"Could not connect to server 10.0.0.5\nThe username or password was not correct.\n"
       "Connection failed: NT_STATUS_LOGON_FAILURE\n",
       WmiError::kLoginRefused},
      {"NTSTATUS: NT_STATUS_ACCOUNT_DISABLED - Account disabled\n", WmiError::kLoginRefused},
      {kConnectionRefused, WmiError::kUnreachable},
      {"Could not connect to server 10.0.0.5\nConnection failed: NT_STATUS_IO_TIMEOUT\n",
       WmiError::kUnreachable},
      // A host whose answer is no DCE/RPC message: no call of the job can do better.
      {"ERROR: Login to remote object.\nNTSTATUS: NT_STATUS_RPC_PROTOCOL_ERROR - The host's "
       "answer is no DCE/RPC message\n",
       WmiError::kUnreachable},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_wmi_error(c.text), c.want) << c.text;
}

TEST_F(Cycle, ExitFlagStopsBeforeTheNextQuery) {
  WindowsZadirozarev w{"g", "127.0.9.5", "", "u", "p", client};
  exit_flag = 1;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(w.collect());  // no whole pass
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Received exit signal... \n");
  EXPECT_TRUE(client.commands.empty());
  char buf[kWmiOutputBufferSize] = {};
  EXPECT_FALSE(w.run_wmi_query("TAIL", buf));
  EXPECT_FALSE(w.run_net_command("net rpc service status \"x\"", buf));
  EXPECT_TRUE(client.commands.empty());

  // Set while the third query runs: it is the last one sent. A query that
  // failed on its own is reported; one cut off by the stop is not.
  for (const int rc : {1, kWmiStopped}) {
    exit_flag = 0;
    FakeWmiClient fake;
    answer_all(fake, "127.0.9.5");
    WindowsZadirozarev v{"g", "127.0.9.5", "", "u", "p", fake};
    fake.hook = [&](const std::string&, FakeAnswer& a) {
      if (fake.commands.size() == 3) {
        exit_flag = 1;
        a = FakeAnswer{rc, ""};
        return true;
      }
      return false;
    };
    testing::internal::CaptureStdout();
    EXPECT_FALSE(v.collect());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              (rc == 1 ? "Failed while executing wmi command : " + v.queries[2] + "\n" : "") +
                  "Received exit signal... \n");
    EXPECT_EQ(fake.commands.size(), 3u);
    // The processors were collected whole before the stop; memory was not.
    EXPECT_EQ(kinds(v), (Kinds{2, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(v.job_ended());
  }
}

TEST_F(Cycle, QueryColumnValueKeepsLastRow) {
  WindowsZadirozarev w{"g", "ip", "", "u", "p", client};
  client.answers[wmic_line("ip", "T3")] = FakeAnswer{0, "A|B\n1|x\n2|y\n3|z\n"};
  client.answers[wmic_line("ip", "T0")] = FakeAnswer{0, "A|B\n1|2"};
  client.answers[wmic_line("ip", "TF")] = FakeAnswer{1, "A|B\n1|2\n"};
  std::string r = "keep";
  EXPECT_TRUE(w.query_column_value("T3", "B", r));
  EXPECT_EQ(r, "z");
  r = "keep";
  EXPECT_FALSE(w.query_column_value("T0", "B", r));
  EXPECT_FALSE(w.query_column_value("TF", "B", r));
  EXPECT_EQ(r, "keep");
}

}  // namespace
