// Test helpers: a fake WmiClient that answers command lines from a table and
// records what it was given, and fixture loading.
#pragma once

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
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
  FakeAnswer() = default;
  FakeAnswer(int rc_, std::string out_, std::string err_ = "")
      : rc(rc_), out(std::move(out_)), err(std::move(err_)) {}
  int rc = 0;
  std::string out;
  std::string err;  // what the client reports of the child's standard error
};

class FakeWmiClient : public WmiClient {
 public:
  // Answers by exact command line; unknown lines fail with empty output.
  std::map<std::string, FakeAnswer> answers;
  // When set, asked first; returns false to fall back to `answers`.
  std::function<bool(const std::string&, FakeAnswer&)> hook;

  std::vector<std::string> commands;
  std::vector<std::string> passwords;

  int run(const std::string& command, std::string_view password, char* output,
          std::string* error) override {
    commands.push_back(command);
    passwords.emplace_back(password);
    FakeAnswer a{1, "", ""};
    if (!(hook && hook(command, a))) {
      auto it = answers.find(command);
      if (it != answers.end()) a = it->second;
    }
    std::size_t n =
        a.out.size() < kWmiOutputBufferSize - 1 ? a.out.size() : kWmiOutputBufferSize - 1;
    std::memcpy(output, a.out.data(), n);
    output[n] = '\0';
    if (error != nullptr) *error = a.err;
    return a.rc;
  }
};

// The standard error of a WBEM error of the query (the device answered):
// WBEM_E_INVALID_QUERY, and WBEM_E_INVALID_CLASS (no such class there).
inline const char* kWbemError =
    "[wmi/wmic.c:212:main()] ERROR: WMI query execute.\n"
    "NTSTATUS: NT code 0x80041017 - NT code 0x80041017\n";
inline const char* kNoSuchClass =
    "[wmi/wmic.c:212:main()] ERROR: WMI query execute.\n"
    "NTSTATUS: NT code 0x80041010 - NT code 0x80041010\n";
// A refused login, and a device that cannot be reached.
inline const char* kLogonFailure =
    "[wmi/wmic.c:196:main()] ERROR: Login to remote object.\n"
    "NTSTATUS: NT_STATUS_LOGON_FAILURE - Logon failure\n";
inline const char* kConnectionRefused =
    "[wmi/wmic.c:196:main()] ERROR: Login to remote object.\n"
    "NTSTATUS: NT_STATUS_CONNECTION_REFUSED - Connection refused\n";

// The command line run_wmi_query builds for `tail` against `ip` with the
// login word `login` ('CORP/admin', or 'CORP/admin%' with no password).
// It starts with the client program in force here (wmic when one is on
// PATH, else kest-wmic).
inline std::string wmic_line(const std::string& ip, const std::string& tail,
                             const std::string& login = "'u'") {
  return wmi_client_program() + " -U " + login + " //" + ip + " " + tail;
}

}  // namespace kest::test
