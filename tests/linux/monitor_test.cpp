// The Linux process and service monitors against a real temporary store and
// a fake device.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "collect/command_pattern.h"
#include "harness/temp_store.h"
#include "kest_admin.h"
#include "kest_statement.h"
#include "linux/fake_ssh.h"
#include "linux/linux_zadirozarev.h"
#include "linux/parsers.h"

namespace {

using kest::test::FakeSshApi;
using kest::test::kToolProbe;

const std::string kTopLayout = "top -b -n1 | sed -n 7p | awk '{print $1, $9, $10, $12}'";

std::string health_check(const std::string& pid) {
  return "top -b -n1 | tail -n +8 | awk '{if ($1 == " + pid + ") print $1,$9,$10,$12}'";
}
std::string id_search(const std::string& quoted) {
  return "top -b -n1 | tail -n +8 | grep -P -e " + quoted + "| awk '{print $1, $12}'";
}
std::string status_check(const std::string& quoted) {
  return "service " + quoted +
         " status 2> /dev/null| grep running | grep -Eiv \"not running|stopped|dead|inactive\" | "
         "wc -l ";
}
std::string start(const std::string& quoted) { return "service " + quoted + " start"; }

struct HealthRow {
  std::string pid, name, cpu, mem, liveness;
  bool operator==(const HealthRow&) const = default;
};

std::ostream& operator<<(std::ostream& os, const HealthRow& r) {
  return os << "(" << r.pid << ", " << r.name << ", " << r.cpu << ", " << r.mem << ", "
            << r.liveness << ")";
}

class LinuxMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(
        kest::admin::add_device(db, "192.0.2.9", "GNU/Linux", "root", "", "pw", true, guid, error))
        << error;
  }
  void TearDown() override { EXPECT_TRUE(ssh.all_closed()) << "a session or channel leaked"; }

  // A watched process record with the given id and liveness. Written
  // directly: the admin call refuses a second record with the same name.
  void watch(const std::string& name, const std::string& pid, const std::string& liveness,
             bool command_line = false) {
    kest::store::Stmt st = db.statement(
        "INSERT INTO process_monitor(guid, pid, name, liveness, match_on) "
        "VALUES (?1, ?2, ?3, ?4, ?5)");
    ASSERT_TRUE(st) << db.error();
    EXPECT_TRUE(st.text(1, guid)
                    .text(2, pid)
                    .text(3, name)
                    .text(4, liveness)
                    .text(5, command_line ? "args" : "name")
                    .run())
        << db.error();
  }

  std::vector<kest_process_monitor_t> watched() {
    std::vector<kest_process_monitor_t> list;
    getdb_processmonitor(db, guid, list);
    return list;
  }

  std::vector<HealthRow> health_rows() {
    std::vector<HealthRow> rows;
    kest::store::Stmt st = db.statement(
        "SELECT pid, name, cpu, mem, liveness FROM processhealth WHERE guid = ?1 ORDER BY ts, pid");
    st.text(1, guid);
    while (st.row()) {
      rows.push_back({st.text_at(0), st.text_at(1), st.text_at(2), st.text_at(3), st.text_at(4)});
    }
    return rows;
  }

  // Stored status of a watched service; -1 when none is stored.
  int service_status(const std::string& name) {
    kest::store::Stmt st =
        db.statement("SELECT status FROM services WHERE guid = ?1 AND name = ?2");
    st.text(1, guid).text(2, name);
    if (!st.row()) return -2;
    return st.null_at(0) ? -1 : static_cast<int>(st.int_at(0));
  }

  LinuxZadirozarev make() { return LinuxZadirozarev(guid, "192.0.2.9", "root", "pw", ssh); }

  kest::test::TempStore store;
  Database db;
  std::string guid;
  FakeSshApi ssh;
};

TEST_F(LinuxMonitorTest, NothingWatchedOpensNoSession) {
  EXPECT_TRUE(make().monitor_processes());
  EXPECT_EQ(ssh.sessions_created, 0);
}

TEST_F(LinuxMonitorTest, RunningProcessGetsTopsFigures) {
  watch("openssl", "10259", "1");
  ssh.outputs[health_check("10259")] = "10259 100.0 0.0 openssl-bin\n";
  EXPECT_TRUE(make().monitor_processes());
  // A live record is not searched; the row holds top's own name and figures.
  EXPECT_EQ(ssh.command_texts(),
            (std::vector<std::string>{kToolProbe, kTopLayout, health_check("10259")}));
  EXPECT_EQ(health_rows(), (std::vector<HealthRow>{{"10259", "openssl-bin", "100.0", "0.0", "1"}}));
  EXPECT_EQ(watched()[0].liveness, "1");
}

