// Resident WMI sessions: a pool of `kest-wmic --serve` helpers and the
// session of each Windows job (see WmiSession in src/contracts/kest_wmic.h).
// Helpers are forked by one `kest-wmic --serve-spawner` (see Spawner), or
// started one by one where that cannot be.
//
// A helper is a child in a process group of its own, spoken to over a socket
// pair on its standard input and output (frames: see kest-wmic, "Serve
// mode"). It is in the registry of running children from its spawn to its
// reaping, so the daemon's stop kills it with every pipeline. A helper that
// misses a call's deadline, answers something that is no frame, or ends is
// killed and reaped; the session's next call gets a fresh one.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "contracts/kest_utils.h"
#include "contracts/kest_wmic.h"
#include "wmi_internal.h"
#include "wmi_route.h"

namespace kest::wmi::detail {
namespace {

// Helpers kept idle however long they wait; more idle ones end after
// kIdleRetire without a session.
constexpr std::size_t kWarmHelpers = 2;
constexpr auto kIdleRetire = std::chrono::seconds(120);
// The most a helper's answer may hold (its output is at most one call's).
constexpr std::uint32_t kMaxAnswer = 16u << 20;
// How long ending a session may take.
constexpr auto kCloseBound = std::chrono::seconds(5);

// A message of `size` bytes at `data` with room for one descriptor
// (SCM_RIGHTS), to send one or to receive one.
struct FdMessage {
  FdMessage(void* data, std::size_t size) : io{data, size} {
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
  }
  void carry(int fd) {
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  // The descriptor received, or -1.
  int carried() {
    int fd = -1;
    for (cmsghdr* h = CMSG_FIRSTHDR(&header); h != nullptr; h = CMSG_NXTHDR(&header, h)) {
      if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS)
        std::memcpy(&fd, CMSG_DATA(h), sizeof fd);
    }
    return fd;
  }
  iovec io;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr header{};
};

struct Answer {
  int status = 1;
  std::string out;
  std::string err;
};

enum class Exchange { kOk, kTimedOut, kStopped, kBroken };

// A helper: a child of the daemon (pid, reaped here), or one forked by the
// spawner (a pidfd: signalled without any race with the reuse of its pid;
// the kernel reaps it).
class Helper {
 public:
  Helper(pid_t pid, int fd, int pidfd = -1) : pid_(pid), fd_(fd), pidfd_(pidfd) {}
  ~Helper() {
    if (pidfd_.get() >= 0) {
      ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
      return;
    }
    children().leave(pid_);
    ::kill(-pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  bool alive() const {
    if (pidfd_.get() >= 0) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      return ::poll(&p, 1, 0) == 0;  // readable once it has ended
    }
    return !exited_unreaped(pid_);
  }
  Clock::time_point idle_since;

  // Sends `request` and reads its answer, both by `deadline`.
  Exchange exchange(const std::string& request, Clock::time_point deadline, Answer& answer) {
    std::size_t sent = 0;
    while (sent < request.size()) {
      const Exchange wait = wait_for(POLLOUT, deadline);
      if (wait != Exchange::kOk) return wait;
      const ssize_t n = ::send(fd_.get(), request.data() + sent, request.size() - sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return Exchange::kBroken;
      }
    }
    std::string head;
    if (const Exchange e = read_exact(4, deadline, head); e != Exchange::kOk) return e;
    const auto* h = reinterpret_cast<const unsigned char*>(head.data());
    const std::uint32_t size = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) |
                               (std::uint32_t{h[2]} << 8) | h[3];
    if (size < 1 || size > kMaxAnswer) return Exchange::kBroken;
    std::string body;
    if (const Exchange e = read_exact(size, deadline, body); e != Exchange::kOk) return e;
    return parse(body, answer) ? Exchange::kOk : Exchange::kBroken;
  }

