#include "linux/linux_zadirozarev.h"

#include <cstring>
#include <iostream>
#include <string_view>
#include <utility>

#include "collect/exit_flag.h"
#include "linux/parsers.h"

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

// Follow-up commands of the memory parser. The first asks for the used
// column of the "-/+ buffers/cache:" line of free; see parse_memory_usage for
// the second.
constexpr std::string_view kMemUsedCommand =
    R"cmd(free -m | grep -E "cache:" | awk '{print $3}')cmd";
constexpr std::string_view kMemUsedFallbackCommand =
    R"cmd(free -m | grep -E "Mem:" | awk '{print $3}')cmd";

constexpr const char* kKeyFile = "id_dsa";

// Every text spliced into a command line below comes from the store
// (process and service names) or from the device (partition and interface
// names). Each is passed through shell_quote so that it stays one shell word
// and cannot add commands; all other bytes are the fixed text of the line.

std::string size_query(const std::string& partition) {
  return "df /dev/" + lt::shell_quote(partition) +
         R"cmd( | awk '{print $1,$2,$4}' | awk 'NR > 1')cmd";
}

std::string serial_query(const std::string& partition) {
  return "hdparm -I /dev/" + lt::shell_quote(partition) +
         R"cmd( | grep "Serial Number:" |awk -F"Serial Number:" '{print $2}')cmd";
}

std::string speed_query(const std::string& interface) {
  return "ethtool " + lt::shell_quote(interface) +
         R"cmd( | grep Speed | awk '{print $2}'| cut -d"M" -f1)cmd";
}

// `pid` goes inside the awk program, not as a shell word: the caller admits
// only digits.
std::string health_check_command(const std::string& pid) {
  return "top -b -n1 | tail -n +8 | awk '{if ($1 == " + pid + ") print $1,$9,$10,$12}'";
}

// The name stays a grep -P pattern; quoting only keeps the shell out of it.
// No blank between the pattern and the pipe.
std::string id_search_command(const std::string& name) {
  return "top -b -n1 | tail -n +8 | grep -P " + lt::shell_quote(name) + "| awk '{print $1, $12}'";
}

// The trailing blank is part of the line.
std::string service_status_command(const std::string& name) {
  return "service " + lt::shell_quote(name) + " status 2> /dev/null| grep running | wc -l ";
}

std::string service_start_command(const std::string& name) {
  return "service " + lt::shell_quote(name) + " start";
}

void say(std::string_view message) { std::cout << message << '\n' << std::flush; }

// An SSH session handle that is closed when the scope ends, whether the login
// succeeded or not and also when it is null (close_ssh_session accepts null).
class SessionGuard {
 public:
  explicit SessionGuard(SshApi& ssh) : ssh_(ssh) {}
  ~SessionGuard() { ssh_.close_ssh_session(handle); }
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;

  ssh_session handle = nullptr;

 private:
  SshApi& ssh_;
};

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
  ssh_dir_path.clear();
  ssh_aux_path.clear();
  for (std::string_view command :
       {kCpuCommand, kThermalCommand, kRemovableCommand, kMemTotalCommand, kMajorFaultsCommand,
        kNetworkCommand, kPartitionsCommand}) {
    commands.emplace_back(command);
  }
  kest_get_ssh_dir_path(ssh_dir_path, ssh_aux_path);
}

bool LinuxZadirozarev::open_session(ssh_session& session) {
  session = ssh_.new_session();
  if (session == nullptr) {
    say("Error while creating session handle ");
    return false;
  }
  if (ssh_.open_ssh_session(ip_address.c_str(), username.c_str(), password.c_str(),
                            ssh_dir_path.c_str(), kKeyFile, ssh_aux_path.c_str(), session) != 0) {
    say("open_ssh_session failed ");
    return false;
  }
  return true;
}

