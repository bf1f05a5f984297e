// The settings the daemon hands the SSH library once per pass, read from
// the store; and the calls that must tolerate null handles. No server.
#include "ssh_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "Zadirozarev.h"
#include "contracts/kest_ssh.h"
#include "contracts/kest_store.h"
#include "core/pass_settings.h"
#include "harness/temp_store.h"
#include "kest_settings.h"

namespace kest::ssh {
namespace {

TEST(SshSettingsTest, ValuesFromTheStoreAndDefaultsForBadOnes) {
  struct Case {
    const char* name;
    const char* key;
    const char* value;
    SshSettings expected;
  };
  const SshSettings d;
  auto with = [&](auto change) {
    SshSettings s = d;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"nothing stored", "unused", "1", d},
      {"port", "port", "2222", with([](SshSettings& s) { s.port = 2222; })},
      // Whole numbers are digits only, as kestctl stores them.
      {"port with blanks", "port", " 2200\n", d},
      {"port zero", "port", "0", d},
      {"port too big", "port", "65536", d},
      {"port not a number", "port", "22x", d},
      {"strict", "hostkeys", "strict",
       with([](SshSettings& s) { s.host_keys = HostKeyPolicy::kStrict; })},
      {"accept-new", "hostkeys", "accept-new", d},
      {"unknown host-key mode", "hostkeys", "yes", d},
      {"connect timeout", "connect_timeout", "3",
       with([](SshSettings& s) { s.connect_timeout_s = 3; })},
      {"negative connect timeout", "connect_timeout", "-1", d},
      {"command timeout", "command_timeout", "120",
       with([](SshSettings& s) { s.command_timeout_s = 120; })},
      {"empty command timeout", "command_timeout", "", d},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kest::test::TempStore store;
    Database db;
    insertdb_kestcfg(db, "ssh", c.key, c.value);
    const std::optional<PassSettings> read = read_pass_settings(db);
    ASSERT_TRUE(read.has_value());
    const SshSettings& s = read->ssh;
    EXPECT_EQ(s.port, c.expected.port);
    EXPECT_EQ(s.host_keys, c.expected.host_keys);
    EXPECT_EQ(s.connect_timeout_s, c.expected.connect_timeout_s);
    EXPECT_EQ(s.command_timeout_s, c.expected.command_timeout_s);
  }
}

// What the daemon uses with nothing stored is what the settings table (and
// so kestctl and the README) calls the default.
TEST(SshSettingsTest, DefaultsAreTheSettingsTables) {
  kest::test::TempStore store;
  Database db;
  const std::optional<PassSettings> read = read_pass_settings(db);
  ASSERT_TRUE(read.has_value());
  const auto table = [](const char* section, const char* key) {
    return kest::settings::default_whole(*kest::settings::find(section, key));
  };
  EXPECT_EQ(read->poll_interval_s, table("kestresourcemon", "pollintv"));
  EXPECT_EQ(read->lease_ms, 3 * table("kestresourcemon", "pollintv") * 1000);
  EXPECT_EQ(read->ssh.port, table("ssh", "port"));
  EXPECT_EQ(read->ssh.connect_timeout_s, table("ssh", "connect_timeout"));
  EXPECT_EQ(read->ssh.command_timeout_s, table("ssh", "command_timeout"));
  EXPECT_EQ(read->ssh.host_keys, HostKeyPolicy::kAcceptNew);
  EXPECT_EQ(read->wmi_timeout, std::chrono::seconds(table("wmi", "timeout")));
  EXPECT_EQ(kWorkerCount, static_cast<unsigned>(table("kestresourcemon", "workers")));
}

// The library uses what it was last given, whatever the store holds now:
// settings change between passes, never within one.
TEST(SshSettingsTest, TheLibraryUsesWhatItWasGiven) {
  kest::test::TempStore store;
  {
    Database db;
    insertdb_kestcfg(db, "ssh", "port", "2201");
    apply(*read_pass_settings(db));
    insertdb_kestcfg(db, "ssh", "port", "2202");
  }
  EXPECT_EQ(current_ssh_settings().port, 2201);
  configure(SshSettings{});
  EXPECT_EQ(current_ssh_settings().port, 22);
}

// A store that cannot be read gives no settings at all: the daemon keeps
// the ones it has rather than polling a pass with the defaults.
TEST(SshSettingsTest, UnreadableStoreGivesNoSettings) {
  kest::test::TempStore store;
  {
    Database db;
    insertdb_kestcfg(db, "ssh", "port", "2203");
  }
  kest_store_pool_close_idle();
  const std::string aside = store.path() + ".aside";
  ASSERT_EQ(std::rename(store.path().c_str(), aside.c_str()), 0);
  ASSERT_EQ(mkdir(store.path().c_str(), 0700), 0);  // no store can be opened there
  {
    Database db;
    EXPECT_FALSE(read_pass_settings(db).has_value());
  }
  ASSERT_EQ(rmdir(store.path().c_str()), 0);
  ASSERT_EQ(std::rename(aside.c_str(), store.path().c_str()), 0);
  Database db;
  ASSERT_TRUE(read_pass_settings(db).has_value());
  EXPECT_EQ(read_pass_settings(db)->ssh.port, 2203);
}

TEST(SshNullHandlesTest, RejectedWithoutCrashing) {
  char out[kSshOutputBufferSize] = "stale";
  EXPECT_EQ(close_ssh_session(nullptr), 0);
  EXPECT_EQ(real_ssh_api().close_ssh_session(nullptr), 0);
  EXPECT_NE(open_ssh_session("127.0.0.1", "u", "p", "/tmp", "id_dsa", "", nullptr), 0);
  EXPECT_NE(open_session_channel(nullptr, nullptr), 0);
  EXPECT_NE(read_execute_cmd(nullptr, "true", out), 0);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(real_ssh_api().new_channel(nullptr), nullptr);
}

}  // namespace
}  // namespace kest::ssh
