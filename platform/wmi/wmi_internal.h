// What the per-call client and the resident sessions of the WMI library
// share: descriptors, the registry of running children (so that a stop
// kills every pipeline and every helper), and running a shell pipeline.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/kest_wmic.h"

namespace kest::wmi::detail {

using Clock = std::chrono::steady_clock;

// The descriptor on which a child finds its password.
constexpr int kPasswordFd = 3;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The children that run at this moment, for wmi_interrupt_all(). A child is
// entered right after it was spawned and taken out before it is reaped: as
// long as it is in here its pid (and so its process group id) cannot have
// been given to another process, so signalling the group hits only what
// the call started.
class Children {
 public:
  Children() : stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  // Spawns under the lock unless stopped: a stop cannot slip in between the
  // spawn and the entry. False when stopped (nothing spawned).
  template <class Spawn>
  bool spawn_and_enter(Spawn&& spawn, pid_t& pid, int& rc) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_.load()) return false;
    rc = spawn(pid);
    if (rc == 0) running_.push_back(pid);
    return true;
  }
  void leave(pid_t pid) {
    std::lock_guard<std::mutex> lock(mu_);
    running_.erase(std::remove(running_.begin(), running_.end(), pid), running_.end());
  }
  void stop_all() {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_.store(true);
    for (pid_t pid : running_) ::kill(-pid, SIGKILL);
    if (stop_fd_ >= 0) {
      const std::uint64_t one = 1;
      (void)!::write(stop_fd_, &one, sizeof one);
    }
  }
  void reset() {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_.store(false);
    std::uint64_t drained = 0;
    if (stop_fd_ >= 0) (void)!::read(stop_fd_, &drained, sizeof drained);
  }
  bool stopped() const { return stopped_.load(); }
  // Readable once stopped (-1 when no eventfd could be made: a stop is then
  // noticed through the killed child's closed pipes and the checks below).
  int stop_fd() const { return stop_fd_; }

 private:
  std::mutex mu_;
  std::vector<pid_t> running_;  // guarded by mu_
  std::atomic<bool> stopped_{false};
  const int stop_fd_;
};

// The process-wide registry.
Children& children();
// /bin/bash, or /bin/sh where bash is missing.
const char* shell_path();
// Exit status as a result: 0 only for a clean exit 0.
int status_code(int st);
// What is left of `deadline`, in milliseconds, at most one second (a poll's
// wait, so that a stop is noticed within it).
int remaining_ms(Clock::time_point deadline);
// True when the child has exited (not yet reaped: its pid and process group
// stay ours until waitpid).
bool exited_unreaped(pid_t pid);
// The daemon's environment for a child, without what no child gets (see
// wmic_client.cpp), plus PASSWD_FD=3 when `with_password`, and the call's
// time-out.
std::vector<std::string> child_environment(bool with_password, std::chrono::milliseconds timeout);
// The signal set of a child: nothing blocked, the usual ones at their
// defaults, its own process group.
void child_spawn_attributes(posix_spawnattr_t& attr);

// Runs `command` as the per-call client does (see wmic_process_command).
// With `input`, the pipeline's standard input is a pipe that gets `input`
// and is then closed, instead of /dev/null. With `words`, the words the
// shell would make of `command` when it is one plain command, the program
// is started directly, without a shell (kWmiStartFailed when it cannot
// be: the caller then runs it in the shell).
int run_pipeline(const std::string& command, char* output, std::string_view password,
                 std::string* error, std::chrono::milliseconds timeout,
                 const std::string* input = nullptr,
                 const std::vector<std::string>* words = nullptr);

// A call routed to the calling thread's session when it has one that
// serves `command` (see WmiSession); nullopt when the call is the per-call
// client's.
std::optional<int> run_in_session(const std::string& command, char* output,
                                  std::string_view password, std::string* error,
                                  std::chrono::milliseconds timeout);

// The settings of the resident sessions (see wmi_configure_sessions).
bool sessions_wanted();
bool services_in_session();

}  // namespace kest::wmi::detail
