// Processor, memory, system, network, process-list, directory and physical
// disk collectors. Each follows the same skeleton: parse; no data row ->
// false; the group's defining query sets instance_row_count; a count of 1
// means nothing to do; then the bounded row walk.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "contracts/kest_utils.h"
#include "windows/collector_skeleton.h"
#include "windows/windows_zadirozarev.h"

using windows_detail::walk_rows;

namespace {

// Steps 1 and 2 of the skeleton. False: the collector returns false.
bool open_table(const char* output, result_table& table) {
  return parse_result_table(output, table) && table.size() >= 2;
}

std::uint64_t parse_counter(const std::string& cell) {
  return static_cast<std::uint64_t>(std::strtoll(cell.c_str(), nullptr, 10));
}

}  // namespace

bool WindowsZadirozarev::collect_cpu_stat(const std::string& query, const char* output) {
  result_table t;
  if (!open_table(output, t)) return false;
  const bool load = query == wmi_query::kCpuLoad;
  if (load) instance_row_count = t.size();
  if (instance_row_count == 1) return true;
  return walk_rows(t.size(), instance_row_count, [&](std::uint64_t i) {
    if (load) {
      add_record("cpu_stat", i);
      cpu_stat_t& rec = cpu_stats.back();
      rec.cpu = get_column_value(t, "Name", i);
      rec.load = toStr(roundDouble(toDouble(get_column_value(t, "PercentProcessorTime", i)), 3));
      return true;
    }
    if (query != wmi_query::kThermalZone) return true;
    if (i >= cpu_stats.size()) return false;
    const std::string cell = get_column_value(t, "CurrentTemperature", i);
    if (cell != "0" && !cell.empty()) {
      // Tenths of a kelvin to degrees Celsius, six significant digits.
      std::ostringstream text;
      text << (std::strtod(cell.c_str(), nullptr) - 2732.0) / 10.0;
      cpu_stats[i].temperature = text.str();
    }
    return true;
  });
}

// The used share is computed only when the total parses as a non-zero
// number; otherwise used_percent keeps its default (no figure is made up).
bool WindowsZadirozarev::collect_mem_stat(const std::string& query, const char* output) {
  result_table t;
  if (!open_table(output, t)) return false;
  const bool total_query = query == wmi_query::kTotalMemory;
  if (total_query) instance_row_count = t.size();
  if (instance_row_count == 1) return true;
  return walk_rows(t.size(), instance_row_count, [&](std::uint64_t i) {
    if (total_query) {
      add_record("mem_stat", i);
      mem_stat_t& rec = mem_stats[0];
      rec.total_mb = get_column_value(t, "TotalPhysicalMemory", i);
      rec.total_mb =
          toStr(roundDouble(std::strtod(rec.total_mb.c_str(), nullptr) * 9.5367431640625e-7, 3));
      return true;
    }
    if (query != wmi_query::kAvailableMemory) return true;
    if (i >= mem_stats.size()) return true;
    mem_stat_t& rec = mem_stats[0];
    std::string avail_text = get_column_value(t, "AvailableMBytes", i);
    avail_text.erase(0, avail_text.find_first_not_of('\n') == std::string::npos
                            ? avail_text.size()
                            : avail_text.find_first_not_of('\n'));
    rec.free_mb = avail_text;
    const double avail = std::strtod(rec.free_mb.c_str(), nullptr);
    const double total = std::strtod(rec.total_mb.c_str(), nullptr);
    rec.total_mb = toStr(roundDouble(total, 3));
    if (total != 0.0 && std::isfinite(total)) {
      const double used = (total - avail) / total * 100.0;
      if (std::isfinite(used)) rec.used_percent = toStr(roundDouble(used, 3));
    }
    return true;
  });
}

