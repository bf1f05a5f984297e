// WindowsZadirozarev: construction, command lines, the collection cycle, the
// dispatcher, add_record and the sensor collector.
#include "windows/windows_zadirozarev.h"

#include <algorithm>
#include <cctype>
#include <iostream>

#include "collect/exit_flag.h"
#include "windows/collector_skeleton.h"
#include "windows/wmi_quote.h"

using windows_detail::new_output_buffer;
using windows_detail::zero;

WindowsZadirozarev::WindowsZadirozarev(std::string guid, std::string ip, std::string domain,
                                       std::string user, std::string password, WmiClient& client)
    : client_(client) {
  device_guid = std::move(guid);
  ip_address = std::move(ip);
  username = domain.empty() ? user : domain + "/" + user;
  this->password = password;
  credentials_ = WmiCredentials{std::move(domain), std::move(user), std::move(password)};
  queries = {wmi_query::kCpuLoad,       wmi_query::kTotalMemory,    wmi_query::kAvailableMemory,
             wmi_query::kFixedDisk,     wmi_query::kDiskCounter,    wmi_query::kSensor,
             wmi_query::kDiskUsedSpace, wmi_query::kRemovableDrive, wmi_query::kRemovableSpace,
             wmi_query::kMacAddress,    wmi_query::kNetFirstSample, wmi_query::kNetSecondSample,
             wmi_query::kPartition};
}

// The -U 'user'%'password' of the classic command line is replaced by an
// authentication file (-A); the rest of the line is unchanged. The address
// is a store value and so goes in as one shell word.
bool WindowsZadirozarev::run_wmi_query(const std::string& query_tail, char* output) {
  if (output == nullptr) return false;
  const std::string command = std::string("wmic -A ") + kWmiAuthFileMark + " //" +
                              shell_word(ip_address) + " " + query_tail;
  return client_.run(command, credentials_, output) == 0;
}

bool WindowsZadirozarev::run_net_command(const std::string& command, char* output) {
  if (output == nullptr) return false;
  const std::string line = command + " -I " + shell_word(ip_address) + " -A " + kWmiAuthFileMark;
  return client_.run(line, credentials_, output) == 0;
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
  bool result = true;
  for (const std::string& query : queries) {
    if (exit_flag.load() != 0) {
      std::cout << "Received exit signal... " << std::endl;
      return result;
    }
    zero(buf.get());
    result = run_wmi_query(query, buf.get());
    if (!result) {
      std::cout << "Failed while executing wmi command : " << query << std::endl;
      continue;
    }
    dispatch_result(query, buf.get());
  }
  return result;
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
// single row the class returns.)
bool WindowsZadirozarev::collect_sensor(const std::string& /*query*/, const char* output) {
  result_table table;
  if (!parse_result_table(output, table) || table.size() < 2) return false;
  static const char* const kColumns[] = {"CPUFanSpeed", "CPUTemperature", "SystemFanSpeed",
                                         "SystemTemperature"};
  for (std::uint64_t i = 0; i + 1 < table.size(); ++i) {
    for (const char* column : kColumns) {
      add_record("sensor", i);
      sensor_data_t& rec = sensors.back();
      rec.value = get_column_value(table, column, i);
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
