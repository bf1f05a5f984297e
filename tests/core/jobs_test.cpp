// One scheduler pass and one device job, on a real store with collectors
// that record what they were given.
#include "core/jobs.h"

#include <gtest/gtest.h>

#include <set>

#include "Zadirozarev.h"
#include "collect/exit_flag.h"
#include "harness/temp_store.h"
#include "kest_admin.h"

namespace {

struct Call {
  std::string os, guid, ip, domain, user, password;
  std::vector<std::string> steps;
};

// How the collector's cycle ends.
struct Outcome {
  bool reached = true;
  PollFailure failure = PollFailure::kNone;
  bool ends_job = false;
};

class RecordingCollector : public OSZadirozarev {
 public:
  RecordingCollector(Call& call, Outcome outcome) : call_(call), outcome_(outcome) {}
  bool collect() override {
    call_.steps.push_back("collect");
    reached = outcome_.reached;
    if (reached) cpu_stats = {{"0", "42", "0"}};
    if (outcome_.ends_job) {
      end_job(outcome_.failure);
    } else if (outcome_.failure != PollFailure::kNone) {
      note_partial();
    }
    return outcome_.failure == PollFailure::kNone;
  }
  bool monitor_processes() override {
    call_.steps.push_back("processes");
    return true;
  }
  bool monitor_services() override {
    call_.steps.push_back("services");
    return true;
  }

 private:
  Call& call_;
  Outcome outcome_;
};

class RecordingFactory : public CollectorFactory {
 public:
  std::unique_ptr<OSZadirozarev> make_linux(const std::string& guid, const std::string& ip,
                                            const std::string& user,
                                            const std::string& password) override {
    calls.push_back({"linux", guid, ip, "", user, password, {}});
    auto c = std::make_unique<RecordingCollector>(calls.back(), outcome);
    c->device_guid = guid;
    return c;
  }
  std::unique_ptr<OSZadirozarev> make_windows(const std::string& guid, const std::string& ip,
                                              const std::string& domain, const std::string& user,
                                              const std::string& password) override {
    calls.push_back({"windows", guid, ip, domain, user, password, {}});
    auto c = std::make_unique<RecordingCollector>(calls.back(), outcome);
    c->device_guid = guid;
    return c;
  }
  std::deque<Call> calls;  // deque: references stay valid
  Outcome outcome;
};

class JobsTest : public ::testing::Test {
 protected:
  std::string add(const std::string& ip, const std::string& os, const std::string& user = "",
                  const std::string& domain = "", const std::string& password = "") {
    std::string guid, err;
    EXPECT_TRUE(
        kest::admin::add_device(db, ip, os, user, domain, password, !user.empty(), guid, err))
        << err;
    return guid;
  }
  void TearDown() override { exit_flag.store(0); }

  kest::test::TempStore store;
  Database db;
  RecordingFactory factory;
};

}  // namespace

TEST_F(JobsTest, PassQueuesDevicesThatAreNeitherIgnoredNorStatusThree) {
  std::vector<std::string> ids;
  for (int conn : {0, 1, 2, 3, 4}) {
    std::string g = add("127.0.1." + std::to_string(conn), "GNU/Linux", "u");
    kest::admin::set_conn_status(db, g, conn);
    ids.push_back(g);
  }
  std::string ignored = add("127.0.1.9", "GNU/Linux", "u");
  kest::admin::set_ignore(db, ignored, 1);
  ids.push_back(ignored);
  ids.push_back("unknown-id");  // flags unreadable: scheduled

  QRT_MessageQueue q(50);
  InFlightDevices in_flight;
  const PassResult result = enqueue_pass(db, ids, q, in_flight);
  EXPECT_EQ(result.queued, 5);
  // What this pass polls: the ignored and the status-3 devices are not.
  EXPECT_EQ(result.polled, (std::set<std::string>{ids[0], ids[1], ids[2], ids[4], "unknown-id"}));
  std::vector<std::string> got;
  while (q.size() > 0) got.push_back(q.dequeue());
  EXPECT_EQ(got, (std::vector<std::string>{ids[0], ids[1], ids[2], ids[4], "unknown-id"}));

  exit_flag.store(1);
  for (const auto& id : got) in_flight.remove(id);
  EXPECT_EQ(enqueue_pass(db, ids, q, in_flight).queued, 0);
}

// A device whose job is still queued or running is not queued again: a
// device that hangs holds one worker, not all of them. Each pass that
// passes it over is counted for the device and for the daemon.
TEST_F(JobsTest, DeviceInFlightIsSkippedAndCounted) {
  const std::string slow = add("127.0.1.20", "GNU/Linux", "u");
  const std::string other = add("127.0.1.21", "GNU/Linux", "u");
  QRT_MessageQueue q(50);
  InFlightDevices in_flight;
  EXPECT_EQ(enqueue_pass(db, {slow, other}, q, in_flight).queued, 2);
  // The other device's job ends; the slow one's does not.
  EXPECT_EQ(q.dequeue(), slow);
  EXPECT_EQ(q.dequeue(), other);
  in_flight.remove(other);
  for (int pass = 0; pass < 3; ++pass) {
    const PassResult r = enqueue_pass(db, {slow, other}, q, in_flight);
    EXPECT_EQ(r.queued, 1);
    EXPECT_EQ(r.skipped, std::vector<std::string>{slow});
    EXPECT_EQ(r.polled, (std::set<std::string>{slow, other})) << "in flight is still polled";
    EXPECT_EQ(q.dequeue(), other);
    in_flight.remove(other);
  }
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(kest::admin::poll_state(db, slow).skipped, 3);
  EXPECT_EQ(kest::admin::poll_state(db, other).skipped, 0);
  EXPECT_EQ(kest::admin::skipped_polls(db), 3);
  // Its job ends: the next pass queues it again.
  in_flight.remove(slow);
  EXPECT_EQ(enqueue_pass(db, {slow}, q, in_flight).queued, 1);
}