bool WindowsZadirozarev::collect_mp_stat(const std::string& query, const char* output) {
  result_table t;
  if (!open_table(output, t)) return false;
  const bool ids = query == wmi_query::kProcessorId;
  if (ids) instance_row_count = t.size();
  if (instance_row_count == 1) return true;
  return walk_rows(t.size(), instance_row_count, [&](std::uint64_t i) {
    if (ids) {
      add_record("mp_stat", i);
      mp_stats.back().f1 = get_column_value(t, "ProcessorId", i);
      return true;
    }
    if (query != wmi_query::kProcessorCounter || i >= mp_stats.size()) return true;
    mp_stat_t& rec = mp_stats[i];
    rec.f2 = get_column_value(t, "PercentUserTime", i);
    rec.f4 = get_column_value(t, "PercentProcessorTime", i);
    rec.f6 = get_column_value(t, "PercentInterruptTime", i);
    rec.f8 = get_column_value(t, "PercentIdleTime", i);
    rec.f9 = get_column_value(t, "InterruptsPersec", i);
    return true;
  });
}

// vm_stat counters are 64-bit: byte counts of real machines exceed 32 bits.
bool WindowsZadirozarev::collect_vm_stat(const std::string& query, const char* output) {
  result_table t;
  if (!open_table(output, t)) return false;
  const bool system = query == wmi_query::kSystem;
  if (system) instance_row_count = t.size();
  if (instance_row_count == 1) return true;
  std::uint64_t* c = vm_stat.counters;  // position n is c[n - 1]
  auto cell = [&](const char* column, std::uint64_t i) {
    return parse_counter(get_column_value(t, column, i));
  };
  return walk_rows(t.size(), instance_row_count, [&](std::uint64_t i) {
    if (system) {
      add_record("vm_stat", i);
      c[0] = cell("ProcessorQueueLength", i);
      c[10] = cell("FileReadBytesPersec", i);
      c[11] = cell("FileWriteBytesPersec", i);
      c[13] = cell("ContextSwitchesPersec", i);
    } else if (query == wmi_query::kMemoryCounter) {
      c[3] = cell("AvailableBytes", i);
      c[5] = cell("CacheBytes", i);
      c[8] = cell("PagesInputPersec", i);
      c[9] = cell("PagesOutputPersec", i);
    } else if (query == wmi_query::kVirtualMemory) {
      c[2] = cell("TotalVirtualMemory", i) - cell("AvailableVirtualMemory", i);
    } else if (query == wmi_query::kTotalInterrupts) {
      c[12] = cell("InterruptsPersec", i);
    }
    return true;
  });
}

bool WindowsZadirozarev::collect_network_stat(const std::string& query, const char* output) {
  result_table t;
  if (!open_table(output, t)) return false;
  const bool macs = query == wmi_query::kMacAddress;
  if (macs) instance_row_count = t.size();
  if (instance_row_count == 1) return true;
  return walk_rows(t.size(), instance_row_count, [&](std::uint64_t i) {
    if (macs) {
      add_record("network_stat", i);
      network_stats.back().interface = get_column_value(t, "MACAddress", i);
      return true;
    }
    if (query == wmi_query::kNetFirstSample) {
      if (i >= network_stats.size()) return false;
      network_prev_sample_t& prev = network_prev_samples[i];
      prev.sent = get_column_value(t, "BytesSentPersec", i);
      prev.received = get_column_value(t, "BytesReceivedPersec", i);
      prev.timestamp = get_column_value(t, "Timestamp_Sys100NS", i);
      (void)get_column_value(t, "Name", i);  // fetched, not used
      return true;
    }
    if (query != wmi_query::kNetSecondSample) return true;
    if (i >= network_stats.size()) return false;
    const network_prev_sample_t& prev = network_prev_samples[i];
    const double s1 = std::strtod(prev.sent.c_str(), nullptr);
    const double r1 = std::strtod(prev.received.c_str(), nullptr);
    const double t1 = std::strtod(prev.timestamp.c_str(), nullptr);
    const double s2 = std::strtod(get_column_value(t, "BytesSentPersec", i).c_str(), nullptr);
    const double r2 = std::strtod(get_column_value(t, "BytesReceivedPersec", i).c_str(), nullptr);
    const double t2 = std::strtod(get_column_value(t, "Timestamp_Sys100NS", i).c_str(), nullptr);
    const double b = std::strtod(get_column_value(t, "CurrentBandwidth", i).c_str(), nullptr);
    // 100 ns units / 1e9: the interval in seconds divided by 100, which
    // makes the quotient below a percentage.
    const double d = (t2 - t1) / 1e9;
    if (d > 0 && b > 0) {
      const double sent = s2 - s1;
      const double received = r2 - r1;
      network_stat_t& rec = network_stats[i];
      rec.utilisation = toStr(roundDouble((sent + received) * 8.0 / (d * b), 2));
      rec.sent_bytes = toStr(roundDouble(sent, 3));
      rec.received_bytes = toStr(roundDouble(received, 3));
    }
    return true;
  });
}