TEST_F(LinuxMonitorTest, GoneProcessIsMarkedDeadAndItsRowsRemoved) {
  watch("sshd", "812", "1");
  insertdb_processhealth(db, guid, "812", "sshd", "0.3", "0.1", "1");
  EXPECT_TRUE(make().monitor_processes());
  EXPECT_EQ(watched()[0].liveness, "0");
  EXPECT_TRUE(health_rows().empty());
}

TEST_F(LinuxMonitorTest, RestartedProcessIsFoundUnderItsNewId) {
  watch("nginx", "812", "0");
  ssh.outputs[id_search("'nginx'")] = "913 nginx\n";
  ssh.outputs[health_check("913")] = "913 1.5 0.7 nginx\n";
  EXPECT_TRUE(make().monitor_processes());

  EXPECT_EQ(ssh.command_texts(),
            (std::vector<std::string>{kToolProbe, kTopLayout, id_search("'nginx'"),
                                      health_check("913")}));
  const std::vector<kest_process_monitor_t> list = watched();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].pid, "913");
  EXPECT_EQ(list[0].liveness, "1");
  EXPECT_EQ(health_rows(), (std::vector<HealthRow>{{"913", "nginx", " ", " ", "1"},
                                                   {"913", "nginx", "1.5", "0.7", "1"}}));
  EXPECT_EQ(ssh.logins.size(), 1u);  // search and checks on the job's one session
}

// Watches by full command line: one process list per poll serves them all,
// matched in the daemon (PCRE, as grep -P reads it); top still gives the
// figures of the pid found.
TEST_F(LinuxMonitorTest, WatchesByCommandLineShareOneProcessList) {
  const std::string ps = "ps -eo pid=,args=";
  watch("nginx: master", "0", "0", true);                 // never found yet
  watch("java .*-jar /srv/app\\.jar", "700", "1", true);  // alive under its pid
  watch("^/usr/bin/python3 .*worker", "812", "1", true);  // pid now someone else's
  watch("gone-daemon", "900", "1", true);                 // nothing matches any more
  watch("sshd", "55", "1");                               // by command name, as before
  std::string list =
      "    1 /sbin/init\n   55 /usr/sbin/sshd -D\n  700 java -Xmx2g -jar "
      "/srv/app.jar --port 8080\n  812 bash\n  813 /usr/bin/python3 -m worker\n"
      " 4242 nginx: master process /usr/sbin/nginx\n 4243 nginx: worker process\n"
      " 9999 ps -eo pid=,args=\n";
  // Longer than the working buffer: the list is read whole.
  for (int i = 0; i < 400; ++i)
    list += " 2" + std::to_string(1000 + i) + " kworker/u8:" + std::string(40, 'x') + "\n";
  ssh.outputs[ps] = list + " 30000 gone-daemon-not-quite\n";
  for (const char* pid : {"4242", "700", "813", "55", "30000"}) {
    ssh.outputs[health_check(pid)] = std::string(pid) + " 0.5 1.0 cmd\n";
  }
  EXPECT_TRUE(make().monitor_processes());
  EXPECT_EQ(ssh.count(ps), 1);
  EXPECT_EQ(ssh.count(health_check("812")), 0);  // its pid no longer matches
  std::map<std::string, std::pair<std::string, std::string>> got;
  for (const auto& r : watched()) got[r.name] = {r.pid, r.liveness};
  EXPECT_EQ(got["nginx: master"], std::make_pair(std::string("4242"), std::string("1")));
  EXPECT_EQ(got["java .*-jar /srv/app\\.jar"],
            std::make_pair(std::string("700"), std::string("1")));
  EXPECT_EQ(got["^/usr/bin/python3 .*worker"],
            std::make_pair(std::string("813"), std::string("1")));
  // "gone-daemon-not-quite" matches "gone-daemon": found under the new pid.
  EXPECT_EQ(got["gone-daemon"], std::make_pair(std::string("30000"), std::string("1")));
  EXPECT_EQ(got["sshd"], std::make_pair(std::string("55"), std::string("1")));

  // The next poll: the list no longer shows gone-daemon; a list that cannot
  // be read changes nothing.
  ssh.outputs[ps] = list;
  EXPECT_TRUE(make().monitor_processes());
  for (const auto& r : watched()) got[r.name] = {r.pid, r.liveness};
  EXPECT_EQ(got["gone-daemon"].second, "0");
  EXPECT_EQ(ssh.count(health_check("30000")), 1);  // only at the first poll
  ssh.fail_execute.insert(ps);
  EXPECT_TRUE(make().monitor_processes());
  for (const auto& r : watched()) got[r.name] = {r.pid, r.liveness};
  EXPECT_EQ(got["nginx: master"].second, "1");
}

