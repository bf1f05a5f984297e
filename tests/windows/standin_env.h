// The stand-in wmic / net programs of tests/harness/wmi placed first on PATH,
// with a call log, a control file and a private state folder. Restores the
// environment when it goes.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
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
    set("KEST_FAKE_WMI_PASSWORD", "s3cr3t pass'%$");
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

  static constexpr const char* kPassword = "s3cr3t pass'%$";

  // Lines "MODE [TEXT]" (see fakecommon.py).
  void control(const std::string& text) { write_file(control_, text); }
  std::string log() const { return read_file(log_); }
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    std::istringstream in(log());
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(line);
    return out;
  }
  // Every logged call got the login from its -A file and none had the
  // password or a -U login in its argument list.
  void expect_no_password_on_any_argv() const {
    auto lines = log_lines();
    ASSERT_FALSE(lines.empty());
    for (const auto& l : lines) {
      const std::string argv = l.substr(0, l.find("\"auth\""));
      EXPECT_EQ(argv.find("s3cr3t"), std::string::npos) << l;
      EXPECT_NE(l.find("\"password\": \"s3cr3t pass'%$\""), std::string::npos) << l;
      EXPECT_NE(argv.find("\"-A\""), std::string::npos) << l;
      EXPECT_EQ(argv.find("\"-U"), std::string::npos) << l;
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
