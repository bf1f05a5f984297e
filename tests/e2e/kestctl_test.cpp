// kestctl as a user runs it, on a throwaway store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "contracts/kest_store.h"
#include "harness/process.h"
#include "harness/temp_store.h"
#include "kest_admin.h"

using kest::test::run_program;
using kest::test::RunResult;

namespace {

class KestctlTest : public ::testing::Test {
 protected:
  RunResult ctl(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), std::string(KEST_BIN_DIR) + "/kestctl");
    return run_program(args, {{"KEST_STORE", store.path()}}, input);
  }
  std::string add_linux(const std::string& ip) {
    RunResult r =
        ctl({"device", "add", "--ip", ip, "--os", "linux", "--user", "ops", "--password-stdin"},
            "hunter2\n");
    EXPECT_EQ(r.status, 0) << r.err;
    std::string id = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(id.size(), 36u) << r.out;
    return id;
  }
  kest::test::TempStore store;
};

}  // namespace

TEST_F(KestctlTest, RegisterWatchAndReadBack) {
  std::string id = add_linux("127.0.0.20");
  {
    Database db;
    db_deviceusers users("127.0.0.20");
    ASSERT_EQ(users.passwords.size(), 1u);
    EXPECT_EQ(users.passwords[0], "hunter2");  // the newline is not part of it
  }
  EXPECT_EQ(ctl({"watch", "process", id, "nginx: master"}).status, 0);
  EXPECT_EQ(ctl({"watch", "service", id, "cron"}).status, 0);
  EXPECT_EQ(ctl({"device", "ignore", id}).status, 0);

  RunResult list = ctl({"device", "list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  auto devices = nlohmann::json::parse(list.out);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["ip"], "127.0.0.20");
  EXPECT_EQ(devices[0]["os"], "GNU/Linux");
  EXPECT_EQ(devices[0]["ignore"], 1);
  EXPECT_EQ(list.out.find("hunter2"), std::string::npos);

  {
    Database db;
    insertdb_cpustat(db, id, "0", "17", "0");
    insertdb_memstat(db, id, "25", "2000", "1500");
  }
  RunResult stats = ctl({"stats", id, "--json"});
  ASSERT_EQ(stats.status, 0) << stats.err;
  auto j = nlohmann::json::parse(stats.out);
  for (const auto& kind : kest::admin::stat_kinds()) EXPECT_TRUE(j.contains(kind)) << kind;
  ASSERT_EQ(j["cpustat"].size(), 1u);
  EXPECT_EQ(j["cpustat"][0]["load"], "17");
  EXPECT_FALSE(j["cpustat"][0]["stored_at"].get<std::string>().empty());
  EXPECT_EQ(j["memstat"][0]["total_mb"], "2000");
  EXPECT_EQ(j["services"][0]["name"], "cron");
  RunResult table = ctl({"stats", id});
  EXPECT_NE(table.out.find("cpustat"), std::string::npos);
  EXPECT_NE(table.out.find("17"), std::string::npos);

  EXPECT_EQ(ctl({"unwatch", "service", id, "cron"}).status, 0);
  EXPECT_NE(ctl({"unwatch", "service", id, "cron"}).status, 0);
  EXPECT_EQ(ctl({"device", "remove", id}).status, 0);
  EXPECT_EQ(ctl({"device", "list", "--json"}).out, "[]\n");
}

TEST_F(KestctlTest, SettingsPauseAndStatus) {
  EXPECT_EQ(ctl({"config", "get", "ssh", "port"}).out, "22\n");  // default when unset
  EXPECT_EQ(ctl({"config", "set", "kestresourcemon", "pollintv", "60"}).status, 0);
  EXPECT_EQ(ctl({"config", "get", "kestresourcemon", "pollintv"}).out, "60\n");
  EXPECT_EQ(ctl({"pause"}).status, 0);
  auto st = nlohmann::json::parse(ctl({"status", "--json"}).out);
  EXPECT_EQ(st["runstate"], "pause");
  EXPECT_EQ(st["pollintv"], 60);
  EXPECT_EQ(st["devices"], 0);
  EXPECT_EQ(ctl({"resume"}).status, 0);
  EXPECT_EQ(nlohmann::json::parse(ctl({"status", "--json"}).out)["runstate"], "run");
}

TEST_F(KestctlTest, BadInputGetsOneClearErrorAndChangesNothing) {
  std::string id = add_linux("127.0.0.21");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"unknown device", {"stats", "no-such-id"}, "no device with identifier no-such-id"},
      {"bad ip", {"device", "add", "--ip", "300.1.1.1", "--os", "linux"}, "not an IP address"},
      {"unknown os", {"device", "add", "--ip", "127.0.0.22", "--os", "aix"}, "aix"},
      {"duplicate address",
       {"device", "add", "--ip", "127.0.0.21", "--os", "linux"},
       "already registered"},
      {"zero interval", {"config", "set", "kestresourcemon", "pollintv", "0"}, "whole number"},
      {"bad hostkeys", {"config", "set", "ssh", "hostkeys", "yes"}, "accept-new or strict"},
      {"unset setting", {"config", "get", "nosuch", "key"}, "no setting nosuch/key"},
      {"no subcommand", {}, "A subcommand is required"},
      // `service -d10 status` or `grep -P -v` would take the name for an
      // option; after "--" the name reaches kestctl's own check.
      {"process name that looks like an option",
       {"watch", "process", id, "--", "-v"},
       "a watched name must not begin with \"-\": -v"},
      {"service name that looks like an option",
       {"watch", "service", id, "--", "-d10"},
       "a watched name must not begin with \"-\": -d10"},
      {"option-like name without --",
       {"watch", "service", id, "-d10"},
       "a watched name must not begin with \"-\": -d10"},
  };
  for (const auto& c : cases) {
    RunResult r = ctl(c.args);
    EXPECT_NE(r.status, 0) << c.name;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
  }
  auto devices = nlohmann::json::parse(ctl({"device", "list", "--json"}).out);
  EXPECT_EQ(devices.size(), 1u);
  EXPECT_EQ(ctl({"config", "get", "kestresourcemon", "pollintv"}).out, "15\n");
  EXPECT_TRUE(nlohmann::json::parse(ctl({"stats", id, "--json"}).out)["processmonitor"].empty());

  RunResult missing = run_program({std::string(KEST_BIN_DIR) + "/kestctl", "status"},
                                  {{"KEST_STORE", "/nonexistent-dir/kest.db"}});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("/nonexistent-dir/kest.db"), std::string::npos) << missing.err;
}