TEST(CommandPatterns, MatchAsGrepPDoes) {
  struct Case {
    const char* pattern;
    const char* line;
    bool match;
  } cases[] = {
      {"nginx: master", "nginx: master process /usr/sbin/nginx", true},
      {"^nginx", "/usr/sbin/nginx", false},
      {"\\bapp\\.jar\\b", "java -jar /srv/app.jar", true},
      {"app\\.jar", "java -jar /srv/appxjar", false},
      {"(?i)POSTGRES", "postgres: checkpointer", true},
      {"\\d{4}$", "server --port 8080", true},
      {"caf\\x{e9}", "caf\xc3\xa9 --x", true},
      {"--x", "caf\xff\xfe --x", true},  // bytes that are no UTF-8 do not stop the search
      {"(a+)+$", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const CommandPattern p(c.pattern);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p.matches(c.line), c.match);
  }
  const CommandPattern bad("nginx(");
  EXPECT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("offset 6"), std::string::npos) << bad.error();
  EXPECT_FALSE(bad.matches("nginx("));
}

TEST_F(LinuxMonitorTest, TwoDeadRecordsDoNotShareOneInstance) {
  watch("worker", "0", "0");
  watch("worker", "0", "0");
  ssh.outputs[id_search("'worker'")] = "4242 worker\n";
  ssh.outputs[health_check("4242")] = "4242 0.0 0.2 worker\n";
  EXPECT_TRUE(make().monitor_processes());
  const std::vector<kest_process_monitor_t> list = watched();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].pid, "4242");
  EXPECT_EQ(list[0].liveness, "1");
  // The second record finds only a watched id, keeps its pid and is dead.
  EXPECT_EQ(list[1].pid, "0");
  EXPECT_EQ(list[1].liveness, "0");
  EXPECT_EQ(ssh.count(id_search("'worker'")), 2);
  EXPECT_EQ(health_rows(), (std::vector<HealthRow>{{"4242", "worker", " ", " ", "1"},
                                                   {"4242", "worker", "0.0", "0.2", "1"}}));
}

TEST_F(LinuxMonitorTest, StoredTextsAreNeverSplicedRaw) {
  watch("a'b|x", "0", "0");                                        // name with shell characters
  watch("db", "12; reboot", "1");                                  // pid that is not a number
  ssh.outputs[id_search("'a'\\''b|x'")] = "PID COMMAND\n77 ab\n";  // header line skipped
  ssh.outputs[health_check("77")] = "77 0.0 0.0 ab\n";
  EXPECT_TRUE(make().monitor_processes());
  EXPECT_EQ(ssh.command_texts(),
            (std::vector<std::string>{kToolProbe, kTopLayout, id_search("'a'\\''b|x'"),
                                      health_check("77")}));
  const std::vector<kest_process_monitor_t> list = watched();
  EXPECT_EQ(list[0].pid, "77");
  EXPECT_EQ(list[1].liveness, "0");  // the bad pid counts as not running
}

TEST_F(LinuxMonitorTest, LoginFailures) {
  watch("nginx", "812", "0");
  insertdb_processhealth(db, guid, "812", "nginx", "0.1", "0.1", "1");
  {
    SCOPED_TRACE("search login refused: no second login, nothing written");
    ssh.refused_logins = {1};
    ssh.outputs[health_check("812")] = "812 0.1 0.1 nginx\n";
    testing::internal::CaptureStdout();
    EXPECT_FALSE(make().monitor_processes());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open_ssh_session failed \n");
    EXPECT_EQ(ssh.logins.size(), 1u);
    EXPECT_TRUE(ssh.commands.empty());
  }
  {
    SCOPED_TRACE("the monitors of a job whose login was refused earlier send nothing");
    ssh.refused_logins = {2};
    LinuxZadirozarev c = make();
    testing::internal::CaptureStdout();
    c.collect();
    EXPECT_FALSE(c.monitor_processes());
    EXPECT_TRUE(c.monitor_services());  // no service watched: nothing to do
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open_ssh_session failed \n");
    EXPECT_EQ(ssh.logins.size(), 2u);  // the collection's login only
    EXPECT_TRUE(ssh.commands.empty());
  }
  EXPECT_EQ(health_rows().size(), 1u);
  EXPECT_EQ(watched()[0].liveness, "0");
}

