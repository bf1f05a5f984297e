// The WMI command client (see src/contracts/kest_wmic.h for the contract).
//
// One call = one child: `bash -o pipefail -c COMMAND` (pipefail, so that a
// failing `wmic` in front of `| awk ...` fails the call instead of passing
// as an empty answer), in a process group of its own so that a time-out or
// the daemon's stop can kill the whole pipeline. The time-out setting is
// cached per thread; the registry of running children is the only state the
// calls share.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/kest_wmic.h"

extern char** environ;

namespace {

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

Children& children() {
  // Never destroyed: calls of worker threads may still be under way while
  // the process exits.
  static Children* c = new Children();
  return *c;
}

const char* shell_path() {
  static const bool have_bash = ::access("/bin/bash", X_OK) == 0;
  return have_bash ? "/bin/bash" : "/bin/sh";
}

// Exit status as a result: 0 only for a clean exit 0.
int status_code(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return kWmiStartFailed;
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 1000 ? 1000 : static_cast<int>(left.count());
}

// True when the child has exited (not yet reaped: its pid and process group
// stay ours until waitpid).
bool exited_unreaped(pid_t pid) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;
  }
  return info.si_pid == pid;
}

// Why `password` cannot be handed to Samba's clients; empty when it can.
std::string password_problem(std::string_view password) {
  if (password.size() > kWmiMaxPassword)
    return "the password is longer than " + std::to_string(kWmiMaxPassword) +
           " bytes (wmic and net read no more)";
  if (password.find('\n') != std::string_view::npos)
    return "the password holds a line break (wmic and net read up to it)";
  if (password.find('\0') != std::string_view::npos)
    return "the password holds a zero byte (wmic and net read up to it)";
  return {};
}

// Variables of the daemon's environment that no child gets: those through
// which Samba's clients take a password, the store's (KEST_STORE may be a
// PostgreSQL URI with a password in it, and KEST_KEY names the file that
// unseals the device passwords: neither is any business of a WMI client),
// and the time-out, which is set per call below.
constexpr std::string_view kNotPassedOn[] = {
    "PASSWD", "PASSWD_FD", "PASSWD_FILE", "KEST_STORE", "KEST_KEY", "KEST_WMI_TIMEOUT_MS",
};

// The daemon's environment without kNotPassedOn (in its order, the rest as
// it is), plus PASSWD_FD=3 when a password pipe is given, and the call's
// time-out (KEST_WMI_TIMEOUT_MS), which kest-wmic bounds itself by so that
// it can say it timed out before it is killed. The daemon's own
// environment is not changed.
std::vector<std::string> child_environment(bool with_password, std::chrono::milliseconds timeout) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (std::find(std::begin(kNotPassedOn), std::end(kNotPassedOn), name) != std::end(kNotPassedOn))
      continue;
    env.emplace_back(entry);
  }
  if (with_password) env.push_back("PASSWD_FD=" + std::to_string(kPasswordFd));
  env.push_back("KEST_WMI_TIMEOUT_MS=" + std::to_string(timeout.count()));
  return env;
}

// Appends what fits of `chunk` to `kept` (at most `cap` bytes in all).
void keep_start(std::string& kept, const char* chunk, std::size_t n, std::size_t cap) {
  if (kept.size() < cap) kept.append(chunk, std::min(n, cap - kept.size()));
}