 private:
  Exchange wait_for(short events, Clock::time_point deadline) {
    while (true) {
      if (children().stopped()) return Exchange::kStopped;
      if (Clock::now() >= deadline) return Exchange::kTimedOut;
      pollfd p[2] = {{fd_.get(), events, 0}, {children().stop_fd(), POLLIN, 0}};
      const int n = ::poll(p, 2, remaining_ms(deadline));
      if (n < 0 && errno != EINTR) return Exchange::kBroken;
      if (n <= 0) continue;
      if (p[0].revents & (events | POLLHUP | POLLERR)) return Exchange::kOk;
    }
  }

  Exchange read_exact(std::size_t want, Clock::time_point deadline, std::string& into) {
    into.resize(want);
    std::size_t got = 0;
    while (got < want) {
      const Exchange wait = wait_for(POLLIN, deadline);
      if (wait != Exchange::kOk) return wait;
      const ssize_t n = ::recv(fd_.get(), into.data() + got, want - got, MSG_DONTWAIT);
      if (n == 0) return Exchange::kBroken;  // the helper ended
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return Exchange::kBroken;
      }
      got += static_cast<std::size_t>(n);
    }
    return Exchange::kOk;
  }

  // "R" and three fields: status digits, output, error.
  static bool parse(const std::string& body, Answer& answer) {
    if (body.empty() || body[0] != 'R') return false;
    std::vector<std::string> fields;
    std::size_t at = 1;
    while (at < body.size()) {
      if (body.size() - at < 4) return false;
      const auto* p = reinterpret_cast<const unsigned char*>(body.data() + at);
      const std::size_t n =
          (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
      at += 4;
      if (body.size() - at < n) return false;
      fields.push_back(body.substr(at, n));
      at += n;
    }
    if (fields.size() != 3 || fields[0].empty() || fields[0].size() > 3 ||
        !std::all_of(fields[0].begin(), fields[0].end(),
                     [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    answer.status = std::stoi(fields[0]);
    answer.out = std::move(fields[1]);
    answer.err = std::move(fields[2]);
    return true;
  }

  const pid_t pid_;
  Fd fd_;
  Fd pidfd_;
};

// A frame: kind, then each field with its 4-byte big-endian length.
std::string frame(char kind, const std::vector<std::string_view>& fields) {
  std::string body(1, kind);
  for (std::string_view f : fields) {
    const auto n = static_cast<std::uint32_t>(f.size());
    const char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                         static_cast<char>(n >> 8), static_cast<char>(n)};
    body.append(len, 4);
    body.append(f);
  }
  const auto n = static_cast<std::uint32_t>(body.size());
  const char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
  std::string out(len, 4);
  out += body;
  kest_wipe(body);
  return out;
}

// Starts `kest-wmic ARG` with a socket pair on its standard input and
// output, in a process group of its own and in the registry of children:
// its pid, and our end of the socket pair in `mine`; -1 when it could not
// be started.
pid_t spawn_kest_wmic(const char* arg, Fd& mine) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
  mine.reset(fds[0]);
  Fd theirs(fds[1]);
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&fa, theirs.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, theirs.get(), 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  child_spawn_attributes(attr);
  std::vector<std::string> env = child_environment(false, wmi_command_timeout());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>("kest-wmic"), const_cast<char*>(arg), nullptr};
  pid_t pid = -1;
  int rc = 0;
  const bool entered = children().spawn_and_enter(
      [&](pid_t& p) { return ::posix_spawnp(&p, "kest-wmic", &fa, &attr, argv, envp.data()); }, pid,
      rc);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (!entered || rc != 0) {
    mine.reset();
    return -1;
  }
  return pid;
}

// The spawner (kest-wmic --serve-spawner), which forks helpers: cheaper to
// start than a new interpreter with its imports, and sharing their memory.
// Started at the first helper wanted and again when it is found ended;
// while it cannot be started (an older kest-wmic, no pidfd), helpers are
// started one by one for a minute before it is tried again. Its process
// group holds every helper it forked, so the daemon's stop ends them all.
class Spawner {
 public:
  std::unique_ptr<Helper> fork_helper(Clock::time_point deadline) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running() && !start()) return nullptr;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
    Fd mine(fds[0]), theirs(fds[1]);
    char byte = 'H';
    FdMessage out(&byte, 1);
    out.carry(theirs.get());
    if (::sendmsg(control_.get(), &out.header, MSG_NOSIGNAL) != 1) return broken();
    theirs.reset();
    // The answer: the pid and a pidfd of it.
    std::int32_t pid = 0;
    FdMessage in(&pid, sizeof pid);
    pollfd p{control_.get(), POLLIN, 0};
    const auto bound = std::min(deadline, Clock::now() + std::chrono::seconds(5));
    while (::poll(&p, 1, remaining_ms(bound)) == 0 && Clock::now() < bound) {
    }
    if ((p.revents & POLLIN) == 0) return broken();
    if (::recvmsg(control_.get(), &in.header, MSG_CMSG_CLOEXEC | MSG_DONTWAIT) !=
        static_cast<ssize_t>(sizeof pid))
      return broken();
    const int pidfd = in.carried();
    if (pid <= 0 || pidfd < 0) {
      if (pidfd >= 0) ::close(pidfd);
      return broken();
    }
    auto helper = std::make_unique<Helper>(pid, mine.get(), pidfd);
    (void)mine.release();
    return helper;
  }