// Only a check that ran and printed nothing means a process is gone: a
// check that could not run, or an answer about other processes, leaves its
// state and rows as they were.
TEST_F(LinuxMonitorTest, HealthCheckThatSaysNothingChangesNothing) {
  watch("sshd", "812", "1");
  insertdb_processhealth(db, guid, "812", "sshd", "0.3", "0.1", "1");
  ssh.fail_execute.insert(health_check("812"));
  testing::internal::CaptureStdout();
  EXPECT_TRUE(make().monitor_processes());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(watched()[0].liveness, "1");
  EXPECT_EQ(health_rows().size(), 1u);

  // A device that answers with lines about other processes (1000 of them):
  // no row is stored for any of them.
  ssh.fail_execute.clear();
  std::string other;
  for (int i = 0; i < 1000; ++i) other += std::to_string(2000 + i) + " 1.0 1.0 x\n";
  ssh.outputs[health_check("812")] = other;
  EXPECT_TRUE(make().monitor_processes());
  EXPECT_EQ(health_rows().size(), 1u);
  EXPECT_EQ(watched()[0].liveness, "1");
}

// Health rows carry top's command name, not the watched pattern: when the
// process dies, every row of its pid goes.
TEST_F(LinuxMonitorTest, DeadProcessLosesRowsStoredUnderTopsName) {
  watch("ngin.", "913", "1");
  ssh.outputs[health_check("913")] = "913 1.5 0.7 nginx\n";
  EXPECT_TRUE(make().monitor_processes());
  ASSERT_EQ(health_rows().size(), 1u);
  EXPECT_EQ(health_rows()[0].name, "nginx");
  ssh.outputs[health_check("913")] = "";
  EXPECT_TRUE(make().monitor_processes());
  EXPECT_TRUE(health_rows().empty());
  EXPECT_EQ(watched()[0].liveness, "0");
}

// A process taken for dead while it ran (its check could not run, say)
// is alive again when its own pid answers; it is not moved to another
// instance of the program.
TEST_F(LinuxMonitorTest, ProcessWronglyTakenForDeadIsAliveAgain) {
  watch("nginx", "812", "0");
  ssh.outputs[id_search("'nginx'")] = "777 nginx\n812 nginx\n";
  ssh.outputs[health_check("812")] = "812 0.5 0.2 nginx\n";
  EXPECT_TRUE(make().monitor_processes());
  ASSERT_EQ(watched().size(), 1u);
  EXPECT_EQ(watched()[0].pid, "812");
  EXPECT_EQ(watched()[0].liveness, "1");
  EXPECT_EQ(health_rows(), (std::vector<HealthRow>{{"812", "nginx", "0.5", "0.2", "1"}}));

  // Also when only the health check sees it (no search for a live record).
  watch("cron", "55", "0");
  ssh.outputs[id_search("'cron'")] = "";
  ssh.outputs[health_check("55")] = "55 0.0 0.1 cron\n";
  EXPECT_TRUE(make().monitor_processes());
  EXPECT_EQ(watched()[1].liveness, "1");
}

// A name that `grep` or `service` would read as an option is not sent.
TEST_F(LinuxMonitorTest, NamesThatLookLikeOptionsAreSkipped) {
  watch("-v", "0", "0");
  ASSERT_TRUE(kest::admin::watch_service(db, guid, "-d10"));
  testing::internal::CaptureStdout();
  EXPECT_TRUE(make().monitor_processes());
  EXPECT_TRUE(make().monitor_services());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "Skipping the watched process \"-v\" of device 192.0.2.9: a name must not begin with "
            "\"-\"\n"
            "Skipping the watched service \"-d10\" of device 192.0.2.9: a name must not begin with "
            "\"-\"\n");
  EXPECT_EQ(ssh.sessions_created, 0);
  EXPECT_EQ(service_status("-d10"), -1);
}

