#include "linux/linux_zadirozarev.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string_view>
#include <utility>

#include "collect/command_pattern.h"
#include "collect/exit_flag.h"
#include "collect/shared.h"
#include "contracts/kest_utils.h"
#include "linux/parsers.h"
#include "metrics/metrics.h"

namespace lt = kest::linux_text;

namespace {

// The command lines of one cycle, sent byte for byte as written here.
// parse_output recognises each output by the exact text of its command line,
// and the lines are the fixed, known interface to the devices: the odd bytes
// (double blanks, "&&tail" without a blank, the glued `$1" "$9`) are harmless
// to the shell and stay. Do not tidy them.

// Per-processor lines of /proc/stat, twice, one second apart; the summary
// "cpu " line is left out by 'cpu[0-9]'.
constexpr std::string_view kCpuCommand =
    R"cmd(cat /proc/stat | grep 'cpu[0-9]' && echo "--" && sleep 1 && cat /proc/stat | grep 'cpu[0-9]')cmd";
constexpr std::string_view kThermalCommand = "ls /proc/acpi/thermal_zone";
// "<device> <use>%" for every mounted partition of a disk that the kernel
// log calls a removable disk and that is mounted under a media directory.
constexpr std::string_view kRemovableCommand =
    R"cmd(for usb_info in `dmesg | grep "removable disk" | awk '{print $3}' | uniq -u |  cut -c2-4`;  do  df | grep $usb_info | grep "media" | awk '{print $1,$5}';  done)cmd";
constexpr std::string_view kMemTotalCommand =
    R"cmd(free -m | grep -E "Mem:" | awk '{print $2}')cmd";
constexpr std::string_view kMajorFaultsCommand =
    R"cmd(ps xo maj_flt | awk '{SUM+=$1} END {print SUM}')cmd";
// "<interface> <received> <transmitted>" for every eth interface that has
// sent anything, twice, one second apart; the sed joins "eth0:  123" into
// "eth0:123" so that awk's $9 is the transmitted-bytes column.
constexpr std::string_view kNetworkCommand =
    R"cmd(tail -n +3 /proc/net/dev | grep eth | grep -vi "peth" |  sed 's/: */:/g' | awk '{if ($9 > 0) print $1" "$9}'| cut -d":" -f1,2  --output-delimiter=" "  && sleep 1 && echo "--" &&tail -n +3 /proc/net/dev | grep eth | grep -vi "peth" |  sed 's/: */:/g' | awk '{if ($9 > 0)print $1" "$9}'| cut -d":" -f1,2  --output-delimiter=" ")cmd";
// Partition names from the fourth line of /proc/partitions on.
constexpr std::string_view kPartitionsCommand =
    R"cmd(cat /proc/partitions | awk 'NR>3 {print $4}')cmd";

// Every mounted local filesystem with its type, size and available space,
// in one answer (see parse_filesystems). -l leaves out network mounts
// without asking their servers (a hung NFS server cannot hold the poll);
// the -x types are left out by the parser too and only keep the answer
// short on hosts with many of them (snaps, containers).
constexpr std::string_view kFilesystemsCommand =
    "LC_ALL=C df -P -T -l -x tmpfs -x devtmpfs -x overlay -x squashfs";

// Every process with its full command line, for the watches by command
// line; one answer per poll serves them all. Read up to kProcessListMax
// bytes (a busy host's list is far longer than the working buffer).
constexpr std::string_view kProcessArgsCommand = "ps -eo pid=,args=";
constexpr std::size_t kProcessListMax = 4 << 20;

// What the host calls itself; asked once, at the first poll that reaches it.
constexpr std::string_view kHostnameCommand = "uname -n";

// Fallbacks for current hosts. Each is sent only when the designed command
// above yields nothing usable, once per poll, and reads the same facts
// where current systems keep them; its answer has the designed answer's
// form, so the same parser reads it.
//
// Network links named as systemd names Ethernet, WLAN and WWAN links (en*,
// wl*, ww*; eth* as well), each that has transmitted bytes, twice, one second
// apart: "<interface> <received> <transmitted>". The sub() splits the name
// off however /proc/net/dev glues it to the first counter.
constexpr std::string_view kNetworkFallbackCommand =
    R"cmd(awk 'NR>2 {sub(/:/," "); if ($1 ~ /^(en|wl|ww|eth)/ && $10 > 0) print $1, $2, $10}' /proc/net/dev && sleep 1 && echo "--" && awk 'NR>2 {sub(/:/," "); if ($1 ~ /^(en|wl|ww|eth)/ && $10 > 0) print $1, $2, $10}' /proc/net/dev)cmd";
// Removable disks by the kernel's own flag, and their partitions mounted
// under a media directory: "<device> <use>%" as the designed command prints.
// (The designed command takes the third word of dmesg lines, which printk
// time stamps have made "sd" or "2:0:0:0:" for years.)
constexpr std::string_view kRemovableFallbackCommand =
    R"cmd(for d in /sys/block/*; do [ "$(cat "$d/removable" 2>/dev/null)" = 1 ] || continue; df -P | awk -v n="${d##*/}" '$1 ~ ("^/dev/" n "p?[0-9]*$") && $6 ~ /media/ {print $1, $5}'; done)cmd";

// Follow-up commands of the memory parser, in the order they are tried.
// First the kernel's own figure: MemTotal - MemAvailable in MB, what current
// free calls used; it prints nothing on a kernel without MemAvailable (before
// 3.14). Then the used column of the "-/+ buffers/cache:" line of old free,
// then that of current free's "Mem:" line; see parse_memory_usage.
constexpr std::string_view kMemAvailableCommand =
    R"cmd(awk '/^MemTotal:/ {t = $2} /^MemAvailable:/ {a = $2; f = 1} END {if (f) printf "%.3f\n", (t - a) / 1024}' /proc/meminfo)cmd";
constexpr std::string_view kMemUsedCommand =
    R"cmd(free -m | grep -E "cache:" | awk '{print $3}')cmd";
constexpr std::string_view kMemUsedFallbackCommand =
    R"cmd(free -m | grep -E "Mem:" | awk '{print $3}')cmd";

// Where the device keeps the tools the follow-ups and monitors run, asked
// once per job before the first of them. An SSH login's PATH often lacks
// /usr/sbin and /sbin (Debian gives an unprivileged login
// /usr/local/bin:/usr/bin:/bin:/usr/games), where service, ethtool and hdparm
// live, and a pipeline hides the shell's "not found": its last command
// prints as if the tool had answered nothing. One line per tool: "<tool> ="
// when the login's PATH finds it, "<tool> <path>" when only those
// directories hold it, "<tool> -" when neither does.
constexpr std::string_view kToolProbeCommand =
    R"cmd(for t in service systemctl top ethtool hdparm sudo; do if command -v "$t" >/dev/null 2>&1; then echo "$t ="; else p=$(PATH="$PATH:/usr/sbin:/sbin"; command -v "$t" 2>/dev/null) && echo "$t $p" || echo "$t -"; fi; done)cmd";

constexpr const char* kKeyFile = "id_dsa";

// Every text spliced into a command line below comes from the store
// (process and service names) or from the device (partition and interface
// names). Each is passed through shell_quote so that it stays one shell word
// and cannot add commands; all other bytes are the fixed text of the line.

std::string size_query(const std::string& partition) {
  return "df /dev/" + lt::shell_quote(partition) +
         R"cmd( | awk '{print $1,$2,$4}' | awk 'NR > 1')cmd";
}

// `tool` in the builders below is the word that runs the tool on this
// device: its name (the designed line, byte for byte) or its full path.

std::string serial_query(const std::string& tool, const std::string& partition) {
  return tool + " -I /dev/" + lt::shell_quote(partition) +
         R"cmd( | grep "Serial Number:" |awk -F"Serial Number:" '{print $2}')cmd";
}

std::string speed_query(const std::string& tool, const std::string& interface) {
  return tool + " " + lt::shell_quote(interface) +
         R"cmd( | grep Speed | awk '{print $2}'| cut -d"M" -f1)cmd";
}

// The words of `names` for a shell's for-list, each quoted.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) list += " " + lt::shell_quote(name);
  return list;
}

// Serial numbers from udev (lsblk, as any user may run it) for partitions
// whose drive hdparm gave none (hdparm -I needs root): the serial of the
// partition's parent disk. "<partition> <serial>" a line.
std::string serial_fallback_query(const std::vector<std::string>& partitions) {
  return "for p in" + quoted_list(partitions) +
         R"cmd(; do k=$(lsblk -no PKNAME "/dev/$p" 2>/dev/null | head -n 1); echo "$p $(lsblk -dno SERIAL "/dev/${k:-$p}" 2>/dev/null)"; done)cmd";
}

// The size query's answer for partitions past the per-name bound, in one
// command: "<partition> <filesystem> <size> <available>" a line.
std::string size_batch_query(const std::vector<std::string>& partitions) {
  return "for p in" + quoted_list(partitions) +
         R"cmd(; do echo "$p $(df "/dev/$p" 2>/dev/null | awk 'NR == 2 {print $1,$2,$4}')"; done)cmd";
}

// Link speeds in Mbit/s from sysfs for interfaces that ethtool gave none
// for (not installed, or "Unknown!"). "<interface> <speed>" a line; WLAN
// and virtual links answer nothing or -1.
std::string speed_fallback_query(const std::vector<std::string>& interfaces) {
  return "for i in" + quoted_list(interfaces) +
         R"cmd(; do echo "$i $(cat "/sys/class/net/$i/speed" 2>/dev/null)"; done)cmd";
}

// `pid` goes inside the awk program, not as a shell word: the caller admits
// only digits.
std::string health_check_command(const std::string& tool, const std::string& pid) {
  return tool + " -b -n1 | tail -n +8 | awk '{if ($1 == " + pid + ") print $1,$9,$10,$12}'";
}

// The words the health check and the id search read ($1, $9, $10, $12) of
// top's header line, the seventh: "PID %CPU %MEM COMMAND" from procps top.
std::string top_layout_command(const std::string& tool) {
  return tool + R"cmd( -b -n1 | sed -n 7p | awk '{print $1, $9, $10, $12}')cmd";
}

// The name stays a grep -P pattern; quoting only keeps the shell out of it,
// and -e keeps grep from reading it as an option. No blank between the
// pattern and the pipe.
std::string id_search_command(const std::string& tool, const std::string& name) {
  return tool + " -b -n1 | tail -n +8 | grep -P -e " + lt::shell_quote(name) +
         "| awk '{print $1, $12}'";
}

// Whether the filesystem df answered with is the partition under another
// name (/dev/mapper/..., /dev/root): the device numbers of both names, one
// line each.
std::string same_device_query(const std::string& partition, const std::string& filesystem) {
  return "stat -L -c %t:%T /dev/" + lt::shell_quote(partition) + " " + lt::shell_quote(filesystem) +
         " 2>/dev/null";
}

// The number of lines of the status report that say the service runs. A
// report line such as "cron is not running" also contains "running": the
// second grep drops the lines that say the opposite. The trailing blank is
// part of the line.
std::string service_status_command(const std::string& tool, const std::string& name) {
  return tool + " " + lt::shell_quote(name) +
         R"cmd( status 2> /dev/null| grep running | grep -Eiv "not running|stopped|dead|inactive" | wc -l )cmd";
}

std::string service_start_command(const std::string& tool, const std::string& name) {
  return tool + " " + lt::shell_quote(name) + " start";
}

// On a host without `service` (RHEL 9 without initscripts-service):
// systemctl prints "active" for a running unit, another word otherwise.
std::string systemctl_status_command(const std::string& tool, const std::string& name) {
  return tool + " is-active " + lt::shell_quote(name);
}

std::string systemctl_start_command(const std::string& tool, const std::string& name) {
  return tool + " start " + lt::shell_quote(name);
}

// A start refused for want of rights, as init scripts, systemctl and sudo
// say it.
bool says_not_permitted(const SshCommandStatus& status, const std::string& line) {
  if (status.exit_status == 4) return true;  // LSB: insufficient privilege
  std::string lower = line;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* phrase :
       {"permission denied", "not permitted", "access denied", "authentication is required",
        "must be root", "password is required", "not allowed", "not in the sudoers"}) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

using kest::journal::failure_priority;
using kest::journal::Priority;

void say(std::string_view message, Priority priority) {
  say_lines(std::string(message) + '\n', priority);
}

// What a start that left its service stopped said: the first line of its
// standard error, else of its output, else its exit status; printable and
// at most kSshErrorLineMax bytes.
std::string start_error(const SshCommandStatus& status, const std::string& output) {
  std::string line = status.error_line;
  if (line.empty()) {
    const std::vector<std::string> lines = lt::split_lines(output);
    if (!lines.empty()) line = lines.front();
  }
  if (line.empty()) {
    line = status.exit_status > 0 ? "exit status " + std::to_string(status.exit_status)
                                  : "still not running";
  }
  return printable(line, kSshErrorLineMax);
}

// What a failed login says about the device.
PollFailure login_failure(int rc) {
  switch (rc) {
    case kSshLoginRefused:
      return PollFailure::kLoginRefused;
    case kSshHostKeyMismatch:
      return PollFailure::kHostKeyMismatch;
    default:
      return PollFailure::kUnreachable;
  }
}

// A channel that is closed when the scope ends.
class ChannelGuard {
 public:
  ChannelGuard(SshApi& ssh, ssh_channel channel) : ssh_(ssh), channel_(channel) {}
  ~ChannelGuard() { ssh_.close_session_channel(channel_); }
  ChannelGuard(const ChannelGuard&) = delete;
  ChannelGuard& operator=(const ChannelGuard&) = delete;

