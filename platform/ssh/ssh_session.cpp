// The SSH session library on libssh: login with host-key pinning, one
// command per channel with a bounded run time, close.
//
// Error policy: every function returns 0 on success and -1 on failure and
// never throws. A failure that an operator can act on (unreachable host,
// refused login, changed host key, time-out) is described in one line on
// standard error prefixed "kest_ssh: ", at the priority of a device's
// failure (kest::journal::failure_priority); the caller prints its own short
// message on standard output. Passwords never appear in any message.
//
// Threads: libssh is initialised once per process; every other call works
// on the caller's own session and channel, which are never shared between
// threads, so nothing here takes a lock except the settings cache.

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "contracts/kest_journal.h"
#include "contracts/kest_ssh.h"
#include "contracts/kest_store.h"
#include "contracts/kest_utils.h"
#include "ssh_settings.h"

namespace {

// One line of this library on standard error at `priority`: printf's
// `format` (the line end included) with `args`.
void say_v(kest::journal::Priority priority, const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  if (n > 0) {
    std::string line(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(line.data(), line.size(), format, again);
    line.resize(static_cast<std::size_t>(n));
    kest::journal::write_stderr(line, priority);
  }
  va_end(again);
}

__attribute__((format(printf, 2, 3))) void say(kest::journal::Priority priority, const char* format,
                                               ...) {
  va_list args;
  va_start(args, format);
  say_v(priority, format, args);
  va_end(args);
}

// A line about a device's failure, or about what keeps the daemon from
// reaching it.
__attribute__((format(printf, 1, 2))) void complain(const char* format, ...) {
  va_list args;
  va_start(args, format);
  say_v(kest::journal::failure_priority(), format, args);
  va_end(args);
}

using kest::ssh::HostKeyPolicy;
using kest::ssh::SshSettings;
using Clock = std::chrono::steady_clock;

// How long one wait on a channel may block before the deadline, stderr
// draining and the connection state are looked at again.
constexpr int kReadSliceMs = 200;
// Rounds of keyboard-interactive prompts answered before giving up.
constexpr int kMaxKbdintRounds = 4;

struct KeyDeleter {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyDeleter>;

struct LibsshCharDeleter {
  void operator()(char* s) const { ssh_string_free_char(s); }
};
using LibsshString = std::unique_ptr<char, LibsshCharDeleter>;

// Sockets of the live sessions, so that a stop can cut every blocking step
// short: shutdown() makes libssh's own waits (key exchange, authentication,
// reads) return at once. The daemon makes the sockets itself and hands them
// to libssh (SSH_OPTIONS_FD; libssh >= 0.10 leaves such a socket open), so
// the connect itself is interruptible too and the socket's life is ours: a
// socket leaves the registry before it is closed, and the stop shuts sockets
// down only under the registry's lock, so it never touches a number that
// has been closed and reused.
std::atomic<bool> g_interrupted{false};
std::mutex g_sockets_mu;
std::map<ssh_session, int> g_sockets;  // guarded by g_sockets_mu

void register_socket(ssh_session session, int fd) {
  std::lock_guard<std::mutex> lock(g_sockets_mu);
  g_sockets[session] = fd;
  // A stop that came between the connect and here still reaches it.
  if (g_interrupted.load()) ::shutdown(fd, SHUT_RDWR);
}

// The session's socket, taken out of the registry (-1 when it has none).
int unregister_socket(ssh_session session) {
  std::lock_guard<std::mutex> lock(g_sockets_mu);
  auto it = g_sockets.find(session);
  if (it == g_sockets.end()) return -1;
  const int fd = it->second;
  g_sockets.erase(it);
  return fd;
}

// A TCP connection to host:port within `timeout_s`, polled in short slices
// so that a stop ends it at once. The socket is non-blocking, as libssh
// keeps its own. -1 with `why` set on failure.
int connect_socket(const std::string& host, int port, long timeout_s, std::string& why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (gai != 0) {
    why = ::gai_strerror(gai);
    return -1;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
  why = "no address";
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    const int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      while (true) {
        if (g_interrupted.load()) {
          ::close(fd);
          why = "interrupted";
          return -1;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
          errno = ETIMEDOUT;
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
        errno = err;
        break;
      }
    }
    if (rc == 0) return fd;
    why = std::strerror(errno);
    ::close(fd);
    if (Clock::now() >= deadline) break;
  }
  return -1;
}

bool ensure_libssh() {
  static std::once_flag once;
  static int rc = SSH_ERROR;
  std::call_once(once, [] { rc = ssh_init(); });
  return rc == SSH_OK;
}

std::string or_empty(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

// The login name of the user the daemon runs as; "" when it has none.
std::string daemon_user_name() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr) {
    return "";
  }
  return result->pw_name != nullptr ? result->pw_name : "";
}

std::string session_host(ssh_session session) {
  char* host = nullptr;
  if (session == nullptr || ssh_options_get(session, SSH_OPTIONS_HOST, &host) != SSH_OK ||
      host == nullptr) {
    return "?";
  }
  LibsshString owned(host);
  return owned.get();
}

// "SHA256:..." of the key the server showed during key exchange.
std::string server_fingerprint(ssh_session session) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session, &raw) != SSH_OK || raw == nullptr) return "unknown key";
  KeyPtr key(raw);
  unsigned char* hash = nullptr;
  size_t hlen = 0;
  if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) != 0) {
    return "unknown key";
  }
  LibsshString fp(ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hlen));
  ssh_clean_pubkey_hash(&hash);
  return fp ? std::string(fp.get()) : std::string("unknown key");
}