TEST_F(LinuxMonitorTest, ServicesTable) {
  struct Case {
    const char* name;
    std::vector<std::string> status_answers;  // answers to the status check, in order
    bool start_sent;
    int stored;
  };
  const std::vector<Case> cases = {
      {"running", {"1\n"}, false, 1},
      {"several running lines", {"2\n"}, false, 1},
      {"stopped, starts", {"0\n", "1\n"}, true, 1},
      {"stopped, does not start", {"0\n", "0\n"}, true, 0},
      // The count always prints: nothing means the check did not run.
      {"status prints nothing: nothing stored, no start", {""}, false, -1},
      {"second check prints nothing: nothing stored", {"0\n", ""}, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("svc-") + std::to_string(&c - cases.data());
    ASSERT_TRUE(kest::admin::watch_service(db, guid, name));
    FakeSshApi fake;
    for (const std::string& a : c.status_answers)
      fake.queued[status_check("'" + name + "'")].push_back(a);
    LinuxZadirozarev collector(guid, "192.0.2.9", "root", "pw", fake);
    EXPECT_TRUE(collector.monitor_services());
    EXPECT_EQ(service_status(name), c.stored);
    EXPECT_EQ(fake.count(start("'" + name + "'")), c.start_sent ? 1 : 0);
    EXPECT_EQ(fake.count(status_check("'" + name + "'")), c.start_sent ? 2 : 1);
    EXPECT_TRUE(kest::admin::unwatch_service(db, guid, name));
  }
}

// However many services a store holds for one device, a poll checks the
// first 64 and says once (per device and count) that the rest are not.
TEST_F(LinuxMonitorTest, WatchedServicesAreBoundedPerPoll) {
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(kest::admin::watch_service(db, guid, "svc" + std::to_string(i)));
  }
  for (int poll = 0; poll < 2; ++poll) {
    SCOPED_TRACE(poll);
    FakeSshApi fake;
    for (int i = 0; i < 100; ++i)
      fake.outputs[status_check("'svc" + std::to_string(i) + "'")] = "1\n";
    LinuxZadirozarev collector(guid, "192.0.2.9", "root", "pw", fake);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(collector.monitor_services());
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fake.count(status_check("'svc63'")), 1);
    EXPECT_EQ(fake.count(status_check("'svc64'")), 0);
    EXPECT_EQ(service_status("svc63"), 1);
    EXPECT_EQ(service_status("svc64"), -1);
    EXPECT_EQ(said.find("device 192.0.2.9 has 100 watched services; only the first 64 are "
                        "checked") != std::string::npos,
              poll == 0)
        << said;
  }
}

TEST_F(LinuxMonitorTest, ServicesLoginAndQuoting) {
  EXPECT_TRUE(make().monitor_services());  // no names: no login
  EXPECT_EQ(ssh.logins.size(), 0u);

  ASSERT_TRUE(kest::admin::watch_service(db, guid, "x; reboot"));
  ssh.outputs[status_check("'x; reboot'")] = "1\n";
  EXPECT_TRUE(make().monitor_services());
  EXPECT_EQ(ssh.command_texts(),
            (std::vector<std::string>{kToolProbe, status_check("'x; reboot'")}));
  EXPECT_EQ(service_status("x; reboot"), 1);

  ssh.refuse_all_logins = true;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(make().monitor_services());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ssh.command_texts().size(), 2u);  // nothing more ran
}

