// Process and service monitors of Windows devices.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "collect/shared.h"
#include "contracts/kest_utils.h"
#include "windows/collector_skeleton.h"
#include "windows/windows_zadirozarev.h"
#include "windows/wmi_quote.h"

using windows_detail::new_output_buffer;
using windows_detail::zero;

namespace {

bool is_decimal(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!std::isdigit(c)) return false;
  return true;
}

// Words of a line, each cut to its field (size includes the zero byte).
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(std::move(w));
  return out;
}

std::vector<std::string> nonempty_lines(const char* text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(line);
  return out;
}

// A process name for the WQL LIKE of the process queries: '%' and '_' keep
// their LIKE meaning (the watched name is a pattern), while '[', which would
// open a character set and leave the query invalid when unbalanced, stands
// for itself ([[]). Then escaped for the double-quoted WQL literal and the
// shell's single quotes around the query.
std::string like_value(const std::string& name) {
  std::string like;
  for (char c : name) {
    if (c == '[')
      like += "[[]";
    else
      like += c;
  }
  return shell_squote_inner(wql_literal_inner(like, '"'));
}

// The state in the first line of a `net rpc service status` report,
// "NAME service is STATE.", or "" when the report does not begin so.
std::string reported_state(const std::string& report, const std::string& name) {
  const std::string line = report.substr(0, report.find('\n'));
  const std::string head = name + " service is ";
  if (line.size() <= head.size() + 1 || line.compare(0, head.size(), head) != 0 ||
      line.back() != '.')
    return "";
  return line.substr(head.size(), line.size() - head.size() - 1);
}

}  // namespace

// The id is a number as the store holds it; anything else goes in as a WQL
// string so that it cannot extend the condition.
std::string WindowsZadirozarev::health_check_query(const std::string& pid,
                                                   const std::string& name) {
  const std::string id =
      is_decimal(pid) ? pid : "\"" + shell_squote_inner(wql_literal_inner(pid, '"')) + "\"";
  return "--namespace=root/cimv2 'select IDProcess,Name,PercentProcessorTime,WorkingSet from "
         "Win32_PerfFormattedData_PerfProc_Process where IDProcess=" +
         id + " AND Name LIKE \"" + like_value(name) + "%\"" +
         "'| awk 'NR > 2'|awk -F'|' '{print $1,$2,$3,$4}'";
}

std::string WindowsZadirozarev::id_search_query(const std::string& name) {
  return "--namespace=root/cimv2 'select IDProcess from Win32_PerfFormattedData_PerfProc_Process "
         "where Name LIKE \"" +
         like_value(name) + "%\"" + "'| awk 'NR > 2'|awk -F'|' '{print $1,$2,$3,$4}'";
}

std::string WindowsZadirozarev::service_status_command(const std::string& name) {
  return "net rpc service status \"" + shell_dquote_inner(name) + "\"";
}

std::string WindowsZadirozarev::service_start_command(const std::string& name) {
  return "net rpc service start \"" + shell_dquote_inner(name) + "\"";
}

bool WindowsZadirozarev::is_unmonitored_pid(const std::vector<kest_process_monitor_t>& list,
                                            const std::string& pid) {
  return is_unwatched_pid(list, pid);
}

// Only a decimal first word is taken as a process id. A record thought
// dead whose own id is still listed was wrongly given up: it is alive again
// under that id, and keeps it. A search that fails changes nothing.
bool WindowsZadirozarev::refresh_process_ids(Database& db, const std::string& guid,
                                             std::vector<kest_process_monitor_t>& list) {
  auto buf = new_output_buffer();
  if (!buf) return false;
  for (auto& rec : list) {
    if (job_ended()) break;
    if (rec.liveness == "1") continue;
    zero(buf.get());
    if (!run_wmi_query(id_search_query(rec.name), buf.get())) continue;
    std::vector<std::string> ids;
    for (const std::string& line : nonempty_lines(buf.get())) {
      const auto w = words(line);
      if (w.empty()) continue;
      const std::string id = w[0].substr(0, 15);
      if (is_decimal(id)) ids.push_back(id);
    }
    refresh_pid(db, guid, list, rec, ids);
  }
  return true;
}

