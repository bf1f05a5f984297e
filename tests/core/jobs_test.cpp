// One scheduler pass and one device job, on a real store with collectors
// that record what they were given.
#include "core/jobs.h"

#include <gtest/gtest.h>

#include "Zadirozarev.h"
#include "collect/exit_flag.h"
#include "harness/temp_store.h"
#include "kest_admin.h"

namespace {

struct Call {
  std::string os, guid, ip, domain, user, password;
  std::vector<std::string> steps;
};

class RecordingCollector : public OSZadirozarev {
 public:
  RecordingCollector(Call& call, bool result) : call_(call), result_(result) {}
  bool collect() override {
    call_.steps.push_back("collect");
    cpu_stats = {{"0", "42", "0"}};
    return result_;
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
  bool result_;
};

class RecordingFactory : public CollectorFactory {
 public:
  std::unique_ptr<OSZadirozarev> make_linux(const std::string& guid, const std::string& ip,
                                            const std::string& user,
                                            const std::string& password) override {
    calls.push_back({"linux", guid, ip, "", user, password, {}});
    auto c = std::make_unique<RecordingCollector>(calls.back(), collect_result);
    c->device_guid = guid;
    return c;
  }
  std::unique_ptr<OSZadirozarev> make_windows(const std::string& guid, const std::string& ip,
                                              const std::string& domain, const std::string& user,
                                              const std::string& password) override {
    calls.push_back({"windows", guid, ip, domain, user, password, {}});
    auto c = std::make_unique<RecordingCollector>(calls.back(), collect_result);
    c->device_guid = guid;
    return c;
  }
  std::deque<Call> calls;  // deque: references stay valid
  bool collect_result = true;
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
  EXPECT_EQ(enqueue_pass(db, ids, q), 5);
  std::vector<std::string> got;
  while (q.size() > 0) got.push_back(q.dequeue());
  EXPECT_EQ(got, (std::vector<std::string>{ids[0], ids[1], ids[2], ids[4], "unknown-id"}));

  exit_flag.store(1);
  EXPECT_EQ(enqueue_pass(db, ids, q), 0);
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

TEST_F(JobsTest, WindowsJobStoresOnlyWhenTheCycleSucceeds) {
  std::string g = add("127.0.2.2", "Windows", "admin", "CORP", "pw");
  factory.collect_result = false;
  run_device_job(db, g, factory);
  ASSERT_EQ(factory.calls.size(), 1u);
  EXPECT_EQ(factory.calls[0].domain, "CORP");
  EXPECT_EQ(factory.calls[0].steps, (std::vector<std::string>{"collect", "processes", "services"}));
  EXPECT_TRUE(kest::admin::latest_rows(db, g, "cpustat").empty());
  EXPECT_TRUE(kest::admin::latest_rows(db, g, "vmstat").empty());
  factory.collect_result = true;
  run_device_job(db, g, factory);
  EXPECT_EQ(kest::admin::latest_rows(db, g, "cpustat").size(), 1u);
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
  insertdb_kestcfg(db, "appliance", "ip", "127.0.4.1");
  std::string g = add("127.0.4.1", "GNU/Linux");  // no credentials stored
  // The appliance address is cached for a while: this test is the first to
  // ask in this process.
  run_device_job(db, g, factory);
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
}