 private:
  SshApi& ssh_;
  ssh_channel channel_;
};

}  // namespace

LinuxZadirozarev::LinuxZadirozarev(std::string guid, std::string ip, std::string user,
                                   std::string password, SshApi& ssh)
    : ssh_(ssh) {
  device_guid = std::move(guid);
  ip_address = std::move(ip);
  username = std::move(user);
  this->password = std::move(password);
  kest_wipe(password);  // what the move left in the argument
  ssh_dir_path.clear();
  ssh_aux_path.clear();
  for (std::string_view command :
       {kCpuCommand, kThermalCommand, kRemovableCommand, kMemTotalCommand, kMajorFaultsCommand,
        kNetworkCommand, kPartitionsCommand, kFilesystemsCommand}) {
    commands.emplace_back(command);
  }
  kest_get_ssh_dir_path(ssh_dir_path, ssh_aux_path);
}

bool LinuxZadirozarev::open_session(ssh_session& session) {
  session = nullptr;
  // After a refused login, an unreachable device or a time-out the job is
  // over: no further login in this pass (each refused one counts against
  // the account on the device).
  if (job_ended()) return false;
  if (exit_flag.load() != 0) {
    end_job(PollFailure::kNone);
    return false;
  }
  session = ssh_.new_session();
  if (session == nullptr) {
    say("Error while creating session handle ", failure_priority());
    note_partial();
    return false;
  }
  const int rc =
      ssh_.open_ssh_session(ip_address.c_str(), username.c_str(), password.c_str(),
                            ssh_dir_path.c_str(), kKeyFile, ssh_aux_path.c_str(), session);
  if (rc != 0) {
    if (rc == kSshInterrupted || exit_flag.load() != 0) {
      end_job(PollFailure::kNone);  // the daemon is stopping
      return false;
    }
    say("open_ssh_session failed ", failure_priority());
    end_job(login_failure(rc));
    return false;
  }
  reached = true;
  return true;
}