 private:
  bool running() const { return pid_ > 0 && !exited_unreaped(pid_); }

  bool start() {
    retire();
    if (Clock::now() < retry_after_) return false;
    pid_ = spawn_kest_wmic("--serve-spawner", control_);
    if (pid_ > 0) return true;
    retry_after_ = Clock::now() + std::chrono::minutes(1);
    return false;
  }

  // Lets the spawner go (at the end of its input it exits) without ending
  // the helpers it forked, which may be serving sessions. It stays in the
  // registry of children, unreaped: its process group, which holds those
  // helpers, is then still ended by the daemon's stop.
  void retire() {
    control_.reset();
    pid_ = -1;
  }

  // A spawner that did not answer as it should is let go; helpers are
  // started one by one for a minute.
  std::unique_ptr<Helper> broken() {
    retire();
    retry_after_ = Clock::now() + std::chrono::minutes(1);
    return nullptr;
  }

  std::mutex mu_;
  pid_t pid_ = -1;                   // guarded by mu_
  Fd control_;                       // guarded by mu_
  Clock::time_point retry_after_{};  // guarded by mu_
};

Spawner& spawner() {
  static Spawner* s = new Spawner();  // never destroyed, as the registry of children
  return *s;
}

std::unique_ptr<Helper> spawn_helper(Clock::time_point deadline) {
  if (std::unique_ptr<Helper> forked = spawner().fork_helper(deadline)) return forked;
  Fd mine;
  const pid_t pid = spawn_kest_wmic("--serve", mine);
  if (pid <= 0) return nullptr;
  auto helper = std::make_unique<Helper>(pid, mine.get());
  (void)mine.release();
  return helper;
}

