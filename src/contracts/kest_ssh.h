// SSH session library: login, one command per channel, close. Handles are
// libssh's; sessions are per thread and never shared.
#pragma once

#include <libssh/libssh.h>

#include <cstddef>

// Size of the output buffer that read_execute_cmd fills: at most
// kSshOutputBufferSize - 1 bytes of output followed by a zero byte.
inline constexpr std::size_t kSshOutputBufferSize = 10240;

// Results of the calls below: 0 on success, one of these on failure, so
// that a caller can tell a device that is down from one that refuses it.
inline constexpr int kSshFailed = -1;           // anything not listed
inline constexpr int kSshUnreachable = -2;      // no TCP connection or no SSH handshake
inline constexpr int kSshLoginRefused = -3;     // credentials refused
inline constexpr int kSshHostKeyMismatch = -4;  // key changed, or unknown under "strict"
inline constexpr int kSshTimedOut = -5;         // a command ran into ssh/command_timeout
inline constexpr int kSshInterrupted = -6;      // ssh_interrupt_all() was called
inline constexpr int kSshConnectionLost = -7;   // the session broke while a command ran

// Connects to `host` (ssh/port setting), verifies its host key against the
// known_hosts file `aux` (accept-new or strict, ssh/hostkeys setting) and
// authenticates as `user` with `password`, or, when the password is empty,
// with the private key `dir`/`keyfile`; empty credentials log in as the
// user the daemon runs as, with that key. One authentication attempt: the
// password method, or keyboard-interactive where the server offers no
// password method. 0 when logged in.
int open_ssh_session(const char* host, const char* user, const char* password, const char* dir,
                     const char* keyfile, const char* aux, ssh_session session);
// 0 when the channel is open and ready to run one command.
int open_session_channel(ssh_session session, ssh_channel channel);
// Runs `command`; its standard output (cut at kSshOutputBufferSize - 1
// bytes, the rest drained) stands in `output` followed by a zero byte.
// Bounded by the ssh/command_timeout setting. 0 on success.
int read_execute_cmd(ssh_channel channel, const char* command, char* output);
int close_session_channel(ssh_channel channel);
// Disconnects and frees; a null handle does nothing.
int close_ssh_session(ssh_session session);

// For the daemon's stop: every connect, key exchange, authentication and
// command under way on any session fails at once (kSshInterrupted), and so
// does every later one. Thread safe; safe to call more than once.
void ssh_interrupt_all();
// Undoes ssh_interrupt_all() (tests that stop and start again).
void ssh_reset_interrupt();

// The seven SSH calls a collector makes, behind one interface so a
// collector can be driven by a fake device in tests. The real one forwards
// to libssh and the functions above.
class SshApi {
 public:
  virtual ~SshApi() = default;
  virtual ssh_session new_session() = 0;                     // ssh_new
  virtual ssh_channel new_channel(ssh_session session) = 0;  // channel_new
  virtual int open_ssh_session(const char* host, const char* user, const char* password,
                               const char* dir, const char* keyfile, const char* aux,
                               ssh_session session) = 0;
  virtual int open_session_channel(ssh_session session, ssh_channel channel) = 0;
  virtual int read_execute_cmd(ssh_channel channel, const char* command, char* output) = 0;
  virtual int close_session_channel(ssh_channel channel) = 0;
  virtual int close_ssh_session(ssh_session session) = 0;
};

// The process-wide real implementation (libssh initialised once).
SshApi& real_ssh_api();
