// The WMI command client (see src/contracts/kest_wmic.h for the contract).
//
// One call = one child: `bash -o pipefail -c COMMAND` (pipefail, so that a
// failing `wmic` in front of `| awk ...` fails the call instead of passing
// as an empty answer), in a process group of its own so that a time-out can
// kill the whole pipeline. Nothing is shared between calls; the time-out
// setting is cached per thread.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "contracts/kest_store.h"
#include "contracts/kest_wmic.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStartFailed = 127;
// Authentication directories are /tmp/kestwmi.<pid of the daemon>.XXXXXX.
constexpr const char* kAuthDirPrefix = "/tmp/kestwmi.";
constexpr int kTimedOut = 124;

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

// The private directory and the authentication file in it; both removed
// when the guard goes, whatever happened to the child.
class AuthFile {
 public:
  AuthFile() = default;
  ~AuthFile() {
    if (!file_.empty()) ::unlink(file_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  AuthFile(const AuthFile&) = delete;
  AuthFile& operator=(const AuthFile&) = delete;

  bool write(const WmiCredentials& c) {
    for (const std::string* s : {&c.domain, &c.user, &c.password}) {
      if (s->find_first_of(std::string("\n\r\0", 3)) != std::string::npos) return false;
    }
    static std::once_flag swept;
    std::call_once(swept, wmi_remove_stale_auth_files);
    std::string tmpl = std::string(kAuthDirPrefix) + std::to_string(::getpid()) + ".XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return false;  // mode 0700
    dir_ = tmpl;
    std::string path = dir_ + "/auth";
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return false;
    file_ = path;
    if (::fchmod(fd.get(), 0600) != 0) return false;
    std::string text = "username = " + c.user + "\npassword = " + c.password + "\n";
    if (!c.domain.empty()) text += "domain = " + c.domain + "\n";
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(fd.get(), p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return true;
  }
  const std::string& path() const { return file_; }

 private:
  std::string dir_;
  std::string file_;
};

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

const char* shell_path() {
  static const bool have_bash = ::access("/bin/bash", X_OK) == 0;
  return have_bash ? "/bin/bash" : "/bin/sh";
}

// Exit status as a result code: 0 only for a clean exit 0.
int status_code(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return kStartFailed;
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

int run_pipeline(const std::string& command, char* output, std::chrono::milliseconds timeout) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return kStartFailed;
  Fd rd(fds[0]), wr(fds[1]);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, wr.get(), 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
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
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, sh, &fa, &attr, bash ? argv_bash : argv_sh, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  wr.reset();
  if (rc != 0) return kStartFailed;

  const auto deadline = Clock::now() + timeout;
  std::size_t used = 0;
  const std::size_t cap = kWmiOutputBufferSize - 1;
  char chunk[8192];
  bool timed_out = false;
  for (;;) {
    if (Clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    pollfd p{rd.get(), POLLIN, 0};
    int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    ssize_t got = ::read(rd.get(), chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;  // end of output (or a read error)
    std::size_t take = static_cast<std::size_t>(got);
    if (used < cap) {
      std::size_t room = cap - used;
      std::size_t k = take < room ? take : room;
      std::memcpy(output + used, chunk, k);
      used += k;
    }
  }
  output[used] = '\0';
  rd.reset();

  // Output closed: give the shell until the deadline to exit.
  while (!timed_out && !exited_unreaped(pid)) {
    if (Clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    ::usleep(2000);
  }
  // Kill what is left of the pipeline (all of it on a time-out), then reap.
  ::kill(-pid, SIGKILL);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return kTimedOut;
  return status_code(st);
}

std::string put_auth_file(const std::string& command, const std::string& path) {
  std::string out = command;
  std::size_t at = out.find(kWmiAuthFileMark);
  if (at != std::string::npos) out.replace(at, std::strlen(kWmiAuthFileMark), shell_quote(path));
  return out;
}

class RealWmiClient final : public WmiClient {
 public:
  int run(const std::string& command, const WmiCredentials& creds, char* output) override {
    return wmic_process_command(command.c_str(), output, &creds);
  }
};

}  // namespace

int wmic_process_command_timeout(const char* command, char* output, const WmiCredentials* creds,
                                 std::chrono::milliseconds timeout) {
  if (output == nullptr) return kStartFailed;
  output[0] = '\0';
  if (command == nullptr) return kStartFailed;
  std::string cmd = command;
  AuthFile auth;
  if (cmd.find(kWmiAuthFileMark) != std::string::npos) {
    if (creds == nullptr || !auth.write(*creds)) return kStartFailed;
    cmd = put_auth_file(cmd, auth.path());
  }
  return run_pipeline(cmd, output, timeout);
}

int wmic_process_command(const char* command, char* output, const WmiCredentials* creds) {
  return wmic_process_command_timeout(command, output, creds, wmi_command_timeout());
}

std::chrono::milliseconds wmi_command_timeout() {
  struct Cache {
    bool valid = false;
    Clock::time_point at;
    std::chrono::milliseconds value{kWmiDefaultTimeout};
  };
  thread_local Cache cache;
  const auto now = Clock::now();
  if (cache.valid && now - cache.at < kWmiTimeoutCacheTtl) return cache.value;
  std::chrono::milliseconds value = kWmiDefaultTimeout;
  {
    Database db(1000);
    std::string text;
    if (db.ok() && getdb_kestcfg(db, "wmi", "timeout", text)) {
      char* end = nullptr;
      errno = 0;
      long long secs = std::strtoll(text.c_str(), &end, 10);
      while (end != nullptr && (*end == ' ' || *end == '\t' || *end == '\n')) ++end;
      if (errno == 0 && end != text.c_str() && end != nullptr && *end == '\0' && secs >= 1 &&
          secs <= 86400)
        value = std::chrono::seconds(secs);
    }
  }
  cache.valid = true;
  cache.at = now;
  cache.value = value;
  return value;
}

void wmi_remove_stale_auth_files() {
  DIR* d = ::opendir("/tmp");
  if (d == nullptr) return;
  const std::string prefix = "kestwmi.";
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const char* digits = name.c_str() + prefix.size();
    char* end = nullptr;
    long pid = std::strtol(digits, &end, 10);
    if (end == digits || *end != '.' || pid <= 0 || pid == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // owner alive
    const std::string dir = "/tmp/" + name;
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    ::unlink((dir + "/auth").c_str());
    ::rmdir(dir.c_str());
  }
  ::closedir(d);
}

WmiClient& real_wmi_client() {
  static RealWmiClient client;
  return client;
}