TEST_F(JobsTest, LinuxJobGetsFirstCredentialsAndRunsInOrder) {
  std::string g = add("127.0.2.1", "GNU/Linux", "ops", "", "pw1");
  run_device_job(db, g, factory);
  ASSERT_EQ(factory.calls.size(), 1u);
  const Call& c = factory.calls[0];
  EXPECT_EQ(c.os, "linux");
  EXPECT_EQ(c.ip, "127.0.2.1");
  EXPECT_EQ(c.user, "ops");
  EXPECT_EQ(c.password, "pw1");
  EXPECT_EQ(c.steps, (std::vector<std::string>{"collect", "processes", "services"}));
  EXPECT_EQ(kest::admin::latest_rows(db, g, "cpustat").size(), 1u);
}

// Statistics are stored when the device was reached (each kind only when
// collected whole, which is the collector's business); a device that was
// not reached gets no row at all, not even the all-zero vmstat row. A job
// ended by a failure runs no monitor. The outcome is recorded for the
// device.
TEST_F(JobsTest, StoringMonitorsAndPollStatusFollowTheOutcome) {
  struct Case {
    const char* name;
    const char* os;
    Outcome outcome;
    bool stored;
    std::vector<std::string> steps;
    bool success;
    const char* failure;
  } cases[] = {
      {"linux, all well",
       "GNU/Linux",
       {true, PollFailure::kNone, false},
       true,
       {"collect", "processes", "services"},
       true,
       ""},
      {"windows, all well",
       "Windows",
       {true, PollFailure::kNone, false},
       true,
       {"collect", "processes", "services"},
       true,
       ""},
      {"windows, some queries failed",
       "Windows",
       {true, PollFailure::kPartial, false},
       true,
       {"collect", "processes", "services"},
       true,
       "partial"},
      {"linux, unreachable",
       "GNU/Linux",
       {false, PollFailure::kUnreachable, true},
       false,
       {"collect"},
       false,
       "unreachable"},
      {"windows, logon refused",
       "Windows",
       {false, PollFailure::kLoginRefused, true},
       false,
       {"collect"},
       false,
       "login refused"},
      {"linux, a command timed out",
       "GNU/Linux",
       {true, PollFailure::kTimeout, true},
       true,
       {"collect"},
       false,
       "time-out"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string g = add("127.0.2." + std::to_string(10 + n++), c.os, "admin",
                              std::string(c.os) == "Windows" ? "CORP" : "", "pw");
    factory.calls.clear();
    factory.outcome = c.outcome;
    run_device_job(db, g, factory);
    ASSERT_EQ(factory.calls.size(), 1u);
    EXPECT_EQ(factory.calls[0].steps, c.steps);
    EXPECT_EQ(kest::admin::latest_rows(db, g, "cpustat").size(), c.stored ? 1u : 0u);
    EXPECT_EQ(kest::admin::latest_rows(db, g, "vmstat").size(), c.stored ? 1u : 0u);
    const kest::admin::PollState state = kest::admin::poll_state(db, g);
    EXPECT_EQ(!state.last_success.empty(), c.success);
    EXPECT_EQ(state.last_failure, c.failure);
    EXPECT_EQ(state.last_failure_at.empty(), std::string(c.failure).empty());
  }
  EXPECT_EQ(factory.calls[0].domain, "");
}

TEST_F(JobsTest, JobsThatEndSilently) {
  struct Case {
    const char* name;
    std::string ip, os, user;
  } cases[] = {
      {"no credentials", "127.0.3.1", "GNU/Linux", ""},
      {"os name in other case", "127.0.3.2", "windows", "u"},
      {"unknown os", "127.0.3.3", "Unknown", "u"},
  };
  for (const auto& c : cases) {
    std::string g = add(c.ip, c.os, c.user, "", c.user.empty() ? "" : "pw");
    run_device_job(db, g, factory);
    EXPECT_TRUE(factory.calls.empty()) << c.name;
  }
  run_device_job(db, "no-such-device", factory);
  EXPECT_TRUE(factory.calls.empty());
}

TEST_F(JobsTest, ApplianceItselfIsPolledWithEmptyCredentials) {
  // Another store asked first: its answer must not be taken for this one's.
  add("127.0.4.9", "GNU/Linux", "u", "", "p");
  EXPECT_NE(get_current_device_ip(), "127.0.4.1");
  {
    kest::test::TempStore own;
    Database own_db;
    insertdb_kestcfg(own_db, "appliance", "ip", "127.0.4.1");
    std::string g, err;
    ASSERT_TRUE(
        kest::admin::add_device(own_db, "127.0.4.1", "GNU/Linux", "", "", "", false, g, err));
    run_device_job(own_db, g, factory);
  }
  ASSERT_EQ(factory.calls.size(), 1u);
  EXPECT_EQ(factory.calls[0].user, "");
  EXPECT_EQ(factory.calls[0].password, "");
}

TEST_F(JobsTest, StopDuringAJobSkipsTheMonitors) {
  std::string g = add("127.0.2.3", "GNU/Linux", "u", "", "p");
  exit_flag.store(1);
  run_device_job(db, g, factory);
  ASSERT_EQ(factory.calls.size(), 1u);
  EXPECT_EQ(factory.calls[0].steps, std::vector<std::string>{"collect"});
  EXPECT_EQ(kest::admin::latest_rows(db, g, "cpustat").size(), 1u);  // collected rows kept
  // A stop is no failure of the device.
  EXPECT_EQ(kest::admin::poll_state(db, g).last_failure, "");
}
