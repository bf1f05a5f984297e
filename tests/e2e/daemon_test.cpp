// The real daemon binary: its command line, start and orderly stop, and the
// scheduler's pause, on a throwaway store.
#include <gtest/gtest.h>
#include <signal.h>

#include "contracts/kest_store.h"
#include "harness/process.h"
#include "harness/temp_store.h"
#include "kest_admin.h"

using namespace std::chrono_literals;
using kest::test::BackgroundProcess;
using kest::test::run_program;
using kest::test::wait_until;

namespace {

const std::string kDaemon = std::string(KEST_BIN_DIR) + "/kestresourcemon";

const std::string kUsage =
    "Usage: kest_discovery options \n"
    " -h --help            Display this usage information.\n"
    " -d --nodaemon        Runs in debug mode.\n"
    " -v --verbose         Be verbose while running; can \n"
    "                      be specified multiple times to increase the \n"
    "                      diagnostic level.\n";

}  // namespace

TEST(DaemonCommandLine, UsageAndExitStatus) {
  kest::test::TempStore store;
  struct Case {
    std::vector<std::string> args;
    int status;
    bool on_stdout;
  } cases[] = {
      {{"-h"}, 0, true},  {{"--help"}, 0, true},
      {{"-dh"}, 0, true}, {{"-h", "-v"}, 0, true},
      {{"-v"}, 1, false}, {{"--verbose"}, 1, false},
      {{"-x"}, 1, false}, {{"-d", "--bogus"}, 1, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{kDaemon};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_program(argv, {}, "", 20s);
    std::string label = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.status, c.status) << label;
    if (c.on_stdout) {
      EXPECT_EQ(r.out, kUsage) << label;
      EXPECT_EQ(r.err, "") << label;
    } else {
      EXPECT_EQ(r.out, "") << label;
      // getopt's own diagnostic first, then the usage text.
      ASSERT_GT(r.err.size(), kUsage.size()) << label;
      EXPECT_EQ(r.err.substr(r.err.size() - kUsage.size()), kUsage) << label;
    }
  }
  // Nothing was started: the store was never marked running.
  EXPECT_EQ(kest::test::read_setting("kestresourcemon", "status"), "");
}

TEST(DaemonLifecycle, StoresOnThenOffAndStopsPromptlyOnSignal) {
  struct Case {
    std::vector<std::string> args;
    int sig;
  } cases[] = {
      {{}, SIGTERM},
      {{"-d"}, SIGINT},
      {{"--nodaemon", "extra-argument"}, SIGTERM},
  };
  for (const auto& c : cases) {
    kest::test::TempStore store;
    std::vector<std::string> argv{kDaemon};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    BackgroundProcess daemon(argv, {{"KEST_STORE", store.path()}});
    ASSERT_TRUE(wait_until(
        [] { return kest::test::read_setting("kestresourcemon", "status") == "on"; }, 20s))
        << daemon.err();
    auto start = std::chrono::steady_clock::now();
    daemon.signal(c.sig);
    ASSERT_TRUE(daemon.wait(15s)) << "no stop after signal " << c.sig;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(daemon.status(), 0);
    EXPECT_EQ(kest::test::read_setting("kestresourcemon", "status"), "off");
    EXPECT_NE(daemon.out().find("sighandler sending quit message...\n"), std::string::npos);
  }
}

TEST(DaemonLifecycle, UnusableStoreIsFatalWithItsPath) {
  auto r = run_program({kDaemon}, {{"KEST_STORE", "/nonexistent-kest-dir/kest.db"}}, "", 20s);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("/nonexistent-kest-dir/kest.db"), std::string::npos) << r.err;
}

TEST(DaemonScheduling, PausedDaemonPollsNothingUntilResumed) {
  kest::test::TempStore store;
  {
    Database db;
    std::string guid, err;
    // A device whose SSH port refuses at once: each poll prints one line.
    ASSERT_TRUE(
        kest::admin::add_device(db, "127.0.0.1", "GNU/Linux", "nobody", "", "x", true, guid, err));
    insertdb_kestcfg(db, "ssh", "port", "1");
    insertdb_kestcfg(db, "kestresourcemon", "pollintv", "1");
    insertdb_kestcfg(db, "kestresourcemon", "runstate", "pause");
    insertdb_kestcfg(db, "appliance", "ip", "127.0.9.254");  // not the device
  }
  BackgroundProcess daemon({kDaemon}, {{"KEST_STORE", store.path()}});
  ASSERT_TRUE(wait_until(
      [] { return kest::test::read_setting("kestresourcemon", "status") == "on"; }, 20s));
  // Three paused passes, then resume.
  std::this_thread::sleep_for(3s);
  daemon.signal(SIGSTOP);  // freeze output while reading it
  std::string paused_out = daemon.out();
  daemon.signal(SIGCONT);
  EXPECT_EQ(paused_out.find("open_ssh_session failed"), std::string::npos) << paused_out;
  {
    Database db;
    insertdb_kestcfg(db, "kestresourcemon", "runstate", "Pause");  // not a pause: case differs
  }
  EXPECT_TRUE(wait_until(
      [&] { return daemon.out().find("open_ssh_session failed") != std::string::npos; }, 30s))
      << daemon.out();
  daemon.signal(SIGTERM);
  ASSERT_TRUE(daemon.wait(30s));
  EXPECT_EQ(daemon.status(), 0) << daemon.err();
  EXPECT_EQ(kest::test::read_setting("kestresourcemon", "status"), "off");
}
