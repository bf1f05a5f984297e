// The stand-in wmic / net programs of tests/harness/wmi placed first on PATH,
// with a call log, a control file and a private state folder. Restores the
// environment when it goes.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "harness/temp_store.h"

namespace kest::test {

class StandInDevice {
 public:
  StandInDevice() {
    log_ = dir_.path() + "/calls.log";
    control_ = dir_.path() + "/control";
    set("PATH", std::string(KEST_TEST_HARNESS_DIR) + "/wmi:" + env("PATH"));
    set("KEST_FAKE_WMI_LOG", log_);
    set("KEST_FAKE_WMI_CONTROL", control_);
    set("KEST_FAKE_NET_STATE", dir_.path() + "/services.state");
    set("KEST_FAKE_WMI_DATA", std::string(KEST_TEST_DATA_DIR) + "/windows/device");
    set("KEST_FAKE_WMI_USER", "admin");
    set("KEST_FAKE_WMI_PASSWORD", kPassword);
    set("KEST_FAKE_WMI_DOMAIN", "CORP");
  }
  ~StandInDevice() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had)
        ::setenv(it->name.c_str(), it->value.c_str(), 1);
      else
        ::unsetenv(it->name.c_str());
    }
  }
  StandInDevice(const StandInDevice&) = delete;
  StandInDevice& operator=(const StandInDevice&) = delete;

  // Blanks at both ends: they must reach the device byte for byte.
  static constexpr const char* kPassword = " s3cr3t pass'%$ ";

  // Lines "MODE [TEXT]" (see fakecommon.py).
  void control(const std::string& text) { write_file(control_, text); }
  // The login the device accepts from now on.
  void accept(const std::string& user, const std::string& domain, const std::string& password) {
    set("KEST_FAKE_WMI_USER", user);
    set("KEST_FAKE_WMI_DOMAIN", domain);
    set("KEST_FAKE_WMI_PASSWORD", password);
  }
  std::string log() const { return read_file(log_); }
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    std::istringstream in(log());
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(line);
    return out;
  }
  // The logged calls, parsed (see fakecommon.py: prog, argv, pid, pgid, fds,
  // env_PASSWD, env_PASSWD_FD, password_on_argv, login).
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    for (const auto& l : log_lines()) out.push_back(nlohmann::json::parse(l, nullptr, false));
    return out;
  }
  // Every logged call got exactly `password` on its PASSWD_FD pipe (fd 3),
  // the login from -U, no password on its argument list or in PASSWD, and
  // no descriptor but 0, 1, 2 and 3.
  void expect_password_only_on_its_pipe(const std::string& password = kPassword) const {
    const auto all = calls();
    ASSERT_FALSE(all.empty());
    for (const auto& c : all) {
      ASSERT_TRUE(c.is_object()) << log();
      EXPECT_EQ(c["login"]["password"], password) << c.dump();
      EXPECT_EQ(c["login"]["password_from"], "PASSWD_FD") << c.dump();
      EXPECT_EQ(c["login"]["user_from"], "-U") << c.dump();
      EXPECT_EQ(c["env_PASSWD_FD"], "3") << c.dump();
      EXPECT_EQ(c["env_PASSWD"], false) << c.dump();
      EXPECT_EQ(c["password_on_argv"], false) << c.dump();
      EXPECT_EQ(c["fds"], nlohmann::json::parse("[0, 1, 2, 3]")) << c.dump();
      EXPECT_EQ(c["argv"].dump().find("s3cr3t"), std::string::npos) << c.dump();
    }
  }
  const std::string& dir() const { return dir_.path(); }
  std::map<std::string, std::string> env_map() const {
    std::map<std::string, std::string> m;
    for (const auto& s : saved_) m[s.name] = env(s.name.c_str());
    return m;
  }

 private:
  struct Saved {
    std::string name, value;
    bool had;
  };
  static std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
  }
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.push_back({name, old ? old : "", old != nullptr});
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  TempDir dir_;
  std::string log_, control_;
  std::vector<Saved> saved_;
};

}  // namespace kest::test