class Pool {
 public:
  // A helper for one session: an idle one, else a new one while there are
  // fewer than the limit, else the first one handed back by `deadline`.
  std::unique_ptr<Helper> acquire(Clock::time_point deadline) {
    std::vector<std::unique_ptr<Helper>> dead;
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      if (children().stopped()) return nullptr;
      while (!idle_.empty()) {
        std::unique_ptr<Helper> h = std::move(idle_.back());
        idle_.pop_back();
        if (h->alive()) return h;
        --live_;
        dead.push_back(std::move(h));  // reaped after the lock
      }
      if (live_ < limit_) {
        ++live_;
        ++started_;
        lock.unlock();
        dead.clear();
        std::unique_ptr<Helper> h = spawn_helper(deadline);
        if (h == nullptr) {
          std::lock_guard<std::mutex> again(mu_);
          --live_;
          cv_.notify_one();
        }
        return h;
      }
      if (Clock::now() >= deadline) return nullptr;
      cv_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::seconds(1)));
    }
  }

  // A helper whose session ended cleanly waits for the next one.
  void give_back(std::unique_ptr<Helper> helper) {
    std::vector<std::unique_ptr<Helper>> retired;
    {
      std::lock_guard<std::mutex> lock(mu_);
      const auto now = Clock::now();
      if (live_ > limit_ || children().stopped()) {
        --live_;
        retired.push_back(std::move(helper));
      } else {
        helper->idle_since = now;
        idle_.push_back(std::move(helper));
      }
      // The oldest idle ones first, keeping a few warm.
      while (idle_.size() > kWarmHelpers && now - idle_.front()->idle_since > kIdleRetire) {
        retired.push_back(std::move(idle_.front()));
        idle_.erase(idle_.begin());
        --live_;
      }
      cv_.notify_one();
    }
  }  // the retired ones are killed and reaped here, outside the lock

  void discard(std::unique_ptr<Helper> helper) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      --live_;
      cv_.notify_one();
    }
    helper.reset();
  }

  void set_limit(unsigned limit) {
    std::lock_guard<std::mutex> lock(mu_);
    limit_ = std::max(1u, limit);
    cv_.notify_all();
  }

  void shutdown_idle() {
    std::vector<std::unique_ptr<Helper>> gone;
    std::lock_guard<std::mutex> lock(mu_);
    live_ -= static_cast<unsigned>(idle_.size());
    gone.swap(idle_);
  }

  WmiHelperCounts counts() {
    std::lock_guard<std::mutex> lock(mu_);
    return {live_, static_cast<unsigned>(idle_.size()), started_};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Helper>> idle_;  // guarded by mu_; the last is the warmest
  unsigned live_ = 0;                          // guarded by mu_: spawned and not yet discarded
  unsigned limit_ = 10;                        // guarded by mu_
  std::uint64_t started_ = 0;                  // guarded by mu_
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed, as the registry of children
  return *p;
}

std::atomic<bool> g_services_in_session{true};

}  // namespace

// The state of one WmiSession: its helper, once it has one, and whether the
// helper holds the session's password.
struct SessionState {
  std::unique_ptr<Helper> helper;
  bool opened = false;

  void drop_helper() {
    opened = false;
    if (helper != nullptr) pool().discard(std::move(helper));
  }

  int call(Routed kind, const FirstStage& stage, char* output, std::string_view password,
           std::string* error, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    if (helper == nullptr) {
      helper = pool().acquire(deadline);
      if (helper == nullptr) {
        if (children().stopped()) return kWmiStopped;
        if (error != nullptr)
          *error =
              "ERROR: Login to remote object.\nNTSTATUS: NT_STATUS_UNSUCCESSFUL - "
              "no WMI helper could be started (kest-wmic --serve)\n";
        return kWmiStartFailed;
      }
      opened = false;
    }
    Answer answer;
    if (!opened) {
      std::string request = frame('P', {password});
      const Exchange e = helper->exchange(request, deadline, answer);
      kest_wipe(request);
      if (e != Exchange::kOk) return failed(e, error);
      if (answer.status != 0) return done_without_rest(answer, output, error);
      opened = true;
    }
    // The words after the program name, as the per-call client gets them.
    const std::vector<std::string_view> words(stage.words.begin() + 1, stage.words.end());
    const Exchange e =
        helper->exchange(frame(kind == Routed::kService ? 'N' : 'W', words), deadline, answer);
    if (e != Exchange::kOk) return failed(e, error);
    if (stage.rest.empty()) return done_without_rest(answer, output, error);
    // The rest of the pipeline reads the session's answer, as it would have
    // read the client's output.
    // A rest that is one plain command (`awk 'NR > 1'`) is started without
    // a shell, as the shell would start it.
    std::string rest_error;
    const auto left = [&] {
      return std::max(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
          std::chrono::milliseconds(1));
    };
    const std::optional<FirstStage> plain = first_stage(stage.rest);
    const bool direct =
        plain.has_value() && plain->rest.empty() && stage.rest.find('|') == std::string::npos;
    int rc = run_pipeline(stage.rest, output, {}, &rest_error, left(), &answer.out,
                          direct ? &plain->words : nullptr);
    if (rc == kWmiStartFailed && direct)  // not found: the shell says so, as it always did
      rc = run_pipeline(stage.rest, output, {}, &rest_error, left(), &answer.out);
    if (error != nullptr) {
      *error = answer.err + rest_error;
      if (error->size() > kWmiErrorKeep) error->resize(kWmiErrorKeep);
    }
    if (rc < 0) return rc;
    return rc != 0 ? rc : answer.status;  // as pipefail gives it
  }

