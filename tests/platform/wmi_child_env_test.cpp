// What the WMI client's children (the WMI client program, Samba's net, the
// shell around them) get of the daemon's environment: all of it, in the
// same form, but the password variables and the store's (KEST_STORE, which
// may be a PostgreSQL URI holding a password, and KEST_KEY), plus their own
// PASSWD_FD and KEST_WMI_TIMEOUT_MS. The daemon's own environment stays as
// it was. Stand-in wmic and net programs print the environment they were
// started with.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "contracts/kest_wmic.h"
#include "harness/temp_store.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Sets variables for the life of the object, then puts back what was there.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// NAME=VALUE entries of this process's environment now.
std::map<std::string, std::string> own_environment() {
  std::map<std::string, std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::size_t eq = entry.find('=');
    out[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  return out;
}

// One NAME=VALUE line per entry, as the stand-ins print them.
std::map<std::string, std::string> parse(const std::string& lines) {
  std::map<std::string, std::string> out;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    const std::size_t eq = line.find('=');
    out[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
  }
  return out;
}

// Names the shell between the daemon and a program keeps itself.
const std::set<std::string> kShellsOwn = {"_", "SHLVL", "PWD", "OLDPWD"};

TEST(WmiChildEnvironment, NoStoreSecretsAndTheRestAsTheDaemonHasIt) {
  kest::test::TempDir bin;
  for (const char* name : {"wmic", "net"}) {
    kest::test::write_file(bin.path() + "/" + name,
                           "#!/bin/sh\ntr '\\0' '\\n' < /proc/$$/environ\n", 0755);
  }
  EnvGuard env;
  env.set("PATH", bin.path() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
  const std::string uri = "postgresql://kest:s3cret@db.example/kest";
  env.set("KEST_STORE", uri);
  env.set("KEST_KEY", "/var/lib/kest/kest.key");
  env.set("PASSWD", "daemon's own");
  env.set("PASSWD_FILE", "/nonexistent/pw");
  env.set("KEST_WMI_TIMEOUT_MS", "1");
  // Kept: the poller's name, names that only begin or end like the store's,
  // a value with '=' and blanks in it, an empty value.
  env.set("KEST_POLLER", "poller-a");
  env.set("KEST_STORED", "kept");
  env.set("XKEST_KEY", "kept");
  env.set("KEST_TEST_ODD", "a=b  c");
  env.set("KEST_TEST_EMPTY", "");
  const std::map<std::string, std::string> daemon = own_environment();

  struct Case {
    const char* name;
    std::string command;
    std::string password;
  } cases[] = {
      {"wmic with a password", "wmic -U 'CORP/admin' //127.0.0.9 'select Name from Win32_Service'",
       "pw"},
      {"wmic, empty password", "wmic -U 'CORP/admin%' //127.0.0.9 'select Name from Win32_Service'",
       ""},
      {"net with a password", "net rpc service status cron -I 127.0.0.9 -U 'CORP/admin'", "pw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<char[]> out(new char[kWmiOutputBufferSize]());
    std::string error;
    ASSERT_EQ(wmic_process_command_timeout(c.command.c_str(), out.get(), c.password, &error, 20s),
              0)
        << error;
    std::map<std::string, std::string> child = parse(out.get());
    ASSERT_FALSE(child.empty());
    for (const char* gone : {"KEST_STORE", "KEST_KEY", "PASSWD", "PASSWD_FILE"}) {
      EXPECT_EQ(child.count(gone), 0u) << gone;
    }
    // The URI's password is nowhere in it, under any name.
    EXPECT_EQ(std::string(out.get()).find("s3cret"), std::string::npos);
    EXPECT_EQ(child["KEST_WMI_TIMEOUT_MS"], "20000");
    if (c.password.empty()) {
      EXPECT_EQ(child.count("PASSWD_FD"), 0u);
    } else {
      EXPECT_EQ(child["PASSWD_FD"], "3");
    }
    // Everything else as the daemon has it.
    for (const auto& [name, value] : daemon) {
      if (kShellsOwn.count(name) != 0 || name == "KEST_STORE" || name == "KEST_KEY" ||
          name == "PASSWD" || name == "PASSWD_FILE" || name == "KEST_WMI_TIMEOUT_MS") {
        continue;
      }
      EXPECT_EQ(child.count(name), 1u) << name;
      EXPECT_EQ(child[name], value) << name;
    }
    // And nothing else but what the call adds (and the shell's own).
    for (const auto& [name, value] : child) {
      if (kShellsOwn.count(name) != 0 || name == "PASSWD_FD" || name == "KEST_WMI_TIMEOUT_MS") {
        continue;
      }
      EXPECT_EQ(daemon.count(name), 1u) << name << "=" << value;
    }
  }
  // The daemon's own environment is as it was.
  EXPECT_EQ(own_environment(), daemon);
  EXPECT_STREQ(std::getenv("KEST_STORE"), uri.c_str());
}

}  // namespace
