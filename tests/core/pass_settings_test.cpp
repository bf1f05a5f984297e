// The settings of a pass as the scheduler reads them: a value stored in a
// form its setting does not accept gives that setting's default, never
// another value, and is said once (standard error and syslog), not at
// every pass.
#include "core/pass_settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "contracts/kest_store.h"
#include "harness/temp_store.h"
#include "kest_settings.h"

namespace {

namespace ks = kest::settings;
using namespace std::chrono_literals;

struct Stored {
  const char* section;
  const char* key;
  std::string value;
};

// The figures a pass works with, for comparing.
struct Taken {
  int poll_interval_s;
  long long lease_ms;
  int ssh_port;
  bool strict_host_keys;
  int connect_timeout_s;
  int command_timeout_s;
  long long wmi_timeout_ms;
  std::string wmi_client;
  bool operator==(const Taken&) const = default;
};

Taken taken(const PassSettings& s) {
  return {s.poll_interval_s,
          s.lease_ms,
          s.ssh.port,
          s.ssh.host_keys == kest::ssh::HostKeyPolicy::kStrict,
          s.ssh.connect_timeout_s,
          s.ssh.command_timeout_s,
          static_cast<long long>(s.wmi_timeout.count()),
          s.wmi_client};
}

const Taken kDefaults{15, 45000, 22, false, 10, 60, 60000, ""};

TEST(PassSettings, BadStoredValuesGiveTheDefaultsAndAreSaid) {
  struct Case {
    const char* name;
    std::vector<Stored> stored;
    Taken expected;
    std::vector<std::string> said;
  } cases[] = {
      {"nothing stored", {}, kDefaults, {}},
      {"all valid",
       {{"kestresourcemon", "pollintv", "20"},
        {"kestresourcemon", "lease_seconds", "90"},
        {"ssh", "port", "2222"},
        {"ssh", "hostkeys", "strict"},
        {"ssh", "connect_timeout", "3"},
        {"ssh", "command_timeout", "120"},
        {"wmi", "timeout", "5"},
        {"wmi", "client", "/usr/local/bin/kest-wmic"}},
       {20, 90000, 2222, true, 3, 120, 5000, "/usr/local/bin/kest-wmic"},
       {}},
      // A real number: the default interval (and the lease that follows
      // from it), not a one-second one.
      {"interval a real number",
       {{"kestresourcemon", "pollintv", "1e300"}},
       kDefaults,
       {R"(kestresourcemon/pollintv is "1e300", not a whole number from 1 to 86400; )"
        "ignored, using the default (15)"}},
      {"lease beyond its range, interval valid",
       {{"kestresourcemon", "pollintv", "20"}, {"kestresourcemon", "lease_seconds", "86401"}},
       {20, 60000, 22, false, 10, 60, 60000, ""},
       {R"(kestresourcemon/lease_seconds is "86401", not a whole number from 1 to 86400; )"
        "ignored, using the default (3 × pollintv)"}},
      {"every kind bad at once",
       {{"ssh", "port", "0x16"},
        {"ssh", "hostkeys", "yes"},
        {"ssh", "connect_timeout", "3.0"},
        {"wmi", "timeout", "-60"},
        {"wmi", "client", "../bin/wmic"}},
       kDefaults,
       {R"(ssh/port is "0x16", not a whole number from 1 to 65535; ignored, using the )"
        "default (22)",
        R"(ssh/hostkeys is "yes", not accept-new or strict; ignored, using the default )"
        "(accept-new)",
        R"(ssh/connect_timeout is "3.0", not a whole number from 1 to 3600; ignored, using )"
        "the default (10)",
        R"(wmi/timeout is "-60", not a whole number from 1 to 86400; ignored, using the )"
        "default (60)",
        R"(wmi/client is "../bin/wmic", not a program name or an absolute path of letters, )"
        "digits and . _ - + /; ignored, using the default (empty)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kest::test::TempStore store;
    Database db;
    for (const Stored& s : c.stored) ASSERT_TRUE(insertdb_kestcfg(db, s.section, s.key, s.value));
    std::vector<std::string> said;
    ks::IgnoredValues notes([&](const std::string& line) { said.push_back(line); });
    for (int pass = 1; pass <= 3; ++pass) {
      SCOPED_TRACE(pass);
      const std::optional<PassSettings> read = read_pass_settings(db, notes);
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(taken(*read), c.expected);
      // Said at the first pass only.
      EXPECT_EQ(said, c.said);
    }
  }
}

// The daemon's own reading says it on standard error (and syslog), with
// its name in front, once while the value stays stored.
TEST(PassSettings, TheDaemonSaysABadValueOnce) {
  kest::test::TempStore store;
  Database db;
  ASSERT_TRUE(insertdb_kestcfg(db, "kestresourcemon", "pollintv", "1e300"));
  testing::internal::CaptureStderr();
  for (int pass = 0; pass < 3; ++pass) {
    const std::optional<PassSettings> read = read_pass_settings(db);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->poll_interval_s, 15);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kestresourcemon: kestresourcemon/pollintv is \"1e300\", not a whole number from 1 "
            "to 86400; ignored, using the default (15)\n");
}

}  // namespace
