// WMI command client: runs one `wmic` or `net rpc service` command line on
// the appliance as a shell pipeline and hands back its standard output and
// the start of its standard error.
//
// Credentials: the command line names the login (`-U 'DOMAIN/USER'`), which
// is no secret; the password never travels on an argument list or in an
// environment variable (every local user can read argument lists, and
// environments leak into crash reports and child processes). It reaches the
// child on a pipe, as Samba's clients (`wmic`, `net`) read it: the pipe is
// the child's descriptor 3 and `PASSWD_FD=3` is set in the child's
// environment only. The clients read that descriptor up to a newline, a zero
// byte or the end, at most 127 bytes; the password is written without a line
// end and the pipe closed, so its bytes arrive exactly, blanks included. A
// password those clients cannot read whole (longer than 127 bytes, or
// holding a newline or a zero byte) fails the call unrun
// (kWmiPasswordUnusable) rather than being cut. An empty password opens no
// pipe: the caller then writes `-U 'DOMAIN/USER%'`, which Samba's clients
// take as "the password is empty" without asking for one.
//
// The child has only descriptors 0 (/dev/null), 1 (output), 2 (error) and,
// with a password, 3: nothing the daemon holds open (store, SSH sockets,
// other children's pipes) is inherited. `PASSWD`, `PASSWD_FD`,
// `PASSWD_FILE`, `KEST_STORE` and `KEST_KEY` of the daemon's own
// environment are never passed on.
//
// Thread safety: calls may run from any number of threads at once; each
// spawns and reaps its own child. The only state shared between calls is the
// registry of running children that wmi_interrupt_all() uses (guarded by a
// mutex) and the time-out setting cached per thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// Size of the output buffer: at most kWmiOutputBufferSize - 1 bytes of
// output followed by a zero byte. The caller owns and zero-fills it.
inline constexpr std::size_t kWmiOutputBufferSize = 65536;

// How much of a child's standard error is kept for the caller (the rest is
// read and dropped).
inline constexpr std::size_t kWmiErrorKeep = 4096;

// The longest password Samba's clients read from PASSWD_FD.
inline constexpr std::size_t kWmiMaxPassword = 127;

// Results of a call. 0 is success; a positive value is the pipeline's exit
// status (128 + signal number when a signal ended it); the negative values
// are the client's own:
inline constexpr int kWmiStartFailed = -1;       // no child could be started
inline constexpr int kWmiTimedOut = -2;          // killed at the time-out
inline constexpr int kWmiStopped = -3;           // the daemon is stopping
inline constexpr int kWmiPasswordUnusable = -4;  // not run: the password cannot be passed

// Runs `command` with `/bin/bash -o pipefail -c` (or `/bin/sh -c` where bash
// is missing) in a process group of its own, standard input /dev/null. The
// pipeline's standard output goes into `output` (at most 65,535 bytes plus a
// zero byte; the rest is read and thrown away so the pipeline never blocks).
// `password` (may be empty) reaches the child on descriptor 3 as described
// above. When `error` is not null it receives the first kWmiErrorKeep bytes
// of the pipeline's standard error, or the reason of a call refused unrun.
// Returns 0 when the pipeline exited with status 0, else one of the results
// above; on a time-out (kestcfg wmi/timeout in seconds, default 60) the whole
// process group is killed. `output` holds what was read also on failure.
int wmic_process_command(const char* command, char* output, std::string_view password = {},
                         std::string* error = nullptr);

// The same with an explicit time-out instead of the store setting.
int wmic_process_command_timeout(const char* command, char* output, std::string_view password,
                                 std::string* error, std::chrono::milliseconds timeout);

// For the daemon's stop: kills the whole process group of every child that
// runs at this moment (their calls return kWmiStopped at once), and makes
// every later call return kWmiStopped without starting anything. Safe to
// call from any thread, any number of times; never blocks on a child.
void wmi_interrupt_all();

