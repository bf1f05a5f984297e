// Process and service monitors against a real temporary store, with a fake
// WMI client standing for the device.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_wmi.h"
#include "harness/temp_store.h"
#include "kest_admin.h"
#include "store_rows.h"
#include "windows/windows_zadirozarev.h"

namespace {

using kest::test::answer;
using kest::test::FakeAnswer;
using kest::test::FakeWmiClient;
using kest::test::kLogonFailure;
using kest::test::kWbemError;
using kest::test::rows;
using kest::test::wmic_line;

const char* kIp = "127.0.9.5";
const char* kLogin = "'CORP/admin'";

class Monitors : public testing::Test {
 protected:
  void SetUp() override {
    Database db;
    std::string error;
    ASSERT_TRUE(
        kest::admin::add_device(db, kIp, "Windows", "admin", "CORP", "pw", true, guid, error))
        << error;
  }
  // A watched process with a given id and liveness.
  void watch(const std::string& pid, const std::string& name, const std::string& liveness) {
    Database db;
    kest::test::exec(db, "INSERT INTO process_monitor(guid, pid, name, liveness) VALUES ('" + guid +
                             "','" + pid + "','" + name + "','" + liveness + "')");
  }
  std::vector<std::string> health() {
    Database db;
    return rows(
        db,
        "SELECT pid, name, cpu, mem, liveness FROM processhealth WHERE guid = ?1 ORDER BY rowid",
        guid);
  }
  std::vector<std::string> watched() {
    Database db;
    return rows(db, "SELECT pid, name, liveness FROM process_monitor WHERE guid = ?1 ORDER BY id",
                guid);
  }
  std::vector<std::string> services() {
    Database db;
    return rows(db, "SELECT name, status FROM services WHERE guid = ?1 ORDER BY name", guid);
  }
  std::string health_line(const std::string& pid, const std::string& name) {
    return wmic_line(kIp, WindowsZadirozarev::health_check_query(pid, name), kLogin);
  }
  std::string search_line(const std::string& name) {
    return wmic_line(kIp, WindowsZadirozarev::id_search_query(name), kLogin);
  }
  void answer_total_memory() {
    client.answers[wmic_line(kIp, wmi_query::kTotalMemory, kLogin)] =
        FakeAnswer{0, answer("total_memory.txt")};
  }
  // What the device prints for the health check after the two awk stages.
  static std::string printed(const std::string& file) {
    std::string a = answer(file);  // header first
    a = a.substr(a.find('\n') + 1);
    for (char& c : a)
      if (c == '|') c = ' ';
    return a;
  }