// The directory of the known_hosts file must exist before a key can be
// pinned; a directory made here is private to the daemon's user.
void ensure_parent_dir(const std::string& file) {
  std::filesystem::path parent = std::filesystem::path(file).parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  if (std::filesystem::create_directories(parent, ec)) {
    ::chmod(parent.c_str(), 0700);
  }
}

// Known and matching: log in. Unknown: pin it (accept-new) or refuse
// (strict). Changed, or pinned under another key type: refuse, always.
bool verify_host_key(ssh_session session, const std::string& host, int port, HostKeyPolicy policy,
                     const std::string& known_hosts) {
  ssh_known_hosts_e state = ssh_session_is_known_server(session);
  const auto unknown = [](ssh_known_hosts_e s) {
    return s == SSH_KNOWN_HOSTS_UNKNOWN || s == SSH_KNOWN_HOSTS_NOT_FOUND;
  };
  // Workers meeting the same new host at once must pin it once: look again
  // and write under one process-wide lock (the file is shared by all).
  static std::mutex pin_mu;
  std::unique_lock<std::mutex> pin_lock(pin_mu, std::defer_lock);
  if (unknown(state) && policy == HostKeyPolicy::kAcceptNew) {
    pin_lock.lock();
    state = ssh_session_is_known_server(session);
  }
  switch (state) {
    case SSH_KNOWN_HOSTS_OK:
      return true;
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      if (policy == HostKeyPolicy::kStrict) {
        complain(
            "kest_ssh: host %s port %d is not in %s and ssh/hostkeys is strict; "
            "not logging in (%s)\n",
            host.c_str(), port, known_hosts.c_str(), server_fingerprint(session).c_str());
        return false;
      }
      if (ssh_session_update_known_hosts(session) != SSH_OK) {
        // A key that cannot be pinned would be trusted blindly on every
        // contact; refuse instead.
        complain("kest_ssh: cannot record the host key of %s port %d in %s: %s\n", host.c_str(),
                 port, known_hosts.c_str(), ssh_get_error(session));
        return false;
      }
      say(kest::journal::Priority::kNotice,
          "kest_ssh: pinned new host key of %s port %d (%s) in %s\n", host.c_str(), port,
          server_fingerprint(session).c_str(), known_hosts.c_str());
      return true;
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      complain(
          "kest_ssh: HOST KEY MISMATCH for %s port %d: it now shows %s%s, which "
          "does not match the key pinned in %s; refusing to log in. Only if the change "
          "is expected: kestctl device forget-hostkey %s\n",
          host.c_str(), port, server_fingerprint(session).c_str(),
          state == SSH_KNOWN_HOSTS_OTHER ? " (a key of another type)" : "", known_hosts.c_str(),
          host.c_str());
      return false;
    case SSH_KNOWN_HOSTS_ERROR:
    default:
      complain("kest_ssh: cannot check the host key of %s port %d against %s: %s\n", host.c_str(),
               port, known_hosts.c_str(), ssh_get_error(session));
      return false;
  }
}