bool WindowsZadirozarev::collect_top_process(const std::string& query, const char* output) {
  result_table t;
  if (!open_table(output, t)) return false;
  const bool ids = query == wmi_query::kProcessId;
  if (ids) instance_row_count = t.size();
  if (instance_row_count == 1) return true;
  struct Column {
    const char* query;
    const char* column;
    std::string top_process_t::*field;
  };
  static const Column kColumns[] = {
      {wmi_query::kProcessName, "Name", &top_process_t::f2},
      {wmi_query::kProcessParent, "CreatingProcessID", &top_process_t::f3},
      {wmi_query::kProcessPriority, "PriorityBase", &top_process_t::f4},
      {wmi_query::kProcessPageFile, "PageFileBytes", &top_process_t::f6},
      {wmi_query::kProcessCpu, "PercentProcessorTime", &top_process_t::f7},
      {wmi_query::kProcessElapsed, "ElapsedTime", &top_process_t::f8},
  };
  return walk_rows(t.size(), instance_row_count, [&](std::uint64_t i) {
    if (ids) {
      add_record("top_process", i);
      top_processes.back().f1 = get_column_value(t, "IDProcess", i);
      return true;
    }
    if (i >= top_processes.size()) return true;
    for (const Column& col : kColumns) {
      if (query == col.query) top_processes[i].*col.field = get_column_value(t, col.column, i);
    }
    return true;
  });
}

bool WindowsZadirozarev::collect_directory_usage(const std::string& query, const char* output) {
  result_table t;
  if (!open_table(output, t)) return false;
  const bool disks = query == wmi_query::kLogicalDisk;
  if (disks) instance_row_count = t.size();
  if (instance_row_count == 1) return true;
  return walk_rows(t.size(), instance_row_count, [&](std::uint64_t i) {
    if (!disks) return true;
    add_record("directory_usage", i);
    directory_usage_t& rec = directory_usage.back();
    rec.name = get_column_value(t, "Caption", i);
    long long size = 0;
    long long free_space = 0;
    if (std::sscanf(get_column_value(t, "Size", i).c_str(), "%lld", &size) != 1) size = 0;
    if (std::sscanf(get_column_value(t, "FreeSpace", i).c_str(), "%lld", &free_space) != 1)
      free_space = 0;
    rec.used_bytes = static_cast<std::uint64_t>(size) - static_cast<std::uint64_t>(free_space);
    return true;
  });
}

bool WindowsZadirozarev::collect_device_stat(const std::string& query, const char* output) {
  result_table t;
  if (!open_table(output, t)) return false;
  const bool disks = query == wmi_query::kPhysicalDisk;
  if (disks) instance_row_count = t.size();
  if (instance_row_count == 1) return true;
  return walk_rows(t.size(), instance_row_count, [&](std::uint64_t i) {
    if (disks) {
      add_record("device_stat", i);
      device_stats.back().f1 = get_column_value(t, "DeviceID", i);
      return true;
    }
    if (query != wmi_query::kPhysicalDiskCounter || i >= device_stats.size()) return true;
    device_stat_t& rec = device_stats[i];
    rec.f2 = get_column_value(t, "DiskTransfersPersec", i);
    rec.f3 = get_column_value(t, "DiskReadBytesPersec", i);
    rec.f4 = get_column_value(t, "DiskWriteBytesPersec", i);
    rec.f5 = get_column_value(t, "AvgDiskBytesPerRead", i);
    rec.f6 = get_column_value(t, "AvgDiskBytesPerWrite", i);
    return true;
  });
}