LinuxZadirozarev::~LinuxZadirozarev() { ssh_.close_ssh_session(session_); }

ssh_session LinuxZadirozarev::job_session() {
  if (session_ != nullptr) return session_;
  if (login_tried_) return nullptr;  // a failed login is not tried again in the job
  login_tried_ = true;
  kest_store_release_idle();  // no store connection held while the device is waited for
  ssh_session session = nullptr;
  if (!open_session(session)) {
    ssh_.close_ssh_session(session);
    return nullptr;
  }
  session_ = session;
  if (auto* m = kest::metrics::active()) m->ssh_login();
  return session_;
}

LinuxZadirozarev::RunResult LinuxZadirozarev::run(ssh_session session, const std::string& command,
                                                  std::string& output, SshCommandStatus* status,
                                                  std::size_t large) {
  if (job_ended()) return RunResult::kEnded;
  if (exit_flag.load() != 0) {
    end_job(PollFailure::kNone);
    return RunResult::kEnded;
  }
  // A step that fails because the daemon is stopping (its socket was shut
  // down) says nothing about the device.
  const auto failed = [this](const char* message) {
    if (exit_flag.load() != 0) {
      end_job(PollFailure::kNone);
      return RunResult::kEnded;
    }
    say(message, failure_priority());
    note_partial();
    return RunResult::kFailed;
  };
  kest_store_release_idle();  // no store connection held while the device is waited for
  char buffer[kSshOutputBufferSize];
  std::memset(buffer, 0, sizeof buffer);
  ssh_channel channel = ssh_.new_channel(session);
  if (channel == nullptr) return failed("Cannot create session channel ");
  ChannelGuard channel_guard(ssh_, channel);
  if (ssh_.open_session_channel(session, channel) != 0) {
    return failed("open_session_channel failed ");
  }
  const int rc = large != 0 ? ssh_.read_execute_cmd_large(channel, command.c_str(), output, large)
                 : status != nullptr
                     ? ssh_.read_execute_cmd_status(channel, command.c_str(), buffer, status)
                     : ssh_.read_execute_cmd(channel, command.c_str(), buffer);
  if (rc != 0) {
    if (rc == kSshInterrupted || exit_flag.load() != 0) {
      end_job(PollFailure::kNone);
      return RunResult::kEnded;
    }
    switch (rc) {
      case kSshTimedOut:
        // A device that lets one command run into its time-out would cost
        // one time-out per command: the job ends here.
        say("read_execute_cmd failed", failure_priority());
        end_job(PollFailure::kTimeout);
        return RunResult::kEnded;
      case kSshConnectionLost:
        say("read_execute_cmd failed", failure_priority());
        end_job(PollFailure::kUnreachable);
        return RunResult::kEnded;
      default:
        return failed("read_execute_cmd failed");
    }
  }
  // The text ends at the first zero byte. The library promises one inside
  // the buffer; the bound keeps a library that breaks the promise from
  // making us read past the buffer, and keeps the output at 10239 bytes.
  if (large == 0) output.assign(buffer, strnlen(buffer, sizeof buffer - 1));
  return output.empty() ? RunResult::kEmpty : RunResult::kOk;
}