// Answers every hidden prompt with the password: servers that take
// passwords through PAM offer only keyboard-interactive.
int auth_kbdint(ssh_session session, const char* password) {
  int rc = ssh_userauth_kbdint(session, nullptr, nullptr);
  for (int round = 0; rc == SSH_AUTH_INFO && round < kMaxKbdintRounds; ++round) {
    const int prompts = ssh_userauth_kbdint_getnprompts(session);
    for (int i = 0; i < prompts; ++i) {
      char echo = 0;
      ssh_userauth_kbdint_getprompt(session, static_cast<unsigned>(i), &echo);
      const char* answer = echo != 0 ? "" : password;
      if (ssh_userauth_kbdint_setanswer(session, static_cast<unsigned>(i), answer) < 0) {
        return SSH_AUTH_ERROR;
      }
    }
    rc = ssh_userauth_kbdint(session, nullptr, nullptr);
  }
  return rc;
}

// One attempt with one method: a refused login is not tried again by
// another route (each failure counts against the account on the device).
int authenticate(ssh_session session, const std::string& password, const std::string& key_path) {
  if (!password.empty()) {
    // "none" asks the server which methods it offers; OpenSSH does not count
    // it as a failed attempt.
    int rc = ssh_userauth_none(session, nullptr);
    if (rc == SSH_AUTH_SUCCESS) return 0;
    if (rc == SSH_AUTH_ERROR) return -1;
    const int methods = ssh_userauth_list(session, nullptr);
    if ((methods & SSH_AUTH_METHOD_PASSWORD) != 0) {
      rc = ssh_userauth_password(session, nullptr, password.c_str());
    } else if ((methods & SSH_AUTH_METHOD_INTERACTIVE) != 0) {
      rc = auth_kbdint(session, password.c_str());
    } else {
      rc = SSH_AUTH_DENIED;
    }
    return rc == SSH_AUTH_SUCCESS ? 0 : -1;
  }
  ssh_key raw = nullptr;
  if (ssh_pki_import_privkey_file(key_path.c_str(), nullptr, nullptr, nullptr, &raw) != SSH_OK ||
      raw == nullptr) {
    complain("kest_ssh: cannot read the private key %s\n", key_path.c_str());
    return -1;
  }
  KeyPtr key(raw);
  return ssh_userauth_publickey(session, nullptr, key.get()) == SSH_AUTH_SUCCESS ? 0 : -1;
}

// Reads whatever standard error has buffered, so that it neither mixes
// into the output nor holds the channel window shut. With `keep`, its first
// kSshErrorLineMax bytes are appended there; the rest is dropped.
void drain_stderr(ssh_channel channel, std::string* keep = nullptr) {
  char sink[4096];
  while (ssh_channel_poll(channel, 1) > 0) {
    const int n = ssh_channel_read_nonblocking(channel, sink, sizeof sink, 1);
    if (n <= 0) break;
    if (keep != nullptr && keep->size() < kSshErrorLineMax) {
      keep->append(sink, std::min<std::size_t>(static_cast<std::size_t>(n),
                                               kSshErrorLineMax - keep->size()));
    }
  }
}

// The first non-empty line of `text` that the command wrote, without its
// line end. sshd writes "Could not chdir to home directory ..." to every
// channel's standard error of an account whose home is missing: that line
// is the server's, not the command's.
std::string first_line(const std::string& text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty() && line.rfind("Could not chdir to home directory ", 0) != 0) return line;
    start = end + 1;
  }
  return "";
}

}  // namespace