LinuxZadirozarev::RunResult LinuxZadirozarev::run(ssh_session session, const std::string& command,
                                                  std::string& output) {
  char buffer[kSshOutputBufferSize];
  std::memset(buffer, 0, sizeof buffer);
  ssh_channel channel = ssh_.new_channel(session);
  if (channel == nullptr) {
    say("Cannot create session channel ");
    return RunResult::kFailed;
  }
  ChannelGuard channel_guard(ssh_, channel);
  if (ssh_.open_session_channel(session, channel) != 0) {
    say("open_session_channel failed ");
    return RunResult::kFailed;
  }
  if (ssh_.read_execute_cmd(channel, command.c_str(), buffer) != 0) {
    say("read_execute_cmd failed");
    return RunResult::kFailed;
  }
  // The text ends at the first zero byte. The library promises one inside
  // the buffer; the bound keeps a library that breaks the promise from
  // making us read past the buffer, and keeps the output at 10239 bytes.
  output.assign(buffer, strnlen(buffer, sizeof buffer - 1));
  return output.empty() ? RunResult::kEmpty : RunResult::kOk;
}

bool LinuxZadirozarev::run_command(ssh_session session, const std::string& command,
                                   std::string& output) {
  return run(session, command, output) == RunResult::kOk;
}

bool LinuxZadirozarev::collect() {
  SessionGuard session(ssh_);
  bool result = open_session(session.handle);
  if (!result) return result;
  for (const std::string& command : commands) {
    std::string output;
    if (exit_flag.load() != 0) {
      say("Received exit signal... ");
      break;
    }
    result = run_command(session.handle, command, output);
    if (result) {
      parse_output(command, output);
    } else {
      std::cout << "Failed getinfo_ssh_action for the command : " << command << '\n' << std::flush;
    }
  }
  return result;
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
  }
  // The thermal-zone listing and the major-fault sum are run and not used.
}

void LinuxZadirozarev::parse_cpu_usage(const std::string& output) {
  cpu_stats = lt::parse_cpu_samples(output);
}

void LinuxZadirozarev::parse_memory_usage(const std::string& output) {
  mem_stats.resize(1);
  const std::optional<double> total = lt::first_line_number(output);
  if (!total || !(*total > 0)) return;

  SessionGuard session(ssh_);
  if (!open_session(session.handle)) return;
  std::string used_text;
  RunResult used_run = run(session.handle, std::string(kMemUsedCommand), used_text);
  if (used_run == RunResult::kEmpty) {
    // free from procps-ng 3.3.10 on prints no "-/+ buffers/cache:" line, so
    // the query above prints nothing. The used column of its "Mem:" line
    // already leaves out buffers and page cache, the same figure the old
    // line gave; ask for it on this same session.
    used_run = run(session.handle, std::string(kMemUsedFallbackCommand), used_text);
  }
  if (used_run != RunResult::kOk) return;
  const std::optional<double> used = lt::first_line_number(used_text);
  if (!used) return;
  mem_stats[0] = lt::memory_record(*total, *used);
}

void LinuxZadirozarev::parse_removable_disks(const std::string& output) {
  removable_disks = lt::parse_removable_disks(output);
}

void LinuxZadirozarev::parse_partitions(const std::string& output) {
  SessionGuard session(ssh_);
  if (!open_session(session.handle)) return;
  for (const std::string& name : lt::parse_partition_names(output)) {
    std::string size_text;
    if (!run_command(session.handle, size_query(name), size_text)) continue;
    std::optional<std::string> used = lt::df_used_percent(size_text);
    if (!used) continue;
    std::string serial_text;
    if (!run_command(session.handle, serial_query(name), serial_text)) continue;
    std::optional<std::string> serial = lt::parse_serial(serial_text);
    if (!serial) continue;
    partitions.push_back({std::move(*serial), name, std::move(*used)});
  }
}