  static int done_without_rest(const Answer& answer, char* output, std::string* error) {
    const std::size_t n = std::min(answer.out.size(), kWmiOutputBufferSize - 1);
    std::memcpy(output, answer.out.data(), n);
    output[n] = '\0';
    if (error != nullptr) *error = answer.err.substr(0, kWmiErrorKeep);
    return answer.status;
  }

  int failed(Exchange e, std::string* error) {
    drop_helper();
    switch (e) {
      case Exchange::kTimedOut:
        return kWmiTimedOut;
      case Exchange::kStopped:
        return kWmiStopped;
      default:
        if (children().stopped()) return kWmiStopped;
        if (error != nullptr)
          *error =
              "ERROR: Retrieve result data.\nNTSTATUS: NT_STATUS_UNSUCCESSFUL - "
              "the WMI helper (kest-wmic --serve) ended or answered no frame\n";
        return 1;
    }
  }

  void close() {
    if (helper == nullptr) return;
    if (children().stopped()) {
      drop_helper();
      return;
    }
    const auto bound = std::min<std::chrono::milliseconds>(wmi_command_timeout(), kCloseBound);
    Answer answer;
    if (opened && helper->exchange(frame('C', {}), Clock::now() + bound, answer) != Exchange::kOk) {
      drop_helper();
      return;
    }
    opened = false;
    pool().give_back(std::move(helper));
  }
};

namespace {
thread_local WmiSession* g_current = nullptr;
}  // namespace

std::optional<int> run_in_session(const std::string& command, char* output,
                                  std::string_view password, std::string* error,
                                  std::chrono::milliseconds timeout) {
  if (g_current == nullptr || !sessions_wanted()) return std::nullopt;
  std::optional<FirstStage> stage = first_stage(command);
  if (!stage) return std::nullopt;
  const Routed kind = routed_kind(*stage);
  if (kind == Routed::kNone || (kind == Routed::kService && !services_in_session()))
    return std::nullopt;
  return g_current->state().call(kind, *stage, output, password, error, timeout);
}

bool services_in_session() { return g_services_in_session.load(); }

}  // namespace kest::wmi::detail

using kest::wmi::detail::g_current;
using kest::wmi::detail::pool;

WmiSession::WmiSession()
    : state_(std::make_unique<kest::wmi::detail::SessionState>()), outer_(g_current) {
  g_current = this;
}

WmiSession::~WmiSession() {
  state_->close();
  g_current = outer_;
}

void wmi_configure_sessions(unsigned helpers, bool services_in_session) {
  pool().set_limit(helpers);
  kest::wmi::detail::g_services_in_session.store(services_in_session);
}

WmiHelperCounts wmi_helper_counts() { return pool().counts(); }

void wmi_helpers_shutdown() { pool().shutdown_idle(); }
