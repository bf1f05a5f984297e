// The simulated Windows host (tests/harness/wmi/winhost) for tests of the
// real WMI client: started on loopback addresses with the stand-in's
// recorded answers, its log read back line by line.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "harness/process.h"
#include "harness/temp_store.h"

namespace kest::test {

class WinHost {
 public:
  static constexpr const char* kUser = "CORP/admin";
  static constexpr const char* kPassword = " s3cr3t pass'%$ ";

  // Why winhost cannot run here (not root: port 135; no impacket for the
  // system's python), or "" when it can.
  static std::string cannot_run() {
    if (::geteuid() != 0) return "port 135 needs root";
    const int rc = std::system("/usr/bin/python3 -c 'import impacket' >/dev/null 2>&1");
    if (rc != 0) return "impacket is missing for /usr/bin/python3";
    return "";
  }

  // Starts winhost on `addresses` accepting kUser with `password`; `extra`
  // are fault options. True once every address is ready.
  bool start(const std::vector<std::string>& addresses, const std::string& password = kPassword,
             const std::vector<std::string>& extra = {}) {
    stop();
    const std::string harness = std::string(KEST_TEST_HARNESS_DIR) + "/wmi";
    const std::string data = dir_.path() + "/classes.json";
    if (!exists(data) &&
        std::system(("/usr/bin/python3 " + harness + "/recorded_answers.py -o " + data).c_str()) !=
            0)
      return false;
    write_file(dir_.path() + "/password", password + "\n", 0600);
    ::unlink(log_path().c_str());  // a new log for each start
    std::vector<std::string> argv{"/usr/bin/python3",
                                  harness + "/winhost",
                                  "--user",
                                  kUser,
                                  "--password-file",
                                  dir_.path() + "/password",
                                  "--log",
                                  log_path(),
                                  "--data",
                                  data};
    for (const std::string& a : addresses) {
      argv.push_back("--address");
      argv.push_back(a);
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<BackgroundProcess>(argv);
    return wait_until(
        [&] {
          const std::string out = proc_->out();
          std::size_t n = 0;
          for (std::size_t at = out.find("READY"); at != std::string::npos;
               at = out.find("READY", at + 1))
            ++n;
          return n == addresses.size();
        },
        std::chrono::seconds(20));
  }
  void stop() {
    if (!proc_) return;
    proc_->signal(SIGTERM);
    if (!proc_->wait(std::chrono::seconds(5))) {
      proc_->signal(SIGKILL);
      proc_->wait(std::chrono::seconds(5));
    }
    proc_.reset();
  }
  ~WinHost() { stop(); }

  std::string log_path() const { return dir_.path() + "/log"; }
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    std::istringstream in(exists(log_path()) ? read_file(log_path()) : "");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Lines of the log holding `what`.
  std::size_t count(const std::string& what) const {
    std::size_t n = 0;
    for (const std::string& line : log_lines()) n += line.find(what) != std::string::npos;
    return n;
  }
  std::string errors() const { return proc_ ? proc_->err() : ""; }

 private:
  static bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }
  TempDir dir_;
  std::unique_ptr<BackgroundProcess> proc_;
};

}  // namespace kest::test