int open_ssh_session(const char* host, const char* user, const char* password, const char* dir,
                     const char* keyfile, const char* aux, ssh_session session) {
  if (session == nullptr || host == nullptr || *host == '\0') return kSshFailed;
  if (g_interrupted.load()) return kSshInterrupted;
  if (!ensure_libssh()) {
    say(kest::journal::Priority::kErr, "kest_ssh: libssh could not be initialised\n");
    return -1;
  }
  const SshSettings settings = kest::ssh::current_ssh_settings();
  const std::string host_s = host;
  std::string user_s = or_empty(user);
  if (user_s.empty()) user_s = daemon_user_name();
  const std::string dir_s = or_empty(dir);
  std::string known_hosts = or_empty(aux);
  if (known_hosts.empty() && !dir_s.empty()) known_hosts = dir_s + "/known_hosts";
  std::string key_path = or_empty(keyfile);
  if (!dir_s.empty()) key_path = dir_s + "/" + key_path;
  if (user_s.empty()) {
    complain("kest_ssh: no user name to log in to %s with\n", host_s.c_str());
    return kSshFailed;
  }
  // The pinned host keys and the login key are trusted only when nobody
  // but the daemon's user can have put them there: a known_hosts another
  // user wrote would send the password to the host key of their choice.
  for (const auto& [path, directory] :
       {std::pair<std::string, bool>{dir_s, true}, {known_hosts, false}, {key_path, false}}) {
    if (path.empty()) continue;
    const std::string problem = kest_check_private_path(path, directory);
    if (!problem.empty()) {
      complain("kest_ssh: not logging in to %s: %s\n", host_s.c_str(), problem.c_str());
      return kSshFailed;
    }
  }

  const int port = settings.port;
  const long timeout = settings.connect_timeout_s;
  const int nodelay = 1;
  // The daemon has no configuration file: ~/.ssh/config and
  // /etc/ssh/ssh_config must not change how it connects.
  const bool process_config = false;
  bool options_ok = ssh_options_set(session, SSH_OPTIONS_HOST, host_s.c_str()) == SSH_OK &&
                    ssh_options_set(session, SSH_OPTIONS_PORT, &port) == SSH_OK &&
                    ssh_options_set(session, SSH_OPTIONS_USER, user_s.c_str()) == SSH_OK &&
                    ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout) == SSH_OK &&
                    ssh_options_set(session, SSH_OPTIONS_NODELAY, &nodelay) == SSH_OK &&
                    ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &process_config) == SSH_OK;
  if (options_ok && !known_hosts.empty()) {
    // Only our own file decides which keys are trusted.
    options_ok = ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str()) == SSH_OK &&
                 ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == SSH_OK;
    ensure_parent_dir(known_hosts);
  }
  if (!options_ok) {
    complain("kest_ssh: cannot set connection options for %s: %s\n", host_s.c_str(),
             ssh_get_error(session));
    return kSshFailed;
  }

  std::string why;
  const int fd = connect_socket(host_s, port, timeout, why);
  if (fd < 0) {
    if (g_interrupted.load()) return kSshInterrupted;
    complain("kest_ssh: cannot connect to %s port %d: %s\n", host_s.c_str(), port, why.c_str());
    return kSshUnreachable;
  }
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
  register_socket(session, fd);  // closed by close_ssh_session from here on
  socket_t sock = fd;
  if (ssh_options_set(session, SSH_OPTIONS_FD, &sock) != SSH_OK || ssh_connect(session) != SSH_OK) {
    if (g_interrupted.load()) return kSshInterrupted;
    complain("kest_ssh: no SSH session with %s port %d: %s\n", host_s.c_str(), port,
             ssh_get_error(session));
    return kSshUnreachable;
  }
  if (!verify_host_key(
          session, host_s, port, settings.host_keys,
          known_hosts.empty() ? std::string("the default known_hosts") : known_hosts)) {
    return g_interrupted.load() ? kSshInterrupted : kSshHostKeyMismatch;
  }
  std::string secret = or_empty(password);
  const int auth = authenticate(session, secret, key_path);
  kest_wipe(secret);
  if (auth != 0) {
    if (g_interrupted.load()) return kSshInterrupted;
    complain("kest_ssh: login to %s port %d as %s refused (%s)\n", host_s.c_str(), port,
             user_s.c_str(), password != nullptr && *password != '\0' ? "password" : "key");
    return kSshLoginRefused;
  }
  return 0;
}