  kest::test::TempStore store;
  std::string guid;
  FakeWmiClient client;
};

TEST_F(Monitors, QueryTailsByteForByte) {
  EXPECT_EQ(WindowsZadirozarev::health_check_query("1234", "notepad"),
            "--namespace=root/cimv2 'select IDProcess,Name,PercentProcessorTime,WorkingSet from "
            "Win32_PerfFormattedData_PerfProc_Process where IDProcess=1234 AND Name LIKE "
            "\"notepad%\"'| awk "
            "'NR > 2'|awk -F'|' '{print $1,$2,$3,$4}'");
  EXPECT_EQ(WindowsZadirozarev::id_search_query("calc"),
            "--namespace=root/cimv2 'select IDProcess from "
            "Win32_PerfFormattedData_PerfProc_Process where Name "
            "LIKE \"calc%\"'| awk 'NR > 2'|awk -F'|' '{print $1,$2,$3,$4}'");
  // A quote of either kind stays inside the shell word and the WQL literal.
  EXPECT_EQ(WindowsZadirozarev::id_search_query("a\"b'c"),
            "--namespace=root/cimv2 'select IDProcess from "
            "Win32_PerfFormattedData_PerfProc_Process where Name "
            "LIKE \"a\\\"b'\\''c%\"'| awk 'NR > 2'|awk -F'|' '{print $1,$2,$3,$4}'");
  // In a LIKE pattern '%' and '_' keep their meaning; '[' would open a
  // character set (unbalanced: an invalid query) and stands for itself.
  EXPECT_EQ(WindowsZadirozarev::id_search_query("a[b%c_d]"),
            "--namespace=root/cimv2 'select IDProcess from "
            "Win32_PerfFormattedData_PerfProc_Process where Name "
            "LIKE \"a[[]b%c_d]%\"'| awk 'NR > 2'|awk -F'|' '{print $1,$2,$3,$4}'");
  EXPECT_NE(WindowsZadirozarev::health_check_query("7", "x[").find("Name LIKE \"x[[]%\"'"),
            std::string::npos);
  // An id that is no number cannot extend the condition.
  EXPECT_NE(
      WindowsZadirozarev::health_check_query("1 OR 1=1", "x").find("IDProcess=\"1 OR 1=1\" AND"),
      std::string::npos);
  EXPECT_EQ(WindowsZadirozarev::service_status_command("Spooler"),
            "net rpc service status \"Spooler\"");
  EXPECT_EQ(WindowsZadirozarev::service_start_command("a$b\"c`d\\"),
            "net rpc service start \"a\\$b\\\"c\\`d\\\\\"");
}

TEST_F(Monitors, NoWatchedProcessNoQuery) {
  WindowsZadirozarev w{guid, kIp, "CORP", "admin", "pw", client};
  EXPECT_TRUE(w.monitor_processes());
  EXPECT_TRUE(client.commands.empty());
}

TEST_F(Monitors, FoundProcessHealthRowWithMemoryShareOfPhysicalMemory) {
  watch("1234", "notepad", "1");
  client.answers[health_line("1234", "notepad")] = FakeAnswer{0, printed("health_notepad.txt")};
  answer_total_memory();
  WindowsZadirozarev w{guid, kIp, "CORP", "admin", "pw", client};
  EXPECT_TRUE(w.monitor_processes());
  // 85899345 bytes of 8589934592: 1 %.
  EXPECT_EQ(health(), (std::vector<std::string>{"1234|notepad|3|1|1"}));
  EXPECT_EQ(watched(), (std::vector<std::string>{"1234|notepad|1"}));
  EXPECT_EQ(client.commands.size(), 2u);  // no id search for a live process
}

TEST_F(Monitors, NoTotalMemoryNoShare) {
  watch("1234", "notepad", "1");
  client.answers[health_line("1234", "notepad")] =
      FakeAnswer{0, "1234 notepad 3 85899345\n1234 notepad 5\n"};
  WindowsZadirozarev w{guid, kIp, "CORP", "admin", "pw", client};
  EXPECT_TRUE(w.monitor_processes());
  // The short second line stores nothing.
  EXPECT_EQ(health(), (std::vector<std::string>{"1234|notepad|3| |1"}));
}

TEST_F(Monitors, MissingProcessReportedAndMarkedGone) {
  struct Case {
    const char* name;
    FakeAnswer reply;
    const char* error_line;
  } cases[] = {
      {"no_instance", {0, "No Instance(s) Available.\n"}, "Error: No Instance(s) Available.\n\n"},
      {"empty", {0, ""}, "Error: \n"}};
  for (const Case& c : cases) {
    Database db;
    kest::test::exec(db, "DELETE FROM process_monitor");
    watch("1234", "notepad", "1");
    insertdb_processhealth(db, guid, "1234", "notepad", "1", "2", "1");
    FakeWmiClient fake;
    fake.answers[health_line("1234", "notepad")] = c.reply;
    WindowsZadirozarev w{guid, kIp, "CORP", "admin", "pw", fake};
    testing::internal::CaptureStdout();
    EXPECT_TRUE(w.monitor_processes()) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("\nNo instance of the process found...\n") + c.error_line)
        << c.name;
    EXPECT_TRUE(health().empty()) << c.name;
    EXPECT_EQ(watched(), (std::vector<std::string>{"1234|notepad|0"})) << c.name;
  }
}

TEST_F(Monitors, RestartedProcessGetsNewIdThenHealthCheck) {
  watch("999", "calc", "0");
  watch("4242", "other", "1");  // 4242 is watched: not taken
  client.answers[search_line("calc")] = FakeAnswer{0, "garbage\n4242 calc\n5151 calc\n"};
  client.answers[health_line("5151", "calc")] = FakeAnswer{0, "5151 calc 0 17179869\n"};
  client.answers[health_line("4242", "other")] = FakeAnswer{0, "4242 other 7 0\n"};
  answer_total_memory();
  WindowsZadirozarev w{guid, kIp, "CORP", "admin", "pw", client};
  EXPECT_TRUE(w.monitor_processes());
  EXPECT_EQ(watched(), (std::vector<std::string>{"5151|calc|1", "4242|other|1"}));
  EXPECT_EQ(health(),
            (std::vector<std::string>{"5151|calc| | |1", "5151|calc|0|0.2|1", "4242|other|7|0|1"}));
}

