// WMI command client: runs one `wmic` or `net rpc service` command line on
// the appliance as a shell pipeline and hands back its standard output.
//
// Credentials never travel on a command line (every local user can read the
// process list). The caller hands them over apart, as WmiCredentials, and
// writes the mark kWmiAuthFileMark where the client is to put the name of an
// authentication file: the client writes the credentials into a file of mode
// 0600 inside a private directory of mode 0700 (/tmp/kestwmi.<pid>.XXXXXX),
// puts the shell-quoted file name in place of the first occurrence of the
// mark (both `wmic` and `net` read such a file with `-A FILE`), runs the
// command, and removes file and directory before it returns.
//
// Thread safety: every call spawns and reaps its own child; calls share no
// state and may run from any number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

// Size of the output buffer: at most kWmiOutputBufferSize - 1 bytes of
// output followed by a zero byte. The caller owns and zero-fills it.
inline constexpr std::size_t kWmiOutputBufferSize = 65536;

// Stands in a command line for the authentication file's name.
inline constexpr const char* kWmiAuthFileMark = "@KEST_WMI_AUTH_FILE@";

// Login data for one device; written into the authentication file as
//   username = USER / password = PASSWORD / domain = DOMAIN (when not empty).
struct WmiCredentials {
  std::string domain;
  std::string user;
  std::string password;
};

// Runs `command` with `/bin/bash -o pipefail -c` (or `/bin/sh -c` where bash
// is missing) in a process group of its own, standard input /dev/null,
// standard error discarded. Standard output goes into `output` (at most
// 65,535 bytes plus a zero byte; the rest is read and thrown away so the
// pipeline never blocks). 0 when the pipeline exited with status 0;
// non-zero when it failed, could not start, or ran longer than the time-out
// (kestcfg wmi/timeout in seconds, default 60), in which case the whole
// process group is killed. `output` holds what was read also on failure.
// `creds` may be null when `command` holds no mark; credentials with a line
// break cannot be written to the file and make the call fail unrun.
int wmic_process_command(const char* command, char* output, const WmiCredentials* creds = nullptr);

// The same with an explicit time-out instead of the store setting.
int wmic_process_command_timeout(const char* command, char* output, const WmiCredentials* creds,
                                 std::chrono::milliseconds timeout);

// The time-out in force: kestcfg wmi/timeout (whole seconds, 1 to 86400),
// kWmiDefaultTimeout when missing or not a number. Read from the store at
// most once per kWmiTimeoutCacheTtl per thread.
inline constexpr std::chrono::seconds kWmiDefaultTimeout{60};
inline constexpr std::chrono::seconds kWmiTimeoutCacheTtl{30};
std::chrono::milliseconds wmi_command_timeout();

// A process that dies during a call (killed, or stopped while a worker was
// in a call) cannot remove its authentication file. The directories are
// named after the daemon's process id; this removes those of processes that
// no longer run (owned by this user). The client calls it once per process,
// before its first authentication file.
void wmi_remove_stale_auth_files();

// The narrow interface the Windows collector talks through, so that it can
// be driven by a fake device in tests. run() has the contract of
// wmic_process_command.
class WmiClient {
 public:
  virtual ~WmiClient() = default;
  virtual int run(const std::string& command, const WmiCredentials& creds, char* output) = 0;
};

// The process-wide real client (stateless; forwards to wmic_process_command).
WmiClient& real_wmi_client();
