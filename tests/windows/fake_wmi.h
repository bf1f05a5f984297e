// Test helpers: a fake WmiClient that answers command lines from a table and
// records what it was given, and fixture loading.
#pragma once

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "contracts/kest_wmic.h"

namespace kest::test {

// Text of tests/data/windows/device/NAME.
inline std::string device_fixture(const std::string& name) {
  std::ifstream in(std::string(KEST_TEST_DATA_DIR) + "/windows/device/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What a collector receives for a fixture: the queries pipe the client's
// output through awk 'NR > 1', which drops the "CLASS: ..." line.
inline std::string answer(const std::string& name) {
  std::string text = device_fixture(name);
  std::size_t nl = text.find('\n');
  return nl == std::string::npos ? std::string() : text.substr(nl + 1);
}

struct FakeAnswer {
  int rc = 0;
  std::string out;
};

class FakeWmiClient : public WmiClient {
 public:
  // Answers by exact command line; unknown lines fail with empty output.
  std::map<std::string, FakeAnswer> answers;
  // When set, asked first; returns false to fall back to `answers`.
  std::function<bool(const std::string&, FakeAnswer&)> hook;

  std::vector<std::string> commands;
  std::vector<WmiCredentials> creds;

  int run(const std::string& command, const WmiCredentials& c, char* output) override {
    commands.push_back(command);
    creds.push_back(c);
    FakeAnswer a{1, ""};
    if (!(hook && hook(command, a))) {
      auto it = answers.find(command);
      if (it != answers.end()) a = it->second;
    }
    std::size_t n =
        a.out.size() < kWmiOutputBufferSize - 1 ? a.out.size() : kWmiOutputBufferSize - 1;
    std::memcpy(output, a.out.data(), n);
    output[n] = '\0';
    return a.rc;
  }
};

// The command line run_wmi_query builds for `tail` against `ip`.
inline std::string wmic_line(const std::string& ip, const std::string& tail) {
  return std::string("wmic -A ") + kWmiAuthFileMark + " //" + ip + " " + tail;
}

}  // namespace kest::test
