// The collection cycle with a fake WMI client: command lines byte for byte,
// console messages, the pass result and the stop flag.
#include <gtest/gtest.h>

#include "collect/exit_flag.h"
#include "fake_wmi.h"
#include "windows/windows_zadirozarev.h"

namespace {

using kest::test::answer;
using kest::test::FakeAnswer;
using kest::test::FakeWmiClient;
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
      {q::kPartition, "partition.txt"}};
  for (const auto& [tail, file] : files)
    c.answers[wmic_line(ip, tail)] = FakeAnswer{0, answer(file)};
}

class Cycle : public testing::Test {
 protected:
  void SetUp() override { exit_flag = 0; }
  void TearDown() override { exit_flag = 0; }
  FakeWmiClient client;
};

TEST_F(Cycle, ConstructorSetsLoginAndQueryList) {
  WindowsZadirozarev a{"g", "127.0.9.5", "CORP", "admin", "pw", client};
  EXPECT_EQ(a.username, "CORP/admin");
  EXPECT_EQ(a.password, "pw");
  EXPECT_EQ(a.device_guid, "g");
  EXPECT_EQ(a.ip_address, "127.0.9.5");
  EXPECT_EQ(a.instance_row_count, 0u);
  WindowsZadirozarev b{"g", "127.0.9.5", "", "admin", "pw", client};
  EXPECT_EQ(b.username, "admin");
  ASSERT_EQ(a.queries.size(), 13u);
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

TEST_F(Cycle, CommandLinesCarryNoPasswordAndQuoteTheAddress) {
  struct Case {
    const char* ip;
    const char* want_address;
  } cases[] = {{"127.0.9.5", "//127.0.9.5 "},
               {"fe80::1", "//fe80::1 "},
               {"1.2.3.4; touch /tmp/x", "//'1.2.3.4; touch /tmp/x' "},
               {"a'b", "//'a'\\''b' "},
               {"", "//'' "}};
  for (const Case& c : cases) {
    FakeWmiClient fake;
    WindowsZadirozarev w{"g", c.ip, "CORP", "adm'in", "pa ss'%w", fake};
    char buf[kWmiOutputBufferSize] = {};
    w.run_wmi_query("TAIL", buf);
    w.run_net_command("net rpc service status \"x\"", buf);
    ASSERT_EQ(fake.commands.size(), 2u);
    EXPECT_EQ(fake.commands[0],
              std::string("wmic -A ") + kWmiAuthFileMark + " " + c.want_address + "TAIL");
    std::string addr = std::string(c.want_address).substr(2);
    addr.pop_back();
    EXPECT_EQ(fake.commands[1],
              std::string("net rpc service status \"x\" -I ") + addr + " -A " + kWmiAuthFileMark);
    for (const auto& cmd : fake.commands) EXPECT_EQ(cmd.find("pa ss"), std::string::npos) << cmd;
    EXPECT_EQ(fake.creds[0].domain, "CORP");
    EXPECT_EQ(fake.creds[0].user, "adm'in");
    EXPECT_EQ(fake.creds[0].password, "pa ss'%w");
  }
}

TEST_F(Cycle, AllQueriesSucceedDispatchedInOrder) {
  answer_all(client, "127.0.9.5");
  WindowsZadirozarev w{"g", "127.0.9.5", "", "u", "p", client};
  testing::internal::CaptureStdout();
  EXPECT_TRUE(w.collect());
  const std::string out = testing::internal::GetCapturedStdout();
  // Only the partition lines (C: has no association answers here: no lines).
  EXPECT_EQ(out, "");
  ASSERT_EQ(client.commands.size(), 13u + 2u);  // + one association query per partition
  for (std::size_t i = 0; i < 12; ++i)
    EXPECT_EQ(client.commands[i], wmic_line("127.0.9.5", w.queries[i]));
  EXPECT_EQ(client.commands[12], wmic_line("127.0.9.5", w.queries[12]));
  EXPECT_EQ(w.cpu_stats.size(), 2u);
  EXPECT_EQ(w.mem_stats[0].used_percent, "75");
  EXPECT_EQ(w.disk_stats.size(), 2u);
  EXPECT_EQ(w.disk_stats[0].used_percent, "37");
  EXPECT_EQ(w.removable_disks[0].used_percent, "75");
  EXPECT_EQ(w.sensors.size(), 4u);
  EXPECT_EQ(w.network_stats[0].utilisation, "3");
  EXPECT_EQ(w.partitions.size(), 2u);
  EXPECT_TRUE(w.mp_stats.empty());
  EXPECT_TRUE(w.top_processes.empty());
  EXPECT_TRUE(w.device_stats.empty());
  EXPECT_TRUE(w.directory_usage.empty());
  for (auto c : w.vm_stat.counters) EXPECT_EQ(c, 0u);
}

TEST_F(Cycle, PassResultIsTheLastQuerys) {
  struct Case {
    const char* name;
    int failing;  // index in the list
    bool want;
  } cases[] = {{"last_fails", 12, false}, {"first_fails", 0, true}};
  for (const Case& c : cases) {
    FakeWmiClient fake;
    answer_all(fake, "127.0.9.5");
    WindowsZadirozarev w{"g", "127.0.9.5", "", "u", "p", fake};
    fake.answers[wmic_line("127.0.9.5", w.queries[c.failing])] = FakeAnswer{1, ""};
    testing::internal::CaptureStdout();
    EXPECT_EQ(w.collect(), c.want) << c.name;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Failed while executing wmi command : " + w.queries[c.failing] + "\n") << c.name;
    if (c.failing == 0) {
      EXPECT_TRUE(w.cpu_stats.empty());
      EXPECT_EQ(w.mem_stats.size(), 1u);
    } else {
      EXPECT_EQ(w.network_stats.size(), 1u);
      EXPECT_TRUE(w.partitions.empty());
    }
  }
}

TEST_F(Cycle, ExitFlagStopsBeforeTheNextQuery) {
  WindowsZadirozarev w{"g", "127.0.9.5", "", "u", "p", client};
  exit_flag = 1;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(w.collect());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Received exit signal... \n");
  EXPECT_TRUE(client.commands.empty());

  // Set while the third query runs: it is the last one sent; its result stands.
  exit_flag = 0;
  FakeWmiClient fake;
  WindowsZadirozarev v{"g", "127.0.9.5", "", "u", "p", fake};
  fake.hook = [&](const std::string&, FakeAnswer& a) {
    if (fake.commands.size() == 3) {
      exit_flag = 1;
      a = FakeAnswer{1, ""};
      return true;
    }
    return false;
  };
  testing::internal::CaptureStdout();
  EXPECT_FALSE(v.collect());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Failed while executing wmi command : " + v.queries[0] + "\n" +
                "Failed while executing wmi command : " + v.queries[1] + "\n" +
                "Failed while executing wmi command : " + v.queries[2] + "\n" +
                "Received exit signal... \n");
  EXPECT_EQ(fake.commands.size(), 3u);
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