bool LinuxZadirozarev::run_command(ssh_session session, const std::string& command,
                                   std::string& output) {
  return run(session, command, output) == RunResult::kOk;
}

bool LinuxZadirozarev::collect() {
  // A stop asked for before the cycle begins: no login at all. (The stop
  // is said once, by the signal thread; what each job says of it is debug.)
  if (exit_flag.load() != 0) {
    say("Received exit signal... ", Priority::kDebug);
    end_job(PollFailure::kNone);
    return false;
  }
  const ssh_session session = job_session();
  bool result = session != nullptr;
  if (!result) return result;
  for (const std::string& command : commands) {
    std::string output;
    if (exit_flag.load() != 0) {
      say("Received exit signal... ", Priority::kDebug);
      end_job(PollFailure::kNone);
      break;
    }
    const RunResult run_result = run(session, command, output);
    result = run_result == RunResult::kOk;
    if (result) {
      parse_output(command, output);
      if (job_ended()) break;  // a follow-up ended it
    } else {
      if (run_result == RunResult::kEnded && exit_flag.load() != 0) {
        say("Received exit signal... ", Priority::kDebug);
        break;
      }
      // An answer of nothing is what a healthy host gives to some of the
      // lines (no thermal zones, no removable disks): said at debug.
      say("Failed getinfo_ssh_action for the command : " + command,
          run_result == RunResult::kEmpty ? Priority::kDebug : failure_priority());
      if (run_result == RunResult::kEnded) break;
    }
    run_fallback(session, command, run_result, output);
    if (job_ended()) break;
  }
  if (known_hostname.empty() && !job_ended()) {
    std::string name;
    if (run(session, std::string(kHostnameCommand), name) == RunResult::kOk) {
      reported_hostname = lt::parse_hostname(name);
    }
  }
  return result;
}