// A health check or id search that fails to run says nothing about the
// process: no liveness change, no health row removed, no message (but one
// for a client that is not installed, which ends the job).
TEST_F(Monitors, FailedCheckChangesNothing) {
  struct Case {
    const char* name;
    FakeAnswer reply;
    const char* out;
  } cases[] = {
      {"wbem_error", {1, "", kWbemError}, ""},
      {"timed_out", {kWmiTimedOut, ""}, ""},
      {"shell_error",
       {127, "", "bash: wmic: command not found\n"},
       "Cannot run the WMI client for device 127.0.9.5: bash: wmic: command not found\n"},
      {"logon_failure", {1, "", kLogonFailure}, ""},
      {"stopped", {kWmiStopped, ""}, ""},
  };
  for (const Case& c : cases) {
    Database db;
    kest::test::exec(db, "DELETE FROM process_monitor");
    kest::test::exec(db, "DELETE FROM processhealth");
    watch("1234", "notepad", "1");
    watch("999", "calc", "0");
    insertdb_processhealth(db, guid, "1234", "notepad", "1", "2", "1");
    FakeWmiClient fake;
    fake.hook = [&](const std::string&, FakeAnswer& a) {
      a = c.reply;
      return true;
    };
    WindowsZadirozarev w{guid, kIp, "CORP", "admin", "pw", fake};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(w.monitor_processes()) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.name;
    EXPECT_EQ(health(), (std::vector<std::string>{"1234|notepad|1|2|1"})) << c.name;
    EXPECT_EQ(watched(), (std::vector<std::string>{"1234|notepad|1", "999|calc|0"})) << c.name;
    // A refused login or a missing client ends the job: nothing after the
    // first call is sent.
    if (std::string(c.name) == "logon_failure" || std::string(c.name) == "shell_error") {
      EXPECT_EQ(fake.commands.size(), 1u);
    }
  }
}

// A process wrongly thought dead is alive again when its own id answers the
// id search; it keeps that id even when other instances are listed first.
TEST_F(Monitors, DeadProcessWhoseIdAnswersIsAliveAgain) {
  watch("999", "calc", "0");
  client.answers[search_line("calc")] = FakeAnswer{0, "5151 calc\n999 calc\n"};
  client.answers[health_line("999", "calc")] = FakeAnswer{0, "999 calc 4 0\n"};
  answer_total_memory();
  WindowsZadirozarev w{guid, kIp, "CORP", "admin", "pw", client};
  EXPECT_TRUE(w.monitor_processes());
  EXPECT_EQ(watched(), (std::vector<std::string>{"999|calc|1"}));
  EXPECT_EQ(health(), (std::vector<std::string>{"999|calc|4|0|1"}));
}

// A watched name that begins with "-" is never sent; one message each.
TEST_F(Monitors, OptionLikeNamesSkippedWithOneMessage) {
  watch("1", "-x", "0");
  {
    Database db;
    ASSERT_TRUE(kest::admin::watch_service(db, guid, "-d10"));
  }
  WindowsZadirozarev w{guid, kIp, "CORP", "admin", "pw", client};
  testing::internal::CaptureStdout();
  EXPECT_TRUE(w.monitor_processes());
  EXPECT_TRUE(w.monitor_services());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Skipping the watched process \"-x\" of device 127.0.9.5: a name must not begin with "
            "\"-\"\n"
            "Skipping the watched service \"-d10\" of device 127.0.9.5: a name must not begin with "
            "\"-\"\n");
  EXPECT_TRUE(client.commands.empty());
  EXPECT_EQ(services(), (std::vector<std::string>{"-d10|NULL"}));
  EXPECT_EQ(watched(), (std::vector<std::string>{"1|-x|0"}));
}

TEST_F(Monitors, ResultIsTheLastHealthCheck) {
  watch("1", "a", "1");
  watch("2", "b", "1");
  client.answers[health_line("1", "a")] = FakeAnswer{0, "1 a 1 1\n"};
  client.answers[health_line("2", "b")] = FakeAnswer{1, "2 b 1 1\n"};
  WindowsZadirozarev w{guid, kIp, "CORP", "admin", "pw", client};
  EXPECT_FALSE(w.monitor_processes());
  std::swap(client.answers[health_line("1", "a")], client.answers[health_line("2", "b")]);
  WindowsZadirozarev v{guid, kIp, "CORP", "admin", "pw", client};
  EXPECT_TRUE(v.monitor_processes());
}

TEST_F(Monitors, NoServiceNoCommand) {
  WindowsZadirozarev w{guid, kIp, "CORP", "admin", "pw", client};
  EXPECT_TRUE(w.monitor_services());
  EXPECT_TRUE(client.commands.empty());
}

// A poller that lost the device while the status check ran neither starts
// the service nor stores its state.
TEST_F(Monitors, NoStartOrStatusOnceAnotherPollerHoldsTheDevice) {
  {
    Database db;
    ASSERT_TRUE(kest::admin::watch_service(db, guid, "Spooler"));
  }
  ASSERT_TRUE(kest::test::hand_lease(guid, "", "a"));
  client.hook = [&](const std::string&, FakeAnswer& a) {
    // Poller b takes the device over while the check runs.
    EXPECT_TRUE(kest::test::hand_lease(guid, "a", "b"));
    a = FakeAnswer{0, "Spooler service is stopped.\n"};
    return true;
  };
  const JobFence fence(guid, "a");
  WindowsZadirozarev w{guid, kIp, "CORP", "admin", "pw", client};
  EXPECT_TRUE(w.monitor_services());
  ASSERT_EQ(client.commands.size(), 1u);                            // the status check, no start
  EXPECT_EQ(services(), std::vector<std::string>{"Spooler|NULL"});  // never stored
}

