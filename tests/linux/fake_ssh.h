// A fake Linux device behind the SshApi interface: answers each command line
// from a map, records every login and every command, keeps count of handles,
// and injects faults on demand.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "contracts/kest_ssh.h"

namespace kest::test {

// The collector's one question per job about where the device keeps its
// tools, as the device receives it; answer it with "<tool> =", "<tool>
// <path>" or "<tool> -" lines.
inline const std::string kToolProbe =
    R"(for t in service systemctl top ethtool hdparm sudo; do if command -v "$t" >/dev/null 2>&1; then echo "$t ="; else p=$(PATH="$PATH:/usr/sbin:/sbin"; command -v "$t" 2>/dev/null) && echo "$t $p" || echo "$t -"; fi; done)";

class FakeSshApi : public SshApi {
 public:
  struct Login {
    std::string host, user, password, dir, keyfile, aux;
    int session = 0;  // session number, from 1
  };
  struct Command {
    std::string text;
    int session = 0;  // the session it ran on
  };

  // Device answers: command line -> standard output. A command not in the
  // map prints nothing.
  std::map<std::string, std::string> outputs;
  // Answers used once each, in order, before `outputs` (a device whose
  // state changes between two runs of the same command).
  std::map<std::string, std::deque<std::string>> queued;
  // Exit status (0 when absent) and first error line ("" when absent) of a
  // command line, for read_execute_cmd_status.
  std::map<std::string, int> exit_statuses;
  std::map<std::string, std::string> error_lines;

  // Faults.
  bool fail_new_session = false;         // ssh_new returns null
  bool refuse_all_logins = false;        // every open_ssh_session fails (refused)
  std::set<int> refused_logins;          // login numbers (from 1) that are refused
  int login_failure = kSshLoginRefused;  // what a failing login returns
  bool fail_new_channel = false;         // channel_new returns null
  bool fail_open_channel = false;        // open_session_channel fails
  // Called as a channel is opened (e.g. to stop the daemon right then).
  std::function<void()> on_open_channel;
  std::set<std::string> fail_execute;  // read_execute_cmd fails for these
  std::set<std::string> time_out;      // these run into the command time-out
  // A broken library that writes kSshOutputBufferSize bytes with no
  // terminating zero for an answer that long. Without it the fake keeps the
  // library's contract: at most kSshOutputBufferSize - 1 bytes and a zero.
  bool overfill_buffer = false;

  // Records.
  std::vector<Login> logins;
  std::vector<Command> commands;
  int sessions_created = 0;
  int sessions_closed = 0;  // non-null handles closed
  int null_sessions_closed = 0;
  int channels_created = 0;
  int channels_closed = 0;

  // Texts of all commands run, in order.
  std::vector<std::string> command_texts() const {
    std::vector<std::string> texts;
    for (const Command& c : commands) texts.push_back(c.text);
    return texts;
  }
  int count(const std::string& command) const {
    int n = 0;
    for (const Command& c : commands) n += c.text == command ? 1 : 0;
    return n;
  }
  // Every handle made was closed exactly once.
  bool all_closed() const {
    return sessions_created == sessions_closed && channels_created == channels_closed &&
           open_sessions_.empty() && open_channels_.empty();
  }

  ssh_session new_session() override {
    if (fail_new_session) return nullptr;
    const int id = ++sessions_created;
    open_sessions_.insert(id);
    return to_handle<ssh_session>(id);
  }

  ssh_channel new_channel(ssh_session session) override {
    if (fail_new_channel) return nullptr;
    const int id = ++channels_created;
    open_channels_[id] = from_handle(session);
    return to_handle<ssh_channel>(id);
  }

  int open_ssh_session(const char* host, const char* user, const char* password, const char* dir,
                       const char* keyfile, const char* aux, ssh_session session) override {
    logins.push_back({host, user, password, dir, keyfile, aux, from_handle(session)});
    const int number = static_cast<int>(logins.size());
    if (refuse_all_logins || refused_logins.count(number) != 0) return login_failure;
    logged_in_.insert(from_handle(session));
    return 0;
  }

  int open_session_channel(ssh_session session, ssh_channel channel) override {
    (void)channel;
    if (on_open_channel) on_open_channel();
    if (fail_open_channel || logged_in_.count(from_handle(session)) == 0) return -1;
    return 0;
  }

  int read_execute_cmd(ssh_channel channel, const char* command, char* output) override {
    const std::string text = command;
    commands.push_back({text, open_channels_.at(from_handle(channel))});
    if (fail_execute.count(text) != 0) return kSshFailed;
    if (time_out.count(text) != 0) return kSshTimedOut;
    std::string answer;
    if (auto q = queued.find(text); q != queued.end() && !q->second.empty()) {
      answer = q->second.front();
      q->second.pop_front();
    } else if (auto it = outputs.find(text); it != outputs.end()) {
      answer = it->second;
    }
    if (overfill_buffer && answer.size() >= kSshOutputBufferSize) {
      std::memcpy(output, answer.data(), kSshOutputBufferSize);
      return 0;
    }
    const std::size_t n = std::min(answer.size(), kSshOutputBufferSize - 1);
    std::memcpy(output, answer.data(), n);
    output[n] = '\0';
    return 0;
  }

  // The whole answer, up to `max_bytes`, as the library gives it.
  int read_execute_cmd_large(ssh_channel channel, const char* command, std::string& output,
                             std::size_t max_bytes) override {
    const std::string text = command;
    commands.push_back({text, open_channels_.at(from_handle(channel))});
    output.clear();
    if (fail_execute.count(text) != 0) return kSshFailed;
    if (time_out.count(text) != 0) return kSshTimedOut;
    if (auto it = outputs.find(text); it != outputs.end()) output = it->second.substr(0, max_bytes);
    return 0;
  }

  int read_execute_cmd_status(ssh_channel channel, const char* command, char* output,
                              SshCommandStatus* status) override {
    const int rc = read_execute_cmd(channel, command, output);
    if (status != nullptr) {
      *status = SshCommandStatus{};
      if (rc == 0) {
        const auto code = exit_statuses.find(command);
        status->exit_status = code == exit_statuses.end() ? 0 : code->second;
        const auto line = error_lines.find(command);
        if (line != error_lines.end()) status->error_line = line->second;
      }
    }
    return rc;
  }

  int close_session_channel(ssh_channel channel) override {
    ++channels_closed;
    open_channels_.erase(from_handle(channel));
    return 0;
  }

  int close_ssh_session(ssh_session session) override {
    if (session == nullptr) {
      ++null_sessions_closed;
      return 0;
    }
    ++sessions_closed;
    open_sessions_.erase(from_handle(session));
    logged_in_.erase(from_handle(session));
    return 0;
  }

 private:
  // Handles are opaque to the collector: small numbers dressed as pointers,
  // never dereferenced.
  template <typename Handle>
  static Handle to_handle(int id) {
    return reinterpret_cast<Handle>(static_cast<std::uintptr_t>(id) * 16);
  }
  template <typename Handle>
  static int from_handle(Handle h) {
    return static_cast<int>(reinterpret_cast<std::uintptr_t>(h) / 16);
  }

  std::set<int> open_sessions_;
  std::set<int> logged_in_;
  std::map<int, int> open_channels_;  // channel -> session
};

}  // namespace kest::test