// Current hosts answer some designed command lines with nothing usable
// for reasons that say nothing about the host's state; then one more
// command reads the same facts where they are kept today.
void LinuxZadirozarev::run_fallback(ssh_session session, const std::string& command,
                                    RunResult designed, const std::string& output) {
  std::string fallback_output;
  if (command == kNetworkCommand) {
    // Only an eth* line is an answer: a host with en*/wl* names prints
    // nothing, a container host only its veth* links.
    if (designed == RunResult::kOk ? lt::has_ethernet_interface(output)
                                   : designed != RunResult::kEmpty) {
      return;
    }
    if (run(session, std::string(kNetworkFallbackCommand), fallback_output) == RunResult::kOk) {
      parse_network_usage(fallback_output);
    }
  } else if (command == kRemovableCommand) {
    if (designed != RunResult::kEmpty) return;
    if (run(session, std::string(kRemovableFallbackCommand), fallback_output) == RunResult::kOk) {
      parse_removable_disks(fallback_output);
    }
  }
}

std::optional<std::string> LinuxZadirozarev::tool(const std::string& name) {
  if (!tools_asked_) {
    tools_asked_ = true;
    const ssh_session session = job_session();
    std::string answer;
    if (session != nullptr &&
        run(session, std::string(kToolProbeCommand), answer) == RunResult::kOk) {
      for (const auto& [tool_name, place] : lt::parse_tool_probe(answer)) {
        using Kind = lt::tool_place_t::Kind;
        tools_[tool_name] = place.kind == Kind::kOnPath ? std::optional<std::string>(tool_name)
                            : place.kind == Kind::kAt   ? std::optional<std::string>(place.path)
                                                        : std::nullopt;
      }
    }
  }
  const auto it = tools_.find(name);
  return it == tools_.end() ? std::optional<std::string>(name) : it->second;
}

bool LinuxZadirozarev::has_tool(const std::string& name) {
  tool(name);
  const auto it = tools_.find(name);
  return it != tools_.end() && it->second.has_value();
}

void LinuxZadirozarev::parse_output(const std::string& command, const std::string& output) {
  if (command == kCpuCommand) {
    parse_cpu_usage(output);
  } else if (command == kRemovableCommand) {
    parse_removable_disks(output);
  } else if (command == kMemTotalCommand) {
    parse_memory_usage(output);
  } else if (command == kNetworkCommand) {
    parse_network_usage(output);
  } else if (command == kPartitionsCommand) {
    parse_partitions(output);
  } else if (command == kFilesystemsCommand) {
    disk_free = lt::parse_filesystems(output);
  }
  // The thermal-zone listing and the major-fault sum are run and not used.
}

void LinuxZadirozarev::parse_cpu_usage(const std::string& output) {
  cpu_stats = lt::parse_cpu_samples(output);
}

// The memory record is made only from both answers: without the used
// figure there is no record (a record of zeros would replace the stored
// one), and the stored memory row stays as it was.
void LinuxZadirozarev::parse_memory_usage(const std::string& output) {
  mem_stats.clear();
  const std::optional<double> total = lt::first_line_number(output);
  if (!total || !(*total > 0)) return;

  const ssh_session session = job_session();
  if (session == nullptr) return;
  std::string used_text;
  // Used memory is MemTotal - MemAvailable wherever the kernel has it: old
  // free's "cache:" arithmetic counts shared memory (tmpfs, a database's
  // buffers) as free cache, so one fleet would read two meanings.
  RunResult used_run = run(session, std::string(kMemAvailableCommand), used_text);
  if (used_run == RunResult::kEmpty) {
    used_run = run(session, std::string(kMemUsedCommand), used_text);
  }
  if (used_run == RunResult::kEmpty) {
    // free from procps-ng 3.3.10 on prints no "-/+ buffers/cache:" line, so
    // the query above prints nothing. The used column of its "Mem:" line
    // already leaves out buffers and page cache, the same figure the old
    // line gave; ask for it on this same session.
    used_run = run(session, std::string(kMemUsedFallbackCommand), used_text);
  }
  if (used_run == RunResult::kEmpty) note_partial();
  if (used_run != RunResult::kOk) return;
  const std::optional<double> used = lt::first_line_number(used_text);
  if (!used || *used < 0 || *used > *total) return;
  mem_stats.push_back(lt::memory_record(*total, *used));
}

void LinuxZadirozarev::parse_removable_disks(const std::string& output) {
  removable_disks = lt::parse_removable_disks(output);
}