struct ServiceCase {
  const char* name;
  std::vector<FakeAnswer> replies;  // status, start, status
  int want_status;                  // kUnchanged: not recorded
  std::size_t want_commands;
  const char* want_out;
  PollFailure want_failure = PollFailure::kNone;
};

// The status a service row holds before the check.
constexpr int kUnchanged = 7;

class Services : public Monitors, public testing::WithParamInterface<ServiceCase> {};

TEST_P(Services, CheckStartOnceRecord) {
  const ServiceCase& c = GetParam();
  {
    Database db;
    ASSERT_TRUE(kest::admin::watch_service(db, guid, "Spooler"));
    std::string name = "Spooler";
    setdb_servicestatus(db, guid, name, kUnchanged);
  }
  std::size_t n = 0;
  client.hook = [&](const std::string&, FakeAnswer& a) {
    a = n < c.replies.size() ? c.replies[n] : FakeAnswer{1, ""};
    ++n;
    return true;
  };
  WindowsZadirozarev w{guid, kIp, "CORP", "admin", "pw", client};
  testing::internal::CaptureStdout();
  EXPECT_TRUE(w.monitor_services());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.want_out);
  EXPECT_EQ(services(), (std::vector<std::string>{"Spooler|" + std::to_string(c.want_status)}));
  ASSERT_EQ(client.commands.size(), c.want_commands);
  const std::string tail = std::string(" -I 127.0.9.5 -U ") + kLogin;
  EXPECT_EQ(client.commands[0], "net rpc service status \"Spooler\"" + tail);
  if (c.want_commands == 3) {
    EXPECT_EQ(client.commands[1], "net rpc service start \"Spooler\"" + tail);
    EXPECT_EQ(client.commands[2], client.commands[0]);
  }
  EXPECT_EQ(client.passwords[0], "pw");
  // A check that failed counts against the poll; a refused start does not
  // (it is the monitor's finding, reported as such).
  EXPECT_EQ(w.failure(), c.want_failure);
}

const std::string kRunning = "Spooler service is running.\nConfiguration details:\n";
const std::string kStopped = "Spooler service is stopped.\nConfiguration details:\n";
const char* kMissing = "Failed to open service.  [WERR_SERVICE_DOES_NOT_EXIST]\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, Services,
    testing::Values(
        ServiceCase{"running", {{0, kRunning}}, 1, 1, ""},
        ServiceCase{
            "started",
            {{0, kStopped}, {0, "..Successfully started service: Spooler\n"}, {0, kRunning}},
            1,
            3,
            ""},
        ServiceCase{"stays_stopped",
                    {{0, kStopped}, {1, ""}, {0, kStopped}},
                    0,
                    3,
                    "\nCould not able to start the service...\nError: Spooler service "
                    "is stopped.\nConfiguration "
                    "details:\n\n"},
        ServiceCase{
            "capital_stopped_counts_running", {{0, "Spooler service is Stopped.\n"}}, 1, 1, ""},
        ServiceCase{
            "pending_state_counts_running", {{0, "Spooler service is stop pending.\n"}}, 1, 1, ""},
        // "stopped" elsewhere in the report is no state.
        ServiceCase{"stopped_only_in_details",
                    {{0, kRunning + "\tDisplay Name         = stopped jobs cleaner\n"}},
                    1,
                    1,
                    ""},
        // A check that fails records nothing and starts nothing.
        ServiceCase{"unreachable",
                    {{255, "", "Connection failed: NT_STATUS_IO_TIMEOUT\n"}},
                    kUnchanged,
                    1,
                    "",
                    PollFailure::kUnreachable},
        ServiceCase{"status_failed_on_device",
                    {{1, "", "Query status request failed.  [WERR_ACCESS_DENIED]\n"}},
                    kUnchanged,
                    1,
                    "",
                    PollFailure::kPartial},
        ServiceCase{
            "status_timed_out", {{kWmiTimedOut, ""}}, kUnchanged, 1, "", PollFailure::kPartial},
        ServiceCase{"not_a_status_report", {{0, "..\n"}}, kUnchanged, 1, "", PollFailure::kPartial},
        ServiceCase{"second_status_failed",
                    {{0, kStopped}, {0, "..Successfully started service: Spooler\n"}, {1, ""}},
                    kUnchanged,
                    3,
                    "",
                    PollFailure::kPartial},
        // A service the device does not have is not running, and is not
        // started.
        ServiceCase{"does_not_exist", {{1, "", kMissing}}, 0, 1, ""}),
    [](const testing::TestParamInfo<ServiceCase>& i) { return std::string(i.param.name); });

}  // namespace