// Lets calls run again after wmi_interrupt_all(). For tests; the daemon never
// calls it.
void wmi_interrupt_reset();

// The library's settings, handed over by the daemon once per pass from the
// store's wmi section (the library never reads the store): the time-out of
// one call, and the client program as set (empty: automatic). A client
// that is neither a plain name nor an absolute path of plain characters
// (wmi_client_name_ok) is ignored. Until the first call, the defaults.
// Thread safe.
inline constexpr std::chrono::seconds kWmiDefaultTimeout{60};
void wmi_configure(std::chrono::milliseconds timeout, const std::string& client);
// The time-out in force.
std::chrono::milliseconds wmi_command_timeout();
// The WMI client program the Windows collector names in its command lines:
// the configured one (a program name looked up on PATH, or an absolute
// path), else `kest-wmic` (this project's client, served by the resident
// sessions).
std::string wmi_client_program();
// Whether `name` may be stored as wmi/client: empty (automatic), a name of
// letters, digits and . _ - + (not starting with '-'), or an absolute path
// of those and '/'.
bool wmi_client_name_ok(const std::string& name);

// Resident sessions. While a WmiSession lives on a thread, the calls of that
// thread that the per-call client would run as `kest-wmic ARGS... | REST`
// (and `net rpc service status|start NAME ...` when services are served in
// the session) go to one resident helper, `kest-wmic --serve`: its first call
// opens one DCOM activation and one NTLM login to the host, and every later
// call of the session reuses them. REST, the rest of the pipeline, runs in
// the shell as before with the helper's answer as its input, so the caller
// gets the output, error text and result the per-call client would give.
// The password reaches the helper only in the frame that opens the
// session, over the socket pair that is its standard input; never on an
// argument list or in an environment. A call that overruns the time-out
// kills its helper (kWmiTimedOut) and the session's next call starts on a
// fresh one (a new login); wmi_interrupt_all() kills every helper. When the
// session ends, its helper logs off and waits for the next session (a few
// stay warm; more than needed end after two idle minutes).
//
// Sessions serve only while the client setting is automatic (empty): a
// client named by the setting runs per call, as does every call of a
// thread without a session, and every command line the shell would read
// otherwise than as plain words (see wmi_route.h).
namespace kest::wmi::detail {
struct SessionState;
}
class WmiSession {
 public:
  // Becomes the calling thread's session (an outer one comes back when
  // this one ends).
  WmiSession();
  // Ends the helper's session (logs off) and hands the helper back.
  ~WmiSession();
  WmiSession(const WmiSession&) = delete;
  WmiSession& operator=(const WmiSession&) = delete;
  kest::wmi::detail::SessionState& state() { return *state_; }

 private:
  std::unique_ptr<kest::wmi::detail::SessionState> state_;
  WmiSession* outer_;
};

// The most helpers at once (at least 1; the daemon hands over its "wmi
// helpers" setting, by default its number of workers), and whether service
// calls go to the session (impacket's MS-SCMR) or run `net` per call.
void wmi_configure_sessions(unsigned helpers, bool services_in_session);

struct WmiHelperCounts {
  unsigned live = 0;          // helpers that exist
  unsigned idle = 0;          // of which waiting for a session
  std::uint64_t started = 0;  // helpers started so far
};
WmiHelperCounts wmi_helper_counts();
// Ends the idle helpers (for tests; the daemon's stop is wmi_interrupt_all).
void wmi_helpers_shutdown();

// The narrow interface the Windows collector talks through, so that it can
// be driven by a fake device in tests. run() has the contract of
// wmic_process_command.
class WmiClient {
 public:
  virtual ~WmiClient() = default;
  virtual int run(const std::string& command, std::string_view password, char* output,
                  std::string* error) = 0;
};

// The process-wide real client (stateless; forwards to wmic_process_command).
WmiClient& real_wmi_client();