// A partition is recorded when df's answer is about the partition itself
// (not about the filesystem that holds /dev, which is what df reports for a
// partition that is not mounted) and its drive has a serial number. A
// follow-up that fails to run leaves the stored partition rows as they were:
// an incomplete list would replace them.
void LinuxZadirozarev::parse_partitions(const std::string& output) {
  partitions.clear();
  const ssh_session session = job_session();
  if (session == nullptr) return;
  std::vector<partition_info_t> found;
  std::vector<std::string> without_serial;  // partitions hdparm gave no serial for
  bool hdparm_missing = false;              // a serial query was not sent: the device lacks hdparm
  const auto failed = [](RunResult r) { return r == RunResult::kFailed || r == RunResult::kEnded; };
  std::vector<std::string> names = lt::parse_partition_names(output);
  // Past the per-name bound the sizes come in one command; a partition
  // whose df answer is about another filesystem is then taken for not
  // mounted (no same-device check).
  std::map<std::string, std::string> batch;
  std::vector<std::string> past;
  if (names.size() > kPerNameCommands) {
    past.assign(names.begin() + kPerNameCommands, names.end());
    std::string answer;
    const RunResult r = run(session, size_batch_query(past), answer);
    if (failed(r)) return;
    if (r == RunResult::kOk) batch = lt::parse_name_lines(answer, past);
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    std::string size_text;
    RunResult r = RunResult::kEmpty;
    if (i < kPerNameCommands) {
      r = run(session, size_query(name), size_text);
    } else if (const auto it = batch.find(name); it != batch.end()) {
      size_text = it->second;
      r = RunResult::kOk;
    }
    if (failed(r)) return;
    if (r != RunResult::kOk) continue;
    if (i >= kPerNameCommands && !lt::df_names_partition(lt::df_filesystem(size_text), name)) {
      continue;
    }
    std::optional<std::string> used = lt::df_used_percent(size_text);
    if (!used) continue;
    const std::string filesystem = lt::df_filesystem(size_text);
    if (!lt::df_names_partition(filesystem, name)) {
      if (!lt::df_may_be_same_device(filesystem)) continue;
      std::string same;
      r = run(session, same_device_query(name, filesystem), same);
      if (failed(r)) return;
      if (r != RunResult::kOk || !lt::same_device_answer(same)) continue;
    }
    std::string serial_text;
    // Past the bound the serials come from udev, for all of them at once.
    const std::optional<std::string> hdparm = tool("hdparm");
    hdparm_missing = !hdparm;
    r = hdparm && found.size() < kPerNameCommands
            ? run(session, serial_query(*hdparm, name), serial_text)
            : RunResult::kEmpty;
    if (failed(r)) return;
    std::optional<std::string> serial =
        r == RunResult::kOk ? lt::parse_serial(serial_text) : std::nullopt;
    // Filled in below from udev when hdparm gives none.
    found.push_back({serial.value_or(""), name, std::move(*used)});
    if (!serial) without_serial.push_back(name);
  }
  if (!without_serial.empty()) {
    std::string answer;
    const RunResult r = run(session, serial_fallback_query(without_serial), answer);
    if (failed(r)) return;
    const std::map<std::string, std::string> serials =
        lt::parse_name_values(answer, without_serial);
    for (partition_info_t& p : found) {
      if (!p.disk.empty()) continue;
      const auto it = serials.find(p.partition);
      if (it != serials.end()) p.disk = it->second;
    }
  }
  // A partition whose drive has no serial number from either source gets
  // no row.
  const auto before = found.size();
  std::erase_if(found, [](const partition_info_t& p) { return p.disk.empty(); });
  if (found.size() != before && hdparm_missing) note_partial("hdparm not found");
  partitions = std::move(found);
}

// One record per interface found in both samples by name whose counters
// grew. The link speed comes from a follow-up per interface (ethtool), and
// for the links it gives none for (not installed, not on the monitoring
// account's PATH, "Unknown!") from one more command that reads sysfs; when
// one of them cannot run (login refused, time-out, lost connection) no
// network record is made at all, and the stored network rows stay as they
// were. A link whose speed neither knows gets its byte counts and an empty
// utilisation, never one against a made-up speed.
void LinuxZadirozarev::parse_network_usage(const std::string& output) {
  network_stats.clear();
  lt::network_samples_t samples = lt::parse_network_samples(output);
  std::vector<network_stat_t> found;
  bool ethtool_missing = false;  // a speed query was not sent: the device lacks ethtool
  std::size_t asked = 0;         // ethtool queries sent; the links beyond the bound go to sysfs
  for (const lt::network_step_t& step : samples.steps) {
    network_stat_t record = samples.records[step.index];
    if (!lt::apply_network_step(record, step)) continue;
    if (asked >= kPerNameCommands) {
      record.utilisation.clear();
      found.push_back(std::move(record));
      continue;
    }
    ++asked;
    std::string speed;
    RunResult r = RunResult::kFailed;
    {
      const ssh_session session = job_session();
      if (session == nullptr) return;
      const std::optional<std::string> ethtool = tool("ethtool");
      ethtool_missing = !ethtool;
      r = ethtool ? run(session, speed_query(*ethtool, record.interface), speed)
                  : RunResult::kEmpty;
    }
    if (r == RunResult::kFailed || r == RunResult::kEnded) return;
    const std::optional<std::string> mbits =
        r == RunResult::kOk ? lt::link_speed(speed) : std::nullopt;
    record.utilisation = mbits ? lt::network_utilisation(record, *mbits) : std::string();
    found.push_back(std::move(record));
  }
  // Links ethtool gave no speed for: one more command asks sysfs for all of
  // them. Where neither knows a speed the row keeps its bytes and has no
  // utilisation.
  std::vector<std::string> without_speed;
  for (const network_stat_t& record : found) {
    if (record.utilisation.empty()) without_speed.push_back(record.interface);
  }
  if (!without_speed.empty()) {
    std::string answer;
    RunResult r = RunResult::kFailed;
    {
      const ssh_session session = job_session();
      if (session == nullptr) return;
      r = run(session, speed_fallback_query(without_speed), answer);
    }
    if (r == RunResult::kFailed || r == RunResult::kEnded) return;
    const std::map<std::string, std::string> speeds = lt::parse_name_values(answer, without_speed);
    for (network_stat_t& record : found) {
      const auto it = speeds.find(record.interface);
      if (!record.utilisation.empty() || it == speeds.end()) continue;
      if (const std::optional<std::string> mbits = lt::link_speed(it->second)) {
        record.utilisation = lt::network_utilisation(record, *mbits);
      }
    }
  }
  if (ethtool_missing && std::any_of(found.begin(), found.end(), [](const network_stat_t& record) {
        return record.utilisation.empty();
      })) {
    note_partial("ethtool not found");
  }
  network_stats = std::move(found);
}