// Where the device keeps its tools decides the line that is sent: the
// designed line where the login's PATH finds the tool, its full path where
// only an sbin directory holds it, `systemctl` where there is no `service`.
// A device that has neither is not checked: nothing stored, nothing
// started, and the poll says what was missing.
TEST_F(LinuxMonitorTest, ServiceCheckFollowsTheToolsTheDeviceHas) {
  const std::string sbin_status =
      "/usr/sbin/service 'cron' status 2> /dev/null| grep running | grep -Eiv \"not running|"
      "stopped|dead|inactive\" | wc -l ";
  struct Case {
    const char* name;
    const char* probe;
    std::map<std::string, std::deque<std::string>> answers;
    std::vector<std::string> sent;  // after the probe
    int stored;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"service on the login's PATH: the designed line",
       "service =\nsystemctl =\n",
       {{status_check("'cron'"), {"1\n"}}},
       {status_check("'cron'")},
       1,
       ""},
      {"service only in /usr/sbin: run by its path",
       "service /usr/sbin/service\nsystemctl -\n",
       {{sbin_status, {"0\n", "1\n"}}},
       {sbin_status, "/usr/sbin/service 'cron' start", sbin_status},
       1,
       ""},
      {"no service: systemctl answers",
       "service -\nsystemctl /usr/bin/systemctl\n",
       {{"/usr/bin/systemctl is-active 'cron'", {"inactive\n", "active\n"}}},
       {"/usr/bin/systemctl is-active 'cron'", "/usr/bin/systemctl start 'cron'",
        "/usr/bin/systemctl is-active 'cron'"},
       1,
       ""},
      {"systemctl says inactive after the start",
       "service -\nsystemctl =\n",
       {{"systemctl is-active 'cron'", {"inactive\n", "failed\n"}}},
       {"systemctl is-active 'cron'", "systemctl start 'cron'", "systemctl is-active 'cron'"},
       0,
       "partial: service cron did not start: still not running"},
      {"neither: not checked, not started",
       "service -\nsystemctl -\n",
       {},
       {},
       -1,
       "partial: service not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(kest::admin::watch_service(db, guid, "cron"));
    FakeSshApi fake;
    fake.outputs[kToolProbe] = c.probe;
    fake.queued = c.answers;
    LinuxZadirozarev collector(guid, "192.0.2.9", "root", "pw", fake);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(collector.monitor_services());
    testing::internal::GetCapturedStdout();
    std::vector<std::string> sent = fake.command_texts();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), kToolProbe);
    sent.erase(sent.begin());
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(service_status("cron"), c.stored);
    EXPECT_EQ(collector.failure_text(), c.failure);
    EXPECT_TRUE(kest::admin::unwatch_service(db, guid, "cron"));
  }
}

// A start that leaves the service stopped is said, with its first line of
// error, on the poll status and on standard output. An account that may not
// start services is tried once more through sudo -n where the device has
// sudo; root is not.
TEST_F(LinuxMonitorTest, FailedStartIsSaidAndTriedThroughSudo) {
  const std::string denied = "cron: can't open or create /var/run/crond.pid: Permission denied";
  struct Case {
    const char* name;
    const char* user;
    const char* probe;
    std::deque<std::string> status_answers;
    bool sudo_sent;
    int stored;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"unprivileged, no sudo on the device",
       "kestmon",
       "service =\nsudo -\n",
       {"0\n", "0\n"},
       false,
       0,
       "partial: service cron start not permitted: " + denied},
      {"unprivileged, sudo allows the start",
       "kestmon",
       "service =\nsudo =\n",
       {"0\n", "0\n", "1\n"},
       true,
       1,
       ""},
      {"unprivileged, sudo refuses too",
       "kestmon",
       "service =\nsudo /usr/bin/sudo\n",
       {"0\n", "0\n", "0\n"},
       true,
       0,
       "partial: service cron start not permitted: " + denied + "; sudo: a password is required"},
      {"root: no sudo",
       "root",
       "service =\nsudo =\n",
       {"0\n", "0\n"},
       false,
       0,
       "partial: service cron start not permitted: " + denied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(kest::admin::watch_service(db, guid, "cron"));
    FakeSshApi fake;
    fake.outputs[kToolProbe] = c.probe;
    fake.queued[status_check("'cron'")] = c.status_answers;
    fake.outputs[start("'cron'")] = "Starting periodic command scheduler: cron failed!\n";
    fake.exit_statuses[start("'cron'")] = 1;
    fake.error_lines[start("'cron'")] = denied;
    const std::string sudo_start =
        std::string(std::string(c.probe).find("/usr/bin/sudo") != std::string::npos
                        ? "/usr/bin/sudo"
                        : "sudo") +
        " -n service 'cron' start";
    fake.exit_statuses[sudo_start] = 1;
    fake.error_lines[sudo_start] = "sudo: a password is required";
    LinuxZadirozarev collector(guid, "192.0.2.9", c.user, "", fake);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(collector.monitor_services());
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fake.count(start("'cron'")), 1);
    EXPECT_EQ(fake.count(sudo_start), c.sudo_sent ? 1 : 0);
    EXPECT_EQ(service_status("cron"), c.stored);
    EXPECT_EQ(collector.failure_text(), c.failure);
    EXPECT_EQ(out, c.failure.empty()
                       ? ""
                       : "kestresourcemon: device 192.0.2.9: " + c.failure.substr(9) + "\n");
    EXPECT_TRUE(kest::admin::unwatch_service(db, guid, "cron"));
  }
}