int run_pipeline(const std::string& command, char* output, std::string_view password,
                 std::string* error, std::chrono::milliseconds timeout) {
  int out_fds[2], err_fds[2];
  if (::pipe2(out_fds, O_CLOEXEC) != 0) return kWmiStartFailed;
  Fd out_rd(out_fds[0]), out_wr(out_fds[1]);
  if (::pipe2(err_fds, O_CLOEXEC) != 0) return kWmiStartFailed;
  Fd err_rd(err_fds[0]), err_wr(err_fds[1]);

  // The password goes into its pipe before the child starts: at most 127
  // bytes always fit, so the write cannot block, and closing the write end
  // makes the end of the pipe the end of the password.
  const bool with_password = !password.empty();
  Fd pw_rd;
  if (with_password) {
    int pw_fds[2];
    if (::pipe2(pw_fds, O_CLOEXEC) != 0) return kWmiStartFailed;
    pw_rd.reset(pw_fds[0]);
    Fd pw_wr(pw_fds[1]);
    ssize_t n;
    do {
      n = ::write(pw_wr.get(), password.data(), password.size());
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(password.size())) return kWmiStartFailed;
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_wr.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err_wr.get(), 2);
  // Every source descriptor is above 2 (0, 1 and 2 of the daemon are open),
  // and descriptor 3 is the last target, so no dup2 overwrites a source
  // still to be copied. A dup2 onto the same number clears close-on-exec.
  if (with_password) posix_spawn_file_actions_adddup2(&fa, pw_rd.get(), kPasswordFd);
  posix_spawn_file_actions_addclosefrom_np(&fa, with_password ? kPasswordFd + 1 : kPasswordFd);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
    sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const char* sh = shell_path();
  const bool bash = std::strcmp(sh, "/bin/bash") == 0;
  std::string cmd = command;
  char* argv_bash[] = {const_cast<char*>("bash"),
                       const_cast<char*>("-o"),
                       const_cast<char*>("pipefail"),
                       const_cast<char*>("-c"),
                       cmd.data(),
                       nullptr};
  char* argv_sh[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), cmd.data(), nullptr};
  std::vector<std::string> env = child_environment(with_password, timeout);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = 0;
  const bool entered = children().spawn_and_enter(
      [&](pid_t& p) {
        return ::posix_spawn(&p, sh, &fa, &attr, bash ? argv_bash : argv_sh, envp.data());
      },
      pid, rc);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  out_wr.reset();
  err_wr.reset();
  pw_rd.reset();
  if (!entered) return kWmiStopped;
  if (rc != 0) return kWmiStartFailed;

  const auto deadline = Clock::now() + timeout;
  std::size_t used = 0;
  const std::size_t cap = kWmiOutputBufferSize - 1;
  std::string err_text;
  char chunk[8192];
  bool timed_out = false;
  bool stopped = false;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    if (children().stopped()) {
      stopped = true;
      break;
    }
    if (Clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    pollfd p[3] = {{out_open ? out_rd.get() : -1, POLLIN, 0},
                   {err_open ? err_rd.get() : -1, POLLIN, 0},
                   {children().stop_fd(), POLLIN, 0}};
    int n = ::poll(p, 3, remaining_ms(deadline));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    for (int k = 0; k < 2; ++k) {
      if (p[k].fd < 0 || p[k].revents == 0) continue;
      ssize_t got = ::read(p[k].fd, chunk, sizeof chunk);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {  // end of the stream (or a read error)
        (k == 0 ? out_open : err_open) = false;
        continue;
      }
      const auto take = static_cast<std::size_t>(got);
      if (k == 0) {
        if (used < cap) {
          const std::size_t m = std::min(take, cap - used);
          std::memcpy(output + used, chunk, m);
          used += m;
        }
      } else {
        keep_start(err_text, chunk, take, kWmiErrorKeep);
      }
    }
  }
  output[used] = '\0';
  out_rd.reset();
  err_rd.reset();

  // Output closed: give the shell until the deadline to exit.
  while (!timed_out && !stopped && !exited_unreaped(pid)) {
    if (children().stopped()) {
      stopped = true;
      break;
    }
    if (Clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    ::usleep(2000);
  }
  // Out of the registry first, then kill what is left of the pipeline (all
  // of it on a time-out or a stop), then reap.
  children().leave(pid);
  ::kill(-pid, SIGKILL);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (error != nullptr) *error = std::move(err_text);
  if (timed_out && !stopped) return kWmiTimedOut;
  const int code = status_code(st);
  // A stop that killed the child may be seen only now (its pipes closed
  // first); a pipeline that failed while the daemon stops counts as stopped.
  if (stopped || (code != 0 && children().stopped())) return kWmiStopped;
  return code;
}

class RealWmiClient final : public WmiClient {
 public:
  int run(const std::string& command, std::string_view password, char* output,
          std::string* error) override {
    return wmic_process_command(command.c_str(), output, password, error);
  }
};

}  // namespace

int wmic_process_command_timeout(const char* command, char* output, std::string_view password,
                                 std::string* error, std::chrono::milliseconds timeout) {
  if (error != nullptr) error->clear();
  if (output == nullptr) return kWmiStartFailed;
  output[0] = '\0';
  if (command == nullptr) return kWmiStartFailed;
  if (children().stopped()) return kWmiStopped;
  if (const std::string problem = password_problem(password); !problem.empty()) {
    if (error != nullptr) *error = problem;
    return kWmiPasswordUnusable;
  }
  return run_pipeline(command, output, password, error, timeout);
}

int wmic_process_command(const char* command, char* output, std::string_view password,
                         std::string* error) {
  return wmic_process_command_timeout(command, output, password, error, wmi_command_timeout());
}

void wmi_interrupt_all() { children().stop_all(); }

void wmi_interrupt_reset() { children().reset(); }

namespace {
// An executable regular file named `name` in a directory of $PATH.
bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string file = dir + "/" + name;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0)
      return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

struct WmiSettings {
  std::chrono::milliseconds timeout{kWmiDefaultTimeout};
  std::string client;  // as configured and valid; empty: automatic
};

struct Configured {
  std::mutex mu;
  WmiSettings value;  // guarded by mu
};

Configured& configured() {
  static Configured c;
  return c;
}

std::string resolved_client(const std::string& client) {
  if (!client.empty() && wmi_client_name_ok(client)) return client;
  return on_path("wmic") ? "wmic" : "kest-wmic";
}
}  // namespace

void wmi_configure(std::chrono::milliseconds timeout, const std::string& client) {
  WmiSettings fresh;
  if (timeout.count() > 0) fresh.timeout = timeout;
  if (wmi_client_name_ok(client)) fresh.client = client;
  Configured& c = configured();
  std::lock_guard<std::mutex> lock(c.mu);
  c.value = fresh;
}

std::chrono::milliseconds wmi_command_timeout() {
  Configured& c = configured();
  std::lock_guard<std::mutex> lock(c.mu);
  return c.value.timeout;
}

// Resolved at each call: a wmic installed or removed takes effect at once.
std::string wmi_client_program() {
  Configured& c = configured();
  std::string client;
  {
    std::lock_guard<std::mutex> lock(c.mu);
    client = c.value.client;
  }
  return resolved_client(client);
}

bool wmi_client_name_ok(const std::string& name) {
  if (name.empty()) return true;
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '+' || c == '/'))
      return false;
  }
  // A relative path would depend on the daemon's directory; a leading '-'
  // would read as an option to whoever shows the command line.
  if (name.front() == '-') return false;
  return name.find('/') == std::string::npos || name.front() == '/';
}

WmiClient& real_wmi_client() {
  static RealWmiClient client;
  return client;
}