// What the daemon recorded about a device's polls, and the watched
// processes as stored, reach the operator in list, stats and --json.
TEST_F(KestctlTest, PollStatusAndWatchedProcessesAreShown) {
  const std::string id = add_linux("127.0.0.24");
  EXPECT_EQ(ctl({"watch", "process", id, "sshd"}).status, 0);
  {
    Database db;
    record_poll_status(db, id, true, "");
    record_poll_status(db, id, false, "login refused");
    add_skipped_poll(db, id);
    std::vector<kest_process_monitor_t> list;
    getdb_processmonitor(db, id, list);
    ASSERT_EQ(list.size(), 1u);
    updatedb_processid(db, id, list[0].pid, "sshd", "1", "612");
  }
  auto devices = nlohmann::json::parse(ctl({"device", "list", "--json"}).out);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["poll"]["last_failure"], "login refused");
  EXPECT_FALSE(devices[0]["poll"]["last_success"].get<std::string>().empty());
  EXPECT_EQ(devices[0]["poll"]["skipped"], 1);
  const std::string list = ctl({"device", "list"}).out;
  EXPECT_NE(list.find("login refused at "), std::string::npos) << list;

  auto stats = nlohmann::json::parse(ctl({"stats", id, "--json"}).out);
  EXPECT_EQ(stats["poll"]["last_failure"], "login refused");
  ASSERT_EQ(stats["processmonitor"].size(), 1u);
  EXPECT_EQ(stats["processmonitor"][0]["pid"], "612");
  EXPECT_EQ(stats["processmonitor"][0]["name"], "sshd");
  EXPECT_EQ(stats["processmonitor"][0]["liveness"], "1");
  const std::string table = ctl({"stats", id}).out;
  EXPECT_NE(table.find("last failure:  login refused at "), std::string::npos) << table;
}

TEST_F(KestctlTest, LockedStoreIsReportedAsBusy) {
  std::string id = add_linux("127.0.0.23");
  Database holder;
  ASSERT_TRUE(holder.db_begin_tx());  // another writer holds the write lock
  RunResult r = ctl({"config", "set", "kestresourcemon", "pollintv", "30"});
  holder.db_commit();
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("store busy"), std::string::npos) << r.err;
  EXPECT_EQ(ctl({"config", "get", "kestresourcemon", "pollintv"}).out, "15\n");
}