int open_session_channel(ssh_session session, ssh_channel channel) {
  if (session == nullptr || channel == nullptr) return -1;
  if (ssh_channel_open_session(channel) != SSH_OK) {
    complain("kest_ssh: cannot open a channel to %s: %s\n", session_host(session).c_str(),
             ssh_get_error(session));
    return -1;
  }
  return 0;
}

int read_execute_cmd(ssh_channel channel, const char* command, char* output) {
  return read_execute_cmd_status(channel, command, output, nullptr);
}

namespace {
int read_execute_into(ssh_channel channel, const char* command, char* output, std::size_t capacity,
                      SshCommandStatus* status);
}  // namespace

int read_execute_cmd_status(ssh_channel channel, const char* command, char* output,
                            SshCommandStatus* status) {
  return read_execute_into(channel, command, output, kSshOutputBufferSize, status);
}

int read_execute_cmd_large(ssh_channel channel, const char* command, std::string& output,
                           std::size_t max_bytes) {
  output.assign(max_bytes + 1, '\0');
  const int rc = read_execute_into(channel, command, output.data(), max_bytes + 1, nullptr);
  output.resize(rc == 0 ? std::strlen(output.c_str()) : 0);
  output.shrink_to_fit();
  return rc;
}

namespace {
// read_execute_cmd_status with an output buffer of `capacity` bytes.
int read_execute_into(ssh_channel channel, const char* command, char* output, std::size_t capacity,
                      SshCommandStatus* status) {
  if (status != nullptr) *status = SshCommandStatus{};
  std::string error_text;
  std::string* keep_error = status != nullptr ? &error_text : nullptr;
  if (output != nullptr) output[0] = '\0';
  if (channel == nullptr || command == nullptr || output == nullptr) return kSshFailed;
  if (g_interrupted.load()) return kSshInterrupted;
  ssh_session session = ssh_channel_get_session(channel);
  const SshSettings settings = kest::ssh::current_ssh_settings();
  const auto deadline = Clock::now() + std::chrono::seconds(settings.command_timeout_s);

  if (ssh_channel_request_exec(channel, command) != SSH_OK) {
    if (g_interrupted.load()) return kSshInterrupted;
    complain("kest_ssh: %s refused to run a command: %s\n", session_host(session).c_str(),
             ssh_get_error(session));
    return kSshFailed;
  }

  const std::size_t kCap = capacity - 1;
  std::size_t len = 0;
  char sink[4096];  // output past the buffer is read here and dropped
  enum class End { kEof, kTimeout, kBroken, kInterrupted } end = End::kBroken;
  while (true) {
    if (g_interrupted.load()) {
      end = End::kInterrupted;
      break;
    }
    drain_stderr(channel, keep_error);
    if (ssh_channel_is_eof(channel) != 0) {
      end = End::kEof;
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      end = End::kTimeout;
      break;
    }
    const int slice = static_cast<int>(std::min<long long>(left.count(), kReadSliceMs));
    char* dst = len < kCap ? output + len : sink;
    const auto room = static_cast<uint32_t>(len < kCap ? kCap - len : sizeof sink);
    const int n = ssh_channel_read_timeout(channel, dst, room, 0, slice);
    if (n == SSH_ERROR) break;
    if (n > 0) {
      if (dst != sink) len += static_cast<std::size_t>(n);
      continue;
    }
    // Nothing this slice: either the end of output, a connection that is
    // gone, or a command that is still quiet.
    if (ssh_channel_is_eof(channel) != 0) continue;  // loop drains stderr, then ends
    if (ssh_channel_is_closed(channel) != 0 || ssh_is_connected(session) == 0) break;
  }
  output[len] = '\0';

  int rc = kSshFailed;
  switch (end) {
    case End::kEof:
      if (status != nullptr) {
        // The server sends the exit status after the end of the output;
        // libssh waits for it within the session's time-out.
        const int exit_status = ssh_channel_get_exit_status(channel);
        status->exit_status = exit_status >= 0 ? exit_status : -1;
        status->error_line = first_line(error_text);
      }
      return 0;
    case End::kTimeout:
      complain("kest_ssh: command on %s did not finish within %d s; abandoned\n",
               session_host(session).c_str(), settings.command_timeout_s);
      rc = kSshTimedOut;
      break;
    case End::kBroken:
      if (g_interrupted.load()) return kSshInterrupted;
      complain("kest_ssh: connection to %s lost while a command ran: %s\n",
               session_host(session).c_str(), ssh_get_error(session));
      rc = kSshConnectionLost;
      break;
    case End::kInterrupted:
      return kSshInterrupted;
  }
  // The command's output is incomplete: close the channel so that nothing
  // more is waited for on it; the caller still frees it.
  if (ssh_channel_is_closed(channel) == 0) ssh_channel_close(channel);
  return rc;
}
}  // namespace

