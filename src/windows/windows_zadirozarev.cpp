// WindowsZadirozarev: construction, command lines, the collection cycle, the
// dispatcher, add_record and the sensor collector.
#include "windows/windows_zadirozarev.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <map>
#include <utility>

#include "collect/exit_flag.h"
#include "collect/shared.h"
#include "contracts/kest_utils.h"
#include "metrics/metrics.h"
#include "windows/collector_skeleton.h"
#include "windows/wmi_quote.h"

using windows_detail::new_output_buffer;
using windows_detail::zero;

namespace {

// One wmic/net call for kest_wmi_calls_total.
void note_wmi_call(int rc, const std::string& error) {
  auto* m = kest::metrics::active();
  if (m == nullptr || rc == kWmiStopped) return;
  using kest::metrics::WmiResult;
  WmiResult result = WmiResult::kError;
  if (rc == 0) {
    result = WmiResult::kOk;
  } else if (rc == kWmiTimedOut) {
    result = WmiResult::kTimeout;
  } else if (rc != kWmiPasswordUnusable) {
    switch (classify_wmi_error(error)) {
      case WmiError::kLoginRefused:
        result = WmiResult::kLoginFailed;
        break;
      case WmiError::kUnreachable:
        result = WmiResult::kUnreachable;
        break;
      default:
        break;
    }
  }
  m->wmi_call(result);
}

// Every standard query belongs to one kind of figure; a kind is stored only
// when all its queries succeeded in the pass.
enum class Kind {
  kNone,
  kCpu,
  kMemory,
  kFixedDisk,
  kSensor,
  kRemovable,
  kNetwork,
  kPartition,
  kFilesystem
};

Kind kind_of(const std::string& query) {
  namespace q = wmi_query;
  static const std::pair<const char*, Kind> kKinds[] = {
      {q::kCpuLoad, Kind::kCpu},
      {q::kTotalMemory, Kind::kMemory},
      {q::kAvailableMemory, Kind::kMemory},
      {q::kFixedDisk, Kind::kFixedDisk},
      {q::kDiskCounter, Kind::kFixedDisk},
      {q::kDiskUsedSpace, Kind::kFixedDisk},
      {q::kSensor, Kind::kSensor},
      {q::kRemovableDrive, Kind::kRemovable},
      {q::kRemovableSpace, Kind::kRemovable},
      {q::kMacAddress, Kind::kNetwork},
      {q::kNetFirstSample, Kind::kNetwork},
      {q::kNetSecondSample, Kind::kNetwork},
      {q::kPartition, Kind::kPartition},
      {q::kFilesystems, Kind::kFilesystem},
  };
  for (const auto& [text, kind] : kKinds)
    if (query == text) return kind;
  return Kind::kNone;
}

// The first line of a client's error text (the shell's "command not
// found" line), or a word for none.
std::string first_line(const std::string& text) {
  const std::string line = text.substr(0, text.find('\n'));
  return line.empty() ? "the program was not found" : line;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

}  // namespace

// What Samba's clients print: `wmic` "NTSTATUS: NT_STATUS_... - ..." or
// "NTSTATUS: NT code 0x8004.... - ..." (a WBEM error of the query), `net`
// "Connection failed: NT_STATUS_..." or "... [WERR_...]".
WmiError classify_wmi_error(std::string_view text) {
  if (contains_any(
          text,
          {"NT_STATUS_ACCESS_DENIED", "NT_STATUS_LOGON_FAILURE", "NT_STATUS_WRONG_PASSWORD",
           "NT_STATUS_ACCOUNT_", "NT_STATUS_PASSWORD_EXPIRED", "NT_STATUS_PASSWORD_MUST_CHANGE",
           "NT_STATUS_NO_SUCH_USER", "NT_STATUS_INVALID_LOGON_HOURS",
           "NT_STATUS_INVALID_WORKSTATION", "NT_STATUS_LOGON_TYPE_NOT_GRANTED",
           "NT_STATUS_TRUSTED_RELATIONSHIP_FAILURE", "NT_STATUS_TRUSTED_DOMAIN_FAILURE"}))
    return WmiError::kLoginRefused;
  if (contains_any(
          text, {"NT_STATUS_IO_TIMEOUT", "NT_STATUS_CONNECTION_REFUSED",
                 "NT_STATUS_HOST_UNREACHABLE", "NT_STATUS_NETWORK_UNREACHABLE",
                 "NT_STATUS_PORT_UNREACHABLE", "NT_STATUS_HOST_DOWN", "NT_STATUS_CONNECTION_RESET",
                 "NT_STATUS_CONNECTION_DISCONNECTED", "NT_STATUS_CONNECTION_ABORTED",
                 "NT_STATUS_NETWORK_NAME_DELETED", "NT_STATUS_BAD_NETWORK_PATH",
                 "NT_STATUS_INVALID_NETWORK_RESPONSE", "NT_STATUS_RPC_PROTOCOL_ERROR"}))
    return WmiError::kUnreachable;
  if (contains_any(text, {"WERR_SERVICE_DOES_NOT_EXIST"})) return WmiError::kServiceMissing;
  // The shell's word for a program it cannot find, and the resident
  // sessions' when no helper can be started.
  if (contains_any(text, {": command not found", "no WMI helper could be started"}))
    return WmiError::kClientMissing;
  if (contains_any(text, {"NT code 0x", "WERR_", "WBEM_E_"})) return WmiError::kDeviceError;
  return WmiError::kUnknown;
}

WindowsZadirozarev::WindowsZadirozarev(std::string guid, std::string ip, std::string domain,
                                       std::string user, std::string password, WmiClient& client)
    : client_(client) {
  device_guid = std::move(guid);
  ip_address = std::move(ip);
  username = domain.empty() ? user : domain + "/" + user;
  this->password = std::move(password);
  kest_wipe(password);  // what the move left in the argument
  // Samba's clients take what follows the first '%' of -U for a password.
  if (username.find('%') != std::string::npos)
    login_problem_ =
        "the user or domain name holds \"%\" (wmic and net would take the rest "
        "for a password)";
  login_word_ = "'" + shell_squote_inner(username) + (this->password.empty() ? "%" : "") + "'";
  queries = {wmi_query::kCpuLoad,       wmi_query::kTotalMemory,    wmi_query::kAvailableMemory,
             wmi_query::kFixedDisk,     wmi_query::kDiskCounter,    wmi_query::kSensor,
             wmi_query::kDiskUsedSpace, wmi_query::kRemovableDrive, wmi_query::kRemovableSpace,
             wmi_query::kMacAddress,    wmi_query::kNetFirstSample, wmi_query::kNetSecondSample,
             wmi_query::kPartition,     wmi_query::kFilesystems};
}

// The -U 'user'%'password' of the classic command line keeps its place but
// carries the login only; the password goes to the client apart. The
// address is a store value and so goes in as one shell word.
bool WindowsZadirozarev::run_wmi_query(const std::string& query_tail, char* output) {
  return run_command(shell_word(wmi_client_program()) + " -U " + login_word_ + " //" +
                         shell_word(ip_address) + " " + query_tail,
                     output);
}

bool WindowsZadirozarev::run_net_command(const std::string& command, char* output) {
  return run_command(net_line(command), output);
}

std::string WindowsZadirozarev::net_line(const std::string& command) const {
  return command + " -I " + shell_word(ip_address) + " -U " + login_word_;
}

bool WindowsZadirozarev::run_command(const std::string& line, char* output,
                                     bool partial_on_failure) {
  last_call_ = WmiCall::kNotRun;
  if (output == nullptr || job_ended()) return false;
  if (exit_flag.load() != 0) {
    end_job(PollFailure::kNone);
    return false;
  }
  std::string problem = login_problem_;
  std::string error;
  int rc = kWmiPasswordUnusable;
  if (problem.empty()) {
    kest_store_release_idle();  // no store connection held while the device is waited for
    rc = client_.run(line, password, output, &error);
    if (rc == kWmiPasswordUnusable) problem = error;
  }
  if (problem.empty()) note_wmi_call(rc, error);
  if (rc == 0) {
    reached = true;
    last_call_ = WmiCall::kOk;
    return true;
  }
  if (rc == kWmiPasswordUnusable) {
    // No call of this job can log in: one message, and the job ends.
    say_lines(
        "Cannot run wmic or net for device " + device_label(ip_address) + ": " + problem + "\n",
        kest::journal::failure_priority());
    end_job(PollFailure::kLoginRefused);
    return false;
  }
  if (rc == kWmiStopped) {
    end_job(PollFailure::kNone);  // the daemon is stopping
    return false;
  }
  last_call_ = WmiCall::kFailed;
  ++failed_calls_;
  if (rc == kWmiTimedOut) {
    // One slow class must not cost the later kinds: the job goes on.
    if (partial_on_failure) note_partial();
    return false;
  }
  switch (classify_wmi_error(error)) {
    case WmiError::kLoginRefused:
      end_job(PollFailure::kLoginRefused);
      break;
    case WmiError::kUnreachable:
      end_job(PollFailure::kUnreachable);
      break;
    case WmiError::kServiceMissing:
      reached = true;
      last_call_ = WmiCall::kServiceMissing;
      --failed_calls_;
      break;
    case WmiError::kDeviceError:
      reached = true;
      // WBEM_E_INVALID_CLASS: the device has no such class (the fan and
      // temperature class of most machines). Its kind stays empty; that is
      // the device's make, not a failed poll.
      if (error.find("0x80041010") != std::string::npos) {
        last_call_ = WmiCall::kNoSuchClass;
      } else if (partial_on_failure) {
        note_partial();
      }
      break;
    case WmiError::kClientMissing:
      // No call of this job can run: one message, and the job ends.
      say_lines("Cannot run the WMI client for device " + device_label(ip_address) + ": " +
                    first_line(error) + "\n",
                kest::journal::failure_priority());
      end_job(PollFailure::kNoClient);
      break;
    case WmiError::kUnknown:
      if (partial_on_failure) note_partial();
      break;
  }
  return false;
}

bool WindowsZadirozarev::query_column_value(const std::string& query_tail,
                                            const std::string& column, std::string& result) {
  auto buf = new_output_buffer();
  if (!buf) return false;
  if (!run_wmi_query(query_tail, buf.get())) return false;
  result_table table;
  if (!parse_result_table(buf.get(), table)) return false;
  if (table.size() < 2) return false;
  for (std::uint64_t i = 0; i + 2 <= table.size(); ++i) result = get_column_value(table, column, i);
  return true;
}

bool WindowsZadirozarev::collect() {
  auto buf = new_output_buffer();
  if (!buf) return false;
  std::map<Kind, int> queries_of, succeeded;
  for (const std::string& query : queries) ++queries_of[kind_of(query)];
  bool whole_pass = true;
  for (const std::string& query : queries) {
    if (exit_flag.load() != 0) {
      say_lines("Received exit signal... \n", kest::journal::Priority::kDebug);
      end_job(PollFailure::kNone);
      whole_pass = false;
      break;
    }
    if (job_ended()) {  // refused login, unreachable device: nothing more is sent
      whole_pass = false;
      break;
    }
    zero(buf.get());
    const std::uint64_t failed_before = failed_calls_;
    if (!run_wmi_query(query, buf.get())) {
      whole_pass = false;
      // A call cut off by the stop is no failure of the device; the stop is
      // reported at the top of the loop.
      // A class the device does not have is its make (no sensors):
      // said at debug, as a healthy pass expects it.
      if (last_call_ != WmiCall::kNotRun)
        say_lines("Failed while executing wmi command : " + query + "\n",
                  last_call_ == WmiCall::kNoSuchClass ? kest::journal::Priority::kDebug
                                                      : kest::journal::failure_priority());
      continue;
    }
    const bool taken = dispatch_result(query, buf.get());
    // An answer with text that its collector could not read is garbage.
    if (!taken && buf[0] != '\0') {
      note_partial();
      whole_pass = false;
    }
    if (failed_calls_ != failed_before) whole_pass = false;  // an inner query failed
    if (taken && failed_calls_ == failed_before) ++succeeded[kind_of(query)];
  }
  // A kind not collected whole in this pass leaves its list empty: the
  // stored rows of that kind then stay as they were.
  auto whole = [&](Kind k) { return succeeded[k] == queries_of[k]; };
  if (!whole(Kind::kCpu)) cpu_stats.clear();
  if (!whole(Kind::kMemory)) mem_stats.clear();
  if (!whole(Kind::kFixedDisk)) disk_stats.clear();
  if (!whole(Kind::kSensor)) sensors.clear();
  if (!whole(Kind::kRemovable)) removable_disks.clear();
  if (!whole(Kind::kNetwork)) {
    network_stats.clear();
    network_prev_samples.clear();
  }
  if (!whole(Kind::kPartition)) partitions.clear();
  if (!whole(Kind::kFilesystem)) disk_free.clear();
  return whole_pass;
}

bool WindowsZadirozarev::dispatch_result(const std::string& query, const char* output) {
  using Collector = bool (WindowsZadirozarev::*)(const std::string&, const char*);
  struct Route {
    const char* query;
    Collector collector;
  };
  using W = WindowsZadirozarev;
  namespace q = wmi_query;
  // Tested in this order; a query matches only when equal byte for byte.
  static const Route kRoutes[] = {
      {q::kSensor, &W::collect_sensor},
      {q::kProcessId, &W::collect_top_process},
      {q::kProcessName, &W::collect_top_process},
      {q::kProcessParent, &W::collect_top_process},
      {q::kProcessPriority, &W::collect_top_process},
      {q::kProcessPageFile, &W::collect_top_process},
      {q::kProcessCpu, &W::collect_top_process},
      {q::kProcessElapsed, &W::collect_top_process},
      {q::kPhysicalDisk, &W::collect_device_stat},
      {q::kPhysicalDiskCounter, &W::collect_device_stat},
      {q::kProcessorId, &W::collect_mp_stat},
      {q::kProcessorCounter, &W::collect_mp_stat},
      {q::kSystem, &W::collect_vm_stat},
      {q::kMemoryCounter, &W::collect_vm_stat},
      {q::kVirtualMemory, &W::collect_vm_stat},
      {q::kTotalInterrupts, &W::collect_vm_stat},
      {q::kLogicalDisk, &W::collect_directory_usage},
      {q::kCpuLoad, &W::collect_cpu_stat},
      {q::kThermalZone, &W::collect_cpu_stat},
      {q::kAvailableMemory, &W::collect_mem_stat},
      {q::kTotalMemory, &W::collect_mem_stat},
      {q::kFixedDisk, &W::collect_disk_stat},
      {q::kDiskCounter, &W::collect_disk_stat},
      {"", &W::collect_disk_stat},
      {q::kDiskUsedSpace, &W::collect_disk_stat},
      {q::kRemovableDrive, &W::collect_disk_stat},
      {q::kRemovableSpace, &W::collect_disk_stat},
      {q::kNetSecondSample, &W::collect_network_stat},
      {q::kMacAddress, &W::collect_network_stat},
      {q::kNetFirstSample, &W::collect_network_stat},
      {q::kPartition, &W::collect_partition_stat},
      {q::kFilesystems, &W::collect_disk_free},
  };
  for (const Route& r : kRoutes) {
    if (query == r.query) return (this->*r.collector)(query, output);
  }
  return false;
}

void WindowsZadirozarev::add_record(const std::string& table, std::uint64_t /*row*/) {
  if (table == "cpu_stat") {
    cpu_stats.emplace_back();
  } else if (table == "mem_stat") {
    mem_stats.emplace_back();
  } else if (table == "mp_stat") {
    mp_stats.emplace_back();
  } else if (table == "device_stat") {
    device_stats.emplace_back();
  } else if (table == "disk_stat") {
    disk_stats.emplace_back();
  } else if (table == "usbinfo") {
    removable_disks.emplace_back();
  } else if (table == "partition_stat") {
    partitions.emplace_back();
  } else if (table == "directory_usage") {
    directory_usage.emplace_back();
  } else if (table == "top_process") {
    top_processes.emplace_back();
  } else if (table == "network_stat") {
    network_stats.emplace_back();
    network_prev_samples.emplace_back();
  } else if (table == "sensor") {
    sensors.emplace_back();
  }
}

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// Each of the four columns of each data row becomes a sensor record of its
// own, its codes taken from its column name. (A record per row, paired with
// the row's ordinal column name, would keep only the CPU fan speed of the
// single row the class returns.) A column without a reading ("(null)",
// "Unsupported", missing, not a number) gives no record.
bool WindowsZadirozarev::collect_sensor(const std::string& /*query*/, const char* output) {
  result_table table;
  if (!parse_result_table(output, table) || table.size() < 2) return false;
  static const char* const kColumns[] = {"CPUFanSpeed", "CPUTemperature", "SystemFanSpeed",
                                         "SystemTemperature"};
  for (std::uint64_t i = 0; i + 1 < table.size(); ++i) {
    for (const char* column : kColumns) {
      const std::optional<std::string> value = get_cell_value(table, column, i);
      if (!windows_detail::as_number(value)) continue;
      add_record("sensor", i);
      sensor_data_t& rec = sensors.back();
      rec.value = *value;
      const std::string name = lower(column);
      if (name.find("cpufan") != std::string::npos) {
        rec.kind = 0;
        rec.measure = 0;
      } else if (name.find("cputemp") != std::string::npos) {
        rec.kind = 0;
        rec.measure = 1;
      } else if (name.find("systemfan") != std::string::npos) {
        rec.kind = 1;
        rec.measure = 0;
      } else if (name.find("systemtemp") != std::string::npos) {
        rec.kind = 1;
        rec.measure = 1;
      }
    }
  }
  return true;
}
