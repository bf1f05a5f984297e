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
#include <sys/socket.h>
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
#include "wmi_internal.h"

extern char** environ;

namespace kest::wmi::detail {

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

void child_spawn_attributes(posix_spawnattr_t& attr) {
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
}

int run_pipeline(const std::string& command, char* output, std::string_view password,
                 std::string* error, std::chrono::milliseconds timeout, const std::string* input,
                 const std::vector<std::string>* words) {
  int out_fds[2], err_fds[2];
  if (::pipe2(out_fds, O_CLOEXEC) != 0) return kWmiStartFailed;
  Fd out_rd(out_fds[0]), out_wr(out_fds[1]);
  if (::pipe2(err_fds, O_CLOEXEC) != 0) return kWmiStartFailed;
  Fd err_rd(err_fds[0]), err_wr(err_fds[1]);
  Fd in_rd, in_wr;
  if (input != nullptr) {
    // A socket pair rather than a pipe: a write after the pipeline stopped
    // reading fails with EPIPE instead of raising SIGPIPE in the caller.
    int in_fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_fds) != 0) return kWmiStartFailed;
    in_rd.reset(in_fds[0]);
    in_wr.reset(in_fds[1]);
    ::shutdown(in_rd.get(), SHUT_WR);
  }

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
  if (input != nullptr) {
    posix_spawn_file_actions_adddup2(&fa, in_rd.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out_wr.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err_wr.get(), 2);
  // Every source descriptor is above 2 (0, 1 and 2 of the daemon are open),
  // and descriptor 3 is the last target, so no dup2 overwrites a source
  // still to be copied. A dup2 onto the same number clears close-on-exec.
  if (with_password) posix_spawn_file_actions_adddup2(&fa, pw_rd.get(), kPasswordFd);
  posix_spawn_file_actions_addclosefrom_np(&fa, with_password ? kPasswordFd + 1 : kPasswordFd);
  child_spawn_attributes(attr);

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
  std::vector<std::string> direct_words;
  std::vector<char*> direct;
  if (words != nullptr) {
    direct_words = *words;
    for (std::string& w : direct_words) direct.push_back(w.data());
    direct.push_back(nullptr);
  }

  pid_t pid = -1;
  int rc = 0;
  const bool entered = children().spawn_and_enter(
      [&](pid_t& p) {
        if (words != nullptr)
          return ::posix_spawnp(&p, direct[0], &fa, &attr, direct.data(), envp.data());
        return ::posix_spawn(&p, sh, &fa, &attr, bash ? argv_bash : argv_sh, envp.data());
      },
      pid, rc);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  out_wr.reset();
  err_wr.reset();
  pw_rd.reset();
  in_rd.reset();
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
  std::size_t fed = 0;  // bytes of `input` written
  if (input != nullptr && input->empty()) in_wr.reset();
  while (out_open || err_open) {
    if (children().stopped()) {
      stopped = true;
      break;
    }
    if (Clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    pollfd p[4] = {{out_open ? out_rd.get() : -1, POLLIN, 0},
                   {err_open ? err_rd.get() : -1, POLLIN, 0},
                   {children().stop_fd(), POLLIN, 0},
                   {in_wr.get(), POLLOUT, 0}};
    int n = ::poll(p, 4, remaining_ms(deadline));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (p[3].fd >= 0 && p[3].revents != 0) {
      // The pipeline reads its input as it goes; one that stops reading
      // (exits early) closes the pipe, and the rest is dropped.
      const ssize_t put = (p[3].revents & POLLOUT) != 0
                              ? ::send(in_wr.get(), input->data() + fed, input->size() - fed,
                                       MSG_NOSIGNAL | MSG_DONTWAIT)
                              : -1;
      if (put > 0) fed += static_cast<std::size_t>(put);
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || fed == input->size()) in_wr.reset();
    }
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
  in_wr.reset();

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

}  // namespace kest::wmi::detail

namespace {

using namespace kest::wmi::detail;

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
  if (std::optional<int> rc = run_in_session(command, output, password, error, timeout)) return *rc;
  return run_pipeline(command, output, password, error, timeout);
}

int wmic_process_command(const char* command, char* output, std::string_view password,
                         std::string* error) {
  return wmic_process_command_timeout(command, output, password, error, wmi_command_timeout());
}

void wmi_interrupt_all() { children().stop_all(); }

void wmi_interrupt_reset() { children().reset(); }

namespace {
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
  return "kest-wmic";
}
}  // namespace

bool kest::wmi::detail::sessions_wanted() {
  Configured& c = configured();
  std::lock_guard<std::mutex> lock(c.mu);
  return c.value.client.empty();
}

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