int close_session_channel(ssh_channel channel) {
  if (channel == nullptr) return 0;
  if (ssh_channel_is_closed(channel) == 0) ssh_channel_close(channel);
  ssh_channel_free(channel);
  return 0;
}

int close_ssh_session(ssh_session session) {
  if (session == nullptr) return 0;
  // Out of the registry while the handle still exists: once freed, its
  // address may be another thread's new session.
  const int fd = unregister_socket(session);
  // The socket is ours (we gave it to libssh) and is closed here, once.
  // libssh closes it itself only when the connection fails under it, and
  // then forgets its number; a disconnect forgets it without closing it,
  // and ssh_free closes one it still holds. So: while libssh still names
  // our socket it is open; the disconnect says goodbye and lets go of it,
  // and it is closed after the session is freed.
  const bool open = fd >= 0 && ssh_get_fd(session) == fd;
  if (open) ssh_disconnect(session);
  ssh_free(session);
  if (open) ::close(fd);
  return 0;
}

void ssh_interrupt_all() {
  std::lock_guard<std::mutex> lock(g_sockets_mu);
  g_interrupted.store(true);
  for (const auto& [session, fd] : g_sockets) ::shutdown(fd, SHUT_RDWR);
}

void ssh_reset_interrupt() { g_interrupted.store(false); }

namespace {

class RealSshApi final : public SshApi {
 public:
  ssh_session new_session() override {
    if (!ensure_libssh()) return nullptr;
    return ssh_new();
  }
  ssh_channel new_channel(ssh_session session) override {
    if (session == nullptr) return nullptr;
      // channel_new is the name the daemon's design calls; libssh keeps it as
      // a deprecated alias of ssh_channel_new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return channel_new(session);
#pragma GCC diagnostic pop
  }
  int open_ssh_session(const char* host, const char* user, const char* password, const char* dir,
                       const char* keyfile, const char* aux, ssh_session session) override {
    return ::open_ssh_session(host, user, password, dir, keyfile, aux, session);
  }
  int open_session_channel(ssh_session session, ssh_channel channel) override {
    return ::open_session_channel(session, channel);
  }
  int read_execute_cmd(ssh_channel channel, const char* command, char* output) override {
    return ::read_execute_cmd(channel, command, output);
  }
  int read_execute_cmd_status(ssh_channel channel, const char* command, char* output,
                              SshCommandStatus* status) override {
    return ::read_execute_cmd_status(channel, command, output, status);
  }
  int read_execute_cmd_large(ssh_channel channel, const char* command, std::string& output,
                             std::size_t max_bytes) override {
    return ::read_execute_cmd_large(channel, command, output, max_bytes);
  }
  int close_session_channel(ssh_channel channel) override {
    return ::close_session_channel(channel);
  }
  int close_ssh_session(ssh_session session) override { return ::close_ssh_session(session); }
};

}  // namespace

SshApi& real_ssh_api() {
  static RealSshApi api;
  return api;
}
