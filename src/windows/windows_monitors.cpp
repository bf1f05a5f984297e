// Process and service monitors of Windows devices.
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>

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

// A process name inside the shell single quotes and the WQL double-quoted
// LIKE literal of the process queries.
std::string like_value(const std::string& name) {
  return shell_squote_inner(wql_literal_inner(name, '"'));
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
  for (const auto& rec : list)
    if (rec.pid == pid) return false;
  return true;
}

// Only a decimal first word is taken as a process id.
bool WindowsZadirozarev::refresh_process_ids(Database& db, const std::string& guid,
                                             std::vector<kest_process_monitor_t>& list) {
  auto buf = new_output_buffer();
  if (!buf) return false;
  for (auto& rec : list) {
    if (rec.liveness == "1") continue;
    zero(buf.get());
    run_wmi_query(id_search_query(rec.name), buf.get());
    if (buf[0] == '\0') continue;
    for (const std::string& line : nonempty_lines(buf.get())) {
      const auto w = words(line);
      if (w.empty()) continue;
      const std::string id = w[0].substr(0, 15);
      if (!is_decimal(id) || !is_unmonitored_pid(list, id)) continue;
      updatedb_processid(db, guid, rec.pid, rec.name, "1", id);
      rec.pid = id;
      insertdb_processhealth(db, guid, id, rec.name, " ", " ", "1");
      break;
    }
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
        total_bytes = std::strtod(cell.c_str(), nullptr);
    }
    if (!(total_bytes > 0) || !std::isfinite(total_bytes)) return " ";
    const double ws = std::strtod(working_set.c_str(), nullptr);
    return toStr(roundDouble(ws / total_bytes * 100.0, 2));
  };

  bool result = true;
  for (const auto& rec : list) {
    zero(buf.get());
    result = run_wmi_query(health_check_query(rec.pid, rec.name), buf.get());
    const std::string out = buf.get();
    if (out.empty() || out.rfind("No Instance(s) Available.", 0) == 0) {
      std::cout << std::endl;
      std::cout << "No instance of the process found..." << std::endl;
      std::cout << "Error: " << out << std::endl;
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
      insertdb_processhealth(db, device_guid, rec.pid, rec.name, cpu,
                             memory_share(w[3].substr(0, 15)), "1");
    }
  }
  return result;
}

bool WindowsZadirozarev::monitor_services() {
  Database db;
  std::vector<std::string> names;
  getdb_services_names(db, device_guid, names);
  if (names.empty()) return true;
  auto buf = new_output_buffer();
  if (!buf) return false;
  for (std::string& name : names) {
    const std::string status = service_status_command(name);
    const std::string start = service_start_command(name);
    zero(buf.get());
    run_net_command(status, buf.get());
    std::string out = buf.get();
    if (out.find("stopped") == std::string::npos) {
      setdb_servicestatus(db, device_guid, name, 1);
      continue;
    }
    zero(buf.get());
    run_net_command(start, buf.get());
    zero(buf.get());
    run_net_command(status, buf.get());
    out = buf.get();
    if (out.find("stopped") != std::string::npos) {
      std::cout << std::endl;
      std::cout << "Could not able to start the service..." << std::endl;
      std::cout << "Error: " << out << std::endl;
      setdb_servicestatus(db, device_guid, name, 0);
    } else {
      setdb_servicestatus(db, device_guid, name, 1);
    }
  }
  clear_vector(names);
  return true;
}