// The memory share is the working set as a percentage of the device's
// physical memory (TotalPhysicalMemory, asked once per call when first
// needed, two decimals). Without a total the share is stored as " ".
bool WindowsZadirozarev::monitor_processes() {
  Database db;
  std::vector<kest_process_monitor_t> list;
  getdb_processmonitor(db, device_guid, list);
  std::erase_if(list, [&](const kest_process_monitor_t& r) {
    return skip_option_like(r.name, "process", ip_address);
  });
  keep_watch_bound(list, ip_address, "processes");
  if (list.empty()) return true;
  refresh_process_ids(db, device_guid, list);
  auto buf = new_output_buffer();
  if (!buf) return false;

  bool total_asked = false;
  double total_bytes = 0;
  auto memory_share = [&](const std::string& working_set) -> std::string {
    if (!total_asked) {
      total_asked = true;
      std::string cell;
      if (query_column_value(wmi_query::kTotalMemory, "TotalPhysicalMemory", cell))
        total_bytes = windows_detail::as_number(cell).value_or(0);
    }
    const auto ws = windows_detail::as_number(working_set);
    if (!(total_bytes > 0) || !ws || *ws < 0) return " ";
    return toStr(roundDouble(*ws / total_bytes * 100.0, 2));
  };

  bool result = true;
  for (const auto& rec : list) {
    if (job_ended()) {  // nothing more may be sent: the checks left are not made
      result = false;
      break;
    }
    zero(buf.get());
    result = run_wmi_query(health_check_query(rec.pid, rec.name), buf.get());
    // A check that could not run says nothing about the process.
    if (!result) continue;
    const std::string out = buf.get();
    if (out.empty() || out.rfind("No Instance(s) Available.", 0) == 0) {
      // Worth a notice when the process was alive; a process already
      // known dead is said at debug.
      say_lines(
          "\nNo instance of the process found...\nError: " + out + "\n",
          rec.liveness == "1" ? kest::journal::Priority::kNotice : kest::journal::Priority::kDebug);
      setdb_processliveness(db, device_guid, rec.pid, rec.name, "0");
      deletedb_processhealth(db, device_guid, rec.pid, rec.name);
      continue;
    }
    for (const std::string& line : nonempty_lines(out.c_str())) {
      const auto w = words(line);
      // A line without all four words (id, name, CPU, working set) is not
      // an instance line; it stores nothing.
      if (w.size() < 4) continue;
      const std::string cpu = w[2].substr(0, 15);
      const std::string memory = memory_share(w[3].substr(0, 15));
      insertdb_processhealth(db, device_guid, rec.pid, rec.name, cpu, memory, "1");
    }
  }
  return result;
}

// The state is read from the report's first line ("NAME service is
// STATE."); a status check that fails records nothing and starts nothing; a
// service the device does not have is recorded as not running (it cannot be
// started either).
bool WindowsZadirozarev::monitor_services() {
  Database db;
  std::vector<std::string> names;
  getdb_services_names(db, device_guid, names);
  std::erase_if(names,
                [&](const std::string& n) { return skip_option_like(n, "service", ip_address); });
  keep_watch_bound(names, ip_address, "services");
  if (names.empty()) return true;
  auto buf = new_output_buffer();
  if (!buf) return false;
  // The report of a status check: its state, "" when the check failed.
  auto status = [&](const std::string& name, const std::string& command, std::string& report) {
    zero(buf.get());
    const bool ran = run_net_command(command, buf.get());
    report = buf.get();
    if (!ran) return std::string();
    const std::string state = reported_state(report, name);
    if (state.empty()) note_partial();  // answered, but not with a status report
    return state;
  };
  for (std::string& name : names) {
    if (job_ended()) break;
    const std::string status_command = service_status_command(name);
    std::string report;
    const std::string state = status(name, status_command, report);
    if (state.empty()) {
      if (last_call_ == WmiCall::kServiceMissing) {
        setdb_servicestatus(db, device_guid, name, 0);
      }
      continue;
    }
    if (state != "stopped") {
      setdb_servicestatus(db, device_guid, name, 1);
      continue;
    }
    // A start is a change on the device: made only while this poller still
    // holds the device, asked just before it.
    if (!job_may_act(db)) continue;
    zero(buf.get());
    // Only the status after it tells whether the start worked.
    run_command(net_line(service_start_command(name)), buf.get(), false);
    const std::string after = status(name, status_command, report);
    if (after.empty()) continue;
    if (after == "stopped") {
      say_lines("\nCould not able to start the service...\nError: " + report + "\n",
                kest::journal::failure_priority());
      setdb_servicestatus(db, device_guid, name, 0);
    } else {
      setdb_servicestatus(db, device_guid, name, 1);
    }
  }
  clear_vector(names);
  return true;
}
