// The pool of resident WMI helpers and the sessions of the jobs, against a
// stand-in helper that speaks the frames without a network
// (tests/harness/wmi/serve_standin): a session logs in once for all its
// calls, the rest of a pipeline reads the helper's answer, a helper that
// overruns or breaks is replaced, many sessions share a bounded pool, and a
// stop ends every helper at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "contracts/kest_wmic.h"
#include "harness/process.h"
#include "harness/temp_store.h"

using namespace std::chrono_literals;

namespace {

class Sessions : public testing::Test {
 protected:
  void SetUp() override {
    saved_path_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    setenv("PATH",
           (std::string(KEST_TEST_HARNESS_DIR) + "/wmi/serve_standin:" + saved_path_).c_str(), 1);
    setenv("KEST_SERVE_LOG", log_path().c_str(), 1);
    wmi_interrupt_reset();
    wmi_configure(2s, "");
    wmi_configure_sessions(4, true);
  }
  void TearDown() override {
    wmi_helpers_shutdown();
    setenv("PATH", saved_path_.c_str(), 1);
    unsetenv("KEST_SERVE_LOG");
  }
  std::string log_path() const { return dir_.path() + "/serve.log"; }
  // Frames of kind `kind` the helpers read, by helper pid.
  std::map<std::string, int> frames(char kind) const {
    std::map<std::string, int> by_pid;
    std::istringstream in(kest::test::read_file(log_path()));
    for (std::string pid, k, rest; in >> pid >> k && std::getline(in, rest);)
      if (k[0] == kind) ++by_pid[pid];
    return by_pid;
  }
  static int total(const std::map<std::string, int>& m) {
    int n = 0;
    for (const auto& [pid, count] : m) n += count;
    return n;
  }
  struct Result {
    int rc;
    std::string out, error;
  };
  static Result call(const std::string& command, std::chrono::milliseconds timeout = 2s) {
    std::vector<char> out(kWmiOutputBufferSize, '\0');
    Result r;
    r.rc = wmic_process_command_timeout(command.c_str(), out.data(), "pw", &r.error, timeout);
    r.out = out.data();
    return r;
  }

  kest::test::TempDir dir_;
  std::string saved_path_;
};

TEST_F(Sessions, OneLoginForAllCallsTheRestOfThePipelineReadsTheAnswer) {
  {
    WmiSession session;
    for (int i = 0; i < 5; ++i) {
      const Result r = call("kest-wmic -U 'CORP/u' //10.0.0.5 'select a' | awk 'NR == 4'");
      EXPECT_EQ(r.rc, 0) << r.error;
      EXPECT_EQ(r.out, "select a\n");  // -U, CORP/u, //10.0.0.5, then the query
    }
    // The result as pipefail gives it: the helper's failure...
    Result r = call("kest-wmic //h fail | awk '{print}'");
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.error.find("WBEM_E_INVALID_CLASS"), std::string::npos) << r.error;
    // ... unless a later stage fails too.
    r = call("kest-wmic //h q | exit 7");
    EXPECT_EQ(r.rc, 7);
    // A rest the shell cannot find says so as the shell does.
    r = call("kest-wmic //h q | no-such-program-kest 1");
    EXPECT_EQ(r.rc, 127);
    EXPECT_NE(r.error.find("no-such-program-kest"), std::string::npos) << r.error;
    // A service call; and a line the shell would expand, which the shell
    // runs: the stand-in, not started as a helper, exits 2.
    r = call("net rpc service status \"Spool er\" -I h -U 'u'");
    EXPECT_EQ(r.out.rfind("rpc\nservice\nstatus\nSpool er\n-I\nh\n-U\nu\nhelper ", 0), 0u) << r.out;
    r = call("kest-wmic //h \"$HOME\"");
    EXPECT_EQ(r.rc, 2);
  }
  EXPECT_EQ(total(frames('P')), 1);
  EXPECT_EQ(total(frames('C')), 1);
  // The next session reuses the warm helper, and logs in again.
  {
    WmiSession session;
    EXPECT_EQ(call("kest-wmic //h q").rc, 0);
  }
  EXPECT_EQ(frames('P').size(), 1u);  // one helper
  EXPECT_EQ(total(frames('P')), 2);
  // With a client named by the setting, and without a session, the shell
  // runs the line.
  wmi_configure(2s, "kest-wmic");
  {
    WmiSession session;
    EXPECT_EQ(call("kest-wmic //h q").rc, 2);
  }
  wmi_configure(2s, "");
  EXPECT_EQ(call("kest-wmic //h q").rc, 2);
}

TEST_F(Sessions, AHelperThatOverrunsOrBreaksIsReplaced) {
  WmiSession session;
  const auto start = std::chrono::steady_clock::now();
  Result r = call("kest-wmic //h hang | awk 1", 1s);
  EXPECT_EQ(r.rc, kWmiTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  r = call("kest-wmic //h after-hang");  // a new helper, a new login
  EXPECT_EQ(r.rc, 0) << r.error;
  r = call("kest-wmic //h die");
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.error.find("ended or answered no frame"), std::string::npos) << r.error;
  r = call("kest-wmic //h garbage");
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(call("kest-wmic //h last").rc, 0);
  EXPECT_EQ(frames('P').size(), 4u);  // four helpers, one login each
  EXPECT_EQ(total(frames('P')), 4);
  EXPECT_LE(wmi_helper_counts().live, 1u);  // the broken ones are gone
}

// Many jobs at once through a pool of four: every call answered by the
// helper of its own session, one login per session, never more than four
// helpers. (Run under ThreadSanitizer with the concurrency tests.)
TEST_F(Sessions, ManySessionsShareABoundedPool) {
  constexpr int kThreads = 8, kSessions = 3, kCalls = 5;
  std::atomic<int> bad{0};
  std::atomic<unsigned> most_live{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int s = 0; s < kSessions; ++s) {
        WmiSession session;
        std::string helper;
        for (int c = 0; c < kCalls; ++c) {
          const std::string tag = "t" + std::to_string(t) + "s" + std::to_string(s);
          const Result r = call("kest-wmic //h " + tag + " | tail -n 2", 20s);
          const std::size_t at = r.out.find("helper ");
          if (r.rc != 0 || r.out.rfind(tag + "\n", 0) != 0 || at == std::string::npos) {
            ++bad;
            continue;
          }
          if (helper.empty()) helper = r.out.substr(at);
          if (r.out.substr(at) != helper) ++bad;  // one helper for the whole session
          unsigned live = wmi_helper_counts().live, seen = most_live.load();
          while (live > seen && !most_live.compare_exchange_weak(seen, live)) {
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_LE(most_live.load(), 4u);
  EXPECT_EQ(total(frames('P')), kThreads * kSessions);
  EXPECT_LE(frames('P').size(), 4u);
}

TEST_F(Sessions, AStopEndsEveryHelperAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> stopped{0};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      WmiSession session;
      if (call("kest-wmic //h hang", 60s).rc == kWmiStopped) ++stopped;
      if (call("kest-wmic //h q", 60s).rc == kWmiStopped) ++stopped;  // nothing starts now
    });
  }
  ASSERT_TRUE(kest::test::wait_until([&] { return total(frames('W')) == 3; }, 20s));
  const std::map<std::string, int> helpers = frames('W');
  const auto start = std::chrono::steady_clock::now();
  wmi_interrupt_all();
  for (auto& t : threads) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(stopped.load(), 6);
  for (const auto& [pid, n] : helpers)  // killed and reaped
    EXPECT_NE(::kill(std::stoi(pid), 0), 0) << pid;
  wmi_interrupt_reset();
}

}  // namespace