bool LinuxZadirozarev::is_unmonitored_pid(const std::vector<kest_process_monitor_t>& list,
                                          const std::string& pid) {
  return is_unwatched_pid(list, pid);
}

// A search that fails to run finds nothing and changes nothing. No login
// when no record needs a search.
bool LinuxZadirozarev::refresh_process_ids(Database& db, const std::string& key,
                                           std::vector<kest_process_monitor_t>& list,
                                           const std::vector<lt::process_args_t>* processes,
                                           std::vector<const kest_process_monitor_t*>* gone) {
  for (kest_process_monitor_t& record : list) {
    if (!record.command_line || processes == nullptr) continue;
    // Matched in the daemon: the pattern never reaches the device's shell.
    const CommandPattern pattern(record.name);
    std::vector<std::string> ids;
    for (const lt::process_args_t& p : *processes) {
      if (p.args != kProcessArgsCommand && pattern.matches(p.args)) ids.push_back(p.pid);
    }
    if (!ids.empty()) {
      refresh_pid(db, key, list, record, ids);
    } else if (gone != nullptr) {
      gone->push_back(&record);
    }
  }
  const bool any = std::any_of(list.begin(), list.end(), [](const kest_process_monitor_t& r) {
    return r.liveness != "1" && !r.command_line;
  });
  if (!any) return true;
  const ssh_session session = job_session();
  const bool logged_in = session != nullptr;
  const std::optional<std::string> top = logged_in ? tool("top") : std::nullopt;
  for (kest_process_monitor_t& record : list) {
    if (record.liveness == "1" || record.command_line || !top) continue;
    std::string output;
    const RunResult r = run(session, id_search_command(*top, record.name), output);
    if (r == RunResult::kEnded) break;
    if (r != RunResult::kOk) continue;
    std::vector<std::string> ids;
    for (const lt::process_candidate_t& candidate : lt::parse_id_lines(output)) {
      ids.push_back(candidate.pid);
    }
    refresh_pid(db, key, list, record, ids);
  }
  return true;
}

