// SSH session library: login, one command per channel, close. Handles are
// libssh's; sessions are per thread and never shared.
#pragma once

#include <libssh/libssh.h>

#include <cstddef>
#include <string>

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

// What a command left besides its standard output, for callers that must
// tell a command that ran and printed nothing from one that failed.
struct SshCommandStatus {
  // The exit status the server reported, or -1 when it reported none.
  int exit_status = -1;
  // The first non-empty line of standard error (the rest is drained and
  // dropped), cut to kSshErrorLineMax bytes; "" when there was none.
  std::string error_line;
};
inline constexpr std::size_t kSshErrorLineMax = 200;
// read_execute_cmd that also fills `status` (when the result is 0).
int read_execute_cmd_status(ssh_channel channel, const char* command, char* output,
                            SshCommandStatus* status);
// read_execute_cmd for an answer that may be long (a process list): up to
// `max_bytes` of standard output in `output` (the rest drained and
// dropped), without the zero byte. 0 on success.
int read_execute_cmd_large(ssh_channel channel, const char* command, std::string& output,
                           std::size_t max_bytes);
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
  // read_execute_cmd with the exit status and first error line. The default
  // knows neither (exit status -1, no error line).
  virtual int read_execute_cmd_status(ssh_channel channel, const char* command, char* output,
                                      SshCommandStatus* status) {
    if (status != nullptr) *status = SshCommandStatus{};
    return read_execute_cmd(channel, command, output);
  }
  // read_execute_cmd_large. The default reads what read_execute_cmd gives.
  virtual int read_execute_cmd_large(ssh_channel channel, const char* command, std::string& output,
                                     std::size_t max_bytes) {
    std::string buffer(kSshOutputBufferSize, '\0');
    const int rc = read_execute_cmd(channel, command, buffer.data());
    output = rc == 0 ? std::string(buffer.c_str()).substr(0, max_bytes) : std::string();
    return rc;
  }
  virtual int close_session_channel(ssh_channel channel) = 0;
  virtual int close_ssh_session(ssh_session session) = 0;
};

// The process-wide real implementation (libssh initialised once).
SshApi& real_ssh_api();