void LinuxZadirozarev::parse_network_usage(const std::string& output) {
  lt::network_samples_t samples = lt::parse_network_samples(output);
  network_stats = std::move(samples.records);
  for (const lt::network_step_t& step : samples.steps) {
    network_stat_t& record = network_stats[step.index];
    lt::apply_network_step(record, step);
    std::string speed;
    bool speed_ok = false;
    {
      SessionGuard session(ssh_);
      // A failed login ends the parse: this record keeps its differences and
      // utilisation "0", later ones their first-sample counters.
      if (!open_session(session.handle)) return;
      speed_ok = run_command(session.handle, speed_query(record.interface), speed);
    }
    record.utilisation = lt::network_utilisation(record, lt::link_speed_text(speed_ok, speed));
  }
}

bool LinuxZadirozarev::is_unmonitored_pid(const std::vector<kest_process_monitor_t>& list,
                                          const std::string& pid) {
  for (const kest_process_monitor_t& record : list) {
    if (record.pid == pid) return false;
  }
  return true;
}

bool LinuxZadirozarev::refresh_process_ids(Database& db, const std::string& key,
                                           std::vector<kest_process_monitor_t>& list) {
  SessionGuard session(ssh_);
  const bool logged_in = open_session(session.handle);
  for (kest_process_monitor_t& record : list) {
    if (record.liveness == "1" || !logged_in) continue;
    std::string output;
    run_command(session.handle, id_search_command(record.name), output);
    if (output.empty()) continue;
    for (const lt::process_candidate_t& candidate : lt::parse_id_lines(output)) {
      // An id that some record already watches is taken; so two records with
      // the same name never take the same process in one call.
      if (!is_unmonitored_pid(list, candidate.pid)) continue;
      updatedb_processid(db, key, record.pid, record.name, "1", candidate.pid);
      record.pid = candidate.pid;
      insertdb_processhealth(db, key, candidate.pid, record.name, " ", " ", "1");
      break;
    }
  }
  return true;
}

bool LinuxZadirozarev::monitor_processes() {
  Database db;
  std::vector<kest_process_monitor_t> list;
  getdb_processmonitor(db, device_guid, list);
  if (list.empty()) return true;

  refresh_process_ids(db, device_guid, list);

  SessionGuard session(ssh_);
  if (!open_session(session.handle)) return false;
  for (const kest_process_monitor_t& record : list) {
    std::string output;
    // A stored pid that is not a plain number is never spliced into the awk
    // program; such a process counts as not running.
    if (lt::is_all_digits(record.pid)) {
      run_command(session.handle, health_check_command(record.pid), output);
    }
    if (output.empty()) {
      setdb_processliveness(db, device_guid, record.pid, record.name, "0");
      deletedb_processhealth(db, device_guid, record.pid, record.name);
      continue;
    }
    // The row carries top's own figures and command name, as printed.
    for (const lt::process_health_t& row : lt::parse_health_lines(output)) {
      insertdb_processhealth(db, device_guid, row.pid, row.command, row.cpu, row.mem, "1");
    }
  }
  return true;
}

bool LinuxZadirozarev::monitor_services() {
  Database db;
  std::vector<std::string> names;
  getdb_services_names(db, device_guid, names);

  SessionGuard session(ssh_);
  const bool logged_in = open_session(session.handle);
  if (!logged_in || names.empty()) return logged_in;
  for (std::string& name : names) {
    std::string status;
    run_command(session.handle, service_status_command(name), status);
    if (lt::service_count(status) != 0) {
      setdb_servicestatus(db, device_guid, name, 1);
      continue;
    }
    // One start attempt per call; its output is not examined, the second
    // status check decides.
    std::string ignored;
    run_command(session.handle, service_start_command(name), ignored);
    std::string status_after;
    run_command(session.handle, service_status_command(name), status_after);
    setdb_servicestatus(db, device_guid, name, lt::service_count(status_after) < 1 ? 0 : 1);
  }
  return logged_in;
}