// Only a check that ran and printed nothing means "not running"; a check
// that could not run leaves the process's state as it was. A health row is
// stored only for a line about the watched pid itself.
bool LinuxZadirozarev::monitor_processes() {
  Database db;
  std::vector<kest_process_monitor_t> list;
  getdb_processmonitor(db, device_guid, list);
  std::erase_if(list, [&](const kest_process_monitor_t& r) {
    return skip_option_like(r.name, "process", ip_address);
  });
  keep_watch_bound(list, ip_address, "processes");
  if (list.empty()) return true;

  const ssh_session session = job_session();
  if (session == nullptr) return false;
  // The checks read procps top's columns. Without it (not installed, or
  // BusyBox's top with columns of its own) they would read nothing or
  // another column, and a running process would be taken for dead: nothing
  // is checked then.
  const std::optional<std::string> top = tool("top");
  if (!top) {
    note_partial("top not found");
    return true;
  }
  std::string layout;
  const RunResult layout_run = run(session, top_layout_command(*top), layout);
  if (layout_run == RunResult::kEnded) return true;
  if (layout_run == RunResult::kOk && !lt::top_layout_matches(layout)) {
    note_partial("procps top not found");
    return true;
  }

  // Watches by command line: one process list serves them all. A list
  // that could not be read, or was cut at its bound, finds nothing gone.
  std::optional<std::vector<lt::process_args_t>> processes;
  if (std::any_of(list.begin(), list.end(),
                  [](const kest_process_monitor_t& r) { return r.command_line; })) {
    std::string answer;
    const RunResult r =
        run(session, std::string(kProcessArgsCommand), answer, nullptr, kProcessListMax);
    if (r == RunResult::kEnded) return true;
    if (r == RunResult::kOk && answer.size() < kProcessListMax) {
      processes = lt::parse_process_args(answer);
    } else if (r == RunResult::kOk) {
      note_partial("process list longer than " + std::to_string(kProcessListMax >> 20) + " MiB");
    }
  }
  std::vector<const kest_process_monitor_t*> gone;
  refresh_process_ids(db, device_guid, list, processes ? &*processes : nullptr, &gone);

  for (const kest_process_monitor_t& record : list) {
    std::string output;
    // A stored pid that is not a plain number is never spliced into the awk
    // program; such a process counts as not running; so does one watched
    // by its command line that no process's command line matches now.
    RunResult r = RunResult::kEmpty;
    if (lt::is_all_digits(record.pid) &&
        std::find(gone.begin(), gone.end(), &record) == gone.end()) {
      r = run(session, health_check_command(*top, record.pid), output);
    }
    if (r == RunResult::kEnded) break;
    if (r == RunResult::kFailed) continue;
    if (r == RunResult::kEmpty) {
      setdb_processliveness(db, device_guid, record.pid, record.name, "0");
      deletedb_processhealth(db, device_guid, record.pid, record.name);
      continue;
    }
    std::vector<lt::process_health_t> rows = lt::parse_health_lines(output);
    std::erase_if(rows, [&](const lt::process_health_t& row) { return row.pid != record.pid; });
    if (rows.empty()) continue;  // an answer about other processes says nothing
    if (record.liveness != "1") {
      setdb_processliveness(db, device_guid, record.pid, record.name, "1");
    }
    // The row carries top's own figures and command name, as printed.
    for (const lt::process_health_t& row : rows) {
      insertdb_processhealth(db, device_guid, row.pid, row.command, row.cpu, row.mem, "1");
    }
  }
  return true;
}

// No login when nothing is watched. A status check that could not run
// (the count always prints, so no output means it did not run) records
// nothing and starts nothing; nor does a device without `service` and
// `systemctl`.
bool LinuxZadirozarev::monitor_services() {
  Database db;
  std::vector<std::string> names;
  getdb_services_names(db, device_guid, names);
  std::erase_if(names,
                [&](const std::string& n) { return skip_option_like(n, "service", ip_address); });
  keep_watch_bound(names, ip_address, "services");
  if (names.empty()) return true;

  if (job_session() == nullptr) return false;
  for (std::string& name : names) {
    check_service(db, name);
    if (job_ended()) break;
  }
  return true;
}

void LinuxZadirozarev::check_service(Database& db, std::string& name) {
  const ssh_session session = job_session();
  if (session == nullptr) return;
  const std::optional<std::string> service = tool("service");
  const std::optional<std::string> systemctl = service ? std::nullopt : tool("systemctl");
  if (!service && !systemctl) {
    note_partial("service not found");
    return;
  }
  const std::string status_command =
      service ? service_status_command(*service, name) : systemctl_status_command(*systemctl, name);
  const std::string start_command =
      service ? service_start_command(*service, name) : systemctl_start_command(*systemctl, name);
  // The status check's answer: running (the count, or "active"), or
  // nothing when the check could not run.
  const auto check = [&]() -> std::optional<bool> {
    std::string output;
    if (run(session, status_command, output) != RunResult::kOk) return std::nullopt;
    if (service) return lt::service_count(output) >= 1;
    const std::vector<std::string> lines = lt::split_lines(output);
    return !lines.empty() && lines.front() == "active";
  };
  const std::optional<bool> running = check();
  if (!running) return;
  if (*running) {
    setdb_servicestatus(db, device_guid, name, 1);
    return;
  }
  // One start attempt per call; the second status check decides. An account
  // that may not start services itself is tried once more through sudo -n,
  // which an operator can allow for this one command line (sudo never asks
  // for a password with -n: where it is not allowed it fails at once).
  // A start is a change on the device: made only while this poller still
  // holds the device, asked just before it.
  if (!job_may_act(db)) return;
  std::string start_output;
  SshCommandStatus start_status;
  if (run(session, start_command, start_output, &start_status) == RunResult::kEnded) return;
  std::optional<bool> up = check();
  if (!up) return;
  std::string why = start_error(start_status, start_output);
  bool refused = says_not_permitted(start_status, why);
  if (!*up && username != "root" && has_tool("sudo")) {
    if (!job_may_act(db)) return;
    std::string sudo_output;
    SshCommandStatus sudo_status;
    if (run(session, *tool("sudo") + " -n " + start_command, sudo_output, &sudo_status) ==
        RunResult::kEnded) {
      return;
    }
    up = check();
    if (!up) return;
    const std::string sudo_why = start_error(sudo_status, sudo_output);
    refused = refused || says_not_permitted(sudo_status, sudo_why);
    why += "; " + sudo_why;
  }
  setdb_servicestatus(db, device_guid, name, *up ? 1 : 0);
  if (*up) return;
  const std::string detail = "service " + printable(name) +
                             (refused ? " start not permitted: " : " did not start: ") + why;
  note_partial(detail);
  warn_line("kestresourcemon: device " + device_label(ip_address) + ": " + detail,
            failure_priority());
}