// A poller that lost the device while a status check ran (it froze, or was
// cut off, and another poller took the device over) neither starts the
// service nor stores its state: the start waits for a lease check made
// just before it, and the monitor's writes are fenced.
TEST_F(LinuxMonitorTest, NoStartOrStatusOnceAnotherPollerHoldsTheDevice) {
  ASSERT_TRUE(kest::admin::watch_service(db, guid, "cron"));
  ASSERT_TRUE(kest::test::hand_lease(guid, "", "a"));
  ssh.outputs[kToolProbe] = "service =\n";
  ssh.queued[status_check("'cron'")] = {"0\n", "1\n"};
  // While the status check runs, poller b takes the device over.
  ssh.on_open_channel = [&] {
    if (ssh.commands.size() == 1) {
      EXPECT_TRUE(kest::test::hand_lease(guid, "a", "b"));
    }
  };
  {
    const JobFence fence(guid, "a");
    EXPECT_TRUE(make().monitor_services());
  }
  EXPECT_EQ(ssh.count(start("'cron'")), 0);
  EXPECT_EQ(service_status("cron"), -1);

  // Still the holder: the same answers start it and store it.
  ssh.on_open_channel = nullptr;
  ssh.commands.clear();
  ASSERT_TRUE(kest::test::hand_lease(guid, "b", "a"));
  ssh.queued[status_check("'cron'")] = {"0\n", "1\n"};
  const JobFence fence(guid, "a");
  EXPECT_TRUE(make().monitor_services());
  EXPECT_EQ(ssh.count(start("'cron'")), 1);
  EXPECT_EQ(service_status("cron"), 1);
}

// Without procps top the checks would read nothing, or another column, and
// take a running process for dead: nothing is checked or changed, and the
// poll says why.
TEST_F(LinuxMonitorTest, ProcessChecksNeedProcpsTop) {
  struct Case {
    const char* name;
    const char* probe;
    const char* layout;  // answer to the layout check
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"no top at all", "top -\n", "", "partial: top not found"},
      {"BusyBox top", "top =\n", "PID COMMAND  \n", "partial: procps top not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    watch("cron", "55", "1");
    insertdb_processhealth(db, guid, "55", "cron", "0.0", "0.1", "1");
    FakeSshApi fake;
    fake.outputs[kToolProbe] = c.probe;
    fake.outputs[kTopLayout] = c.layout;
    fake.outputs[health_check("55")] = "55 /usr/sbin/cron\n";  // BusyBox's $1,$9
    LinuxZadirozarev collector(guid, "192.0.2.9", "root", "pw", fake);
    EXPECT_TRUE(collector.monitor_processes());
    EXPECT_EQ(fake.count(health_check("55")), 0);
    EXPECT_EQ(watched()[0].liveness, "1");
    EXPECT_EQ(health_rows().size(), 1u);
    EXPECT_EQ(collector.failure_text(), c.failure);
    deletedb_processhealth(db, guid, "55", "cron");
    EXPECT_TRUE(db.statement("DELETE FROM process_monitor").run());
  }
}

// The status check's own pipeline on a real shell, with `service` standing
// in for the device's: a report that says the service is not running must
// count 0, though the line contains "running".
TEST(ServiceStatusLine, CountsOnlyLinesThatSayItRuns) {
  struct Case {
    const char* name;
    const char* report;
    const char* count;
  } cases[] = {
      {"sysvinit running", "multipathd (pid  4859) is running...", "1"},
      {"sysvinit not running", "cron is not running", "0"},
      {"sysvinit stopped", "sshd is stopped", "0"},
      {"systemd active", "   Active: active (running) since Tue 2016-06-21 10:06:04 CEST; 3s ago",
       "1"},
      {"systemd dead", "     Active: inactive (dead) since Fri 2024-10-25 13:59:29 CEST", "0"},
      {"no such service", "", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script =
        std::string("service() { printf '%s\\n' '") + c.report + "'; }; " + status_check("'cron'");
    const std::string command = "sh -c " + kest::linux_text::shell_quote(script);
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[64] = {};
    const std::size_t n = fread(buffer, 1, sizeof buffer - 1, pipe);
    pclose(pipe);
    EXPECT_EQ(kest::linux_text::service_count(std::string(buffer, n)), std::stoi(c.count));
  }
}

}  // namespace
