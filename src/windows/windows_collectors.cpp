// Processor, memory, system, network, process-list, directory and physical
// disk collectors. Each follows the same skeleton: parse; no data row ->
// false; the group's defining query sets instance_row_count; a count of 1
// means nothing to do; then the bounded row walk.
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <vector>

#include "collect/shared.h"
#include "contracts/kest_utils.h"
#include "windows/collector_skeleton.h"
#include "windows/windows_zadirozarev.h"

using windows_detail::as_count;
using windows_detail::as_number;
using windows_detail::walk_rows;

namespace {

// Steps 1 and 2 of the skeleton. False: the collector returns false.
bool open_table(const char* output, result_table& table) {
  return parse_result_table(output, table) && table.size() >= 2;
}

}  // namespace

// A processor row without a name or a load gives no record (a missing load
// is no load of 0). Thermal zones are matched to the processor records by
// position; a zone without a temperature leaves the record's as it was.
bool WindowsZadirozarev::collect_cpu_stat(const std::string& query, const char* output) {
  result_table t;
  if (!open_table(output, t)) return false;
  const bool load = query == wmi_query::kCpuLoad;
  if (load) instance_row_count = t.size();
  if (instance_row_count == 1) return true;
  const bool walked = walk_rows(t.size(), instance_row_count, [&](std::uint64_t i) {
    if (load) {
      const auto name = get_cell_value(t, "Name", i);
      const auto busy = as_number(get_cell_value(t, "PercentProcessorTime", i));
      if (!name || !busy) return true;
      add_record("cpu_stat", i);
      cpu_stat_t& rec = cpu_stats.back();
      rec.cpu = *name;
      rec.load = toStr(roundDouble(*busy, 3));
      return true;
    }
    if (query != wmi_query::kThermalZone) return true;
    if (i >= cpu_stats.size()) return false;
    // Tenths of a kelvin: 0 or less is no reading.
    const auto tenths = as_number(get_cell_value(t, "CurrentTemperature", i));
    if (tenths && *tenths > 0) {
      // To degrees Celsius, six significant digits.
      std::ostringstream text;
      text << (*tenths - 2732.0) / 10.0;
      cpu_stats[i].temperature = text.str();
    }
    return true;
  });
  // Rows that gave no processor at all: the answer was not readable.
  return walked && (!load || !cpu_stats.empty());
}

// A total that is missing, not a number or not above 0 gives no record; an
// available figure that is missing or above the total takes the record away
// again (a memory row needs both).
bool WindowsZadirozarev::collect_mem_stat(const std::string& query, const char* output) {
  result_table t;
  if (!open_table(output, t)) return false;
  const bool total_query = query == wmi_query::kTotalMemory;
  if (total_query) instance_row_count = t.size();
  if (instance_row_count == 1) return true;
  const bool walked = walk_rows(t.size(), instance_row_count, [&](std::uint64_t i) {
    if (total_query) {
      // The computer system's key is what the host calls itself.
      if (const auto host = get_cell_value(t, "Name", i); host && reported_hostname.empty())
        reported_hostname = checked_hostname(*host);
      const auto total = as_number(get_cell_value(t, "TotalPhysicalMemory", i));
      if (!total || !(*total > 0)) return true;
      add_record("mem_stat", i);
      mem_stats[0].total_mb = toStr(roundDouble(*total * 9.5367431640625e-7, 3));
      return true;
    }
    if (query != wmi_query::kAvailableMemory) return true;
    if (i >= mem_stats.size()) return true;
    mem_stat_t& rec = mem_stats[0];
    const auto cell = get_cell_value(t, "AvailableMBytes", i);
    const auto avail = as_number(cell);
    const auto total = as_number(rec.total_mb);
    if (!avail || !total || *avail < 0 || *avail > *total) {
      mem_stats.clear();
      return false;
    }
    std::string avail_text = *cell;
    avail_text.erase(0, avail_text.find_first_not_of('\n'));
    rec.free_mb = avail_text;
    rec.total_mb = toStr(roundDouble(*total, 3));
    rec.used_percent = toStr(roundDouble((*total - *avail) / *total * 100.0, 3));
    return true;
  });
  return walked && !mem_stats.empty();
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
// A cell that is no count leaves its field as it was; so does a virtual
// memory figure whose available part exceeds its total.
bool WindowsZadirozarev::collect_vm_stat(const std::string& query, const char* output) {
  result_table t;
  if (!open_table(output, t)) return false;
  const bool system = query == wmi_query::kSystem;
  if (system) instance_row_count = t.size();
  if (instance_row_count == 1) return true;
  std::uint64_t* c = vm_stat.counters;  // position n is c[n - 1]
  auto set = [&](int position, const char* column, std::uint64_t i) {
    if (const auto v = as_count(get_cell_value(t, column, i))) c[position - 1] = *v;
  };
  return walk_rows(t.size(), instance_row_count, [&](std::uint64_t i) {
    if (system) {
      add_record("vm_stat", i);
      set(1, "ProcessorQueueLength", i);
      set(11, "FileReadBytesPersec", i);
      set(12, "FileWriteBytesPersec", i);
      set(14, "ContextSwitchesPersec", i);
    } else if (query == wmi_query::kMemoryCounter) {
      set(4, "AvailableBytes", i);
      set(6, "CacheBytes", i);
      set(9, "PagesInputPersec", i);
      set(10, "PagesOutputPersec", i);
    } else if (query == wmi_query::kVirtualMemory) {
      const auto total = as_count(get_cell_value(t, "TotalVirtualMemory", i));
      const auto avail = as_count(get_cell_value(t, "AvailableVirtualMemory", i));
      if (total && avail && *avail <= *total) c[2] = *total - *avail;
    } else if (query == wmi_query::kTotalInterrupts) {
      set(13, "InterruptsPersec", i);
    }
    return true;
  });
}

// Row i of the MAC address query pairs with row i of the first sample (the
// only link the two classes offer); the second sample is matched to the
// first by the interface name (the class's key, which wmic prints in every
// answer), not by position, as the two answers need not list the interfaces
// in the same order. An adapter that ends the pass without a figure (no
// MAC address, no matching interface, a missing or non-numeric counter, no
// time passed, no bandwidth, counters that went backwards) gives no record.
bool WindowsZadirozarev::collect_network_stat(const std::string& query, const char* output) {
  result_table t;
  if (!open_table(output, t)) return false;
  const bool macs = query == wmi_query::kMacAddress;
  if (macs) instance_row_count = t.size();
  if (instance_row_count == 1) return true;
  if (query == wmi_query::kNetSecondSample) {
    if (network_stats.empty()) return false;
    // Rows of the second sample by interface name; a name listed twice
    // cannot be matched.
    std::map<std::string, std::uint64_t> row_of;
    std::map<std::string, int> seen;
    for (std::uint64_t j = 0; j + 1 < t.size(); ++j) {
      if (const auto name = get_cell_value(t, "Name", j)) {
        row_of[*name] = j;
        ++seen[*name];
      }
    }
    std::vector<bool> measured(network_stats.size(), false);
    for (std::size_t i = 0; i < network_stats.size(); ++i) {
      const network_prev_sample_t& prev = network_prev_samples[i];
      const auto at = row_of.find(prev.name);
      if (prev.name.empty() || at == row_of.end() || seen[prev.name] != 1) continue;
      const std::uint64_t j = at->second;
      const auto s1 = as_number(prev.sent), r1 = as_number(prev.received);
      const auto t1 = as_number(prev.timestamp);
      const auto s2 = as_number(get_cell_value(t, "BytesSentPersec", j));
      const auto r2 = as_number(get_cell_value(t, "BytesReceivedPersec", j));
      const auto t2 = as_number(get_cell_value(t, "Timestamp_Sys100NS", j));
      const auto b = as_number(get_cell_value(t, "CurrentBandwidth", j));
      if (!s1 || !r1 || !t1 || !s2 || !r2 || !t2 || !b) continue;
      // 100 ns units / 1e9: the interval in seconds divided by 100, which
      // makes the quotient below a percentage.
      const double d = (*t2 - *t1) / 1e9;
      const double sent = *s2 - *s1;
      const double received = *r2 - *r1;
      if (!(d > 0) || !(*b > 0) || sent < 0 || received < 0) continue;
      network_stat_t& rec = network_stats[i];
      rec.utilisation = toStr(roundDouble((sent + received) * 8.0 / (d * *b), 2));
      rec.sent_bytes = toStr(roundDouble(sent, 3));
      rec.received_bytes = toStr(roundDouble(received, 3));
      measured[i] = true;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < network_stats.size(); ++i) {
      const std::string& mac = network_stats[i].interface;
      if (!measured[i] || mac.empty() || mac == " " || mac == "(null)") continue;
      if (kept != i) {
        network_stats[kept] = std::move(network_stats[i]);
        network_prev_samples[kept] = std::move(network_prev_samples[i]);
      }
      ++kept;
    }
    network_stats.resize(kept);
    network_prev_samples.resize(kept);
    return true;
  }
  return walk_rows(t.size(), instance_row_count, [&](std::uint64_t i) {
    if (macs) {
      add_record("network_stat", i);
      network_stats.back().interface = get_column_value(t, "MACAddress", i);
      return true;
    }
    if (query != wmi_query::kNetFirstSample) return true;
    if (i >= network_stats.size()) return false;
    network_prev_sample_t& prev = network_prev_samples[i];
    prev.sent = get_column_value(t, "BytesSentPersec", i);
    prev.received = get_column_value(t, "BytesReceivedPersec", i);
    prev.timestamp = get_column_value(t, "Timestamp_Sys100NS", i);
    prev.name = get_cell_value(t, "Name", i).value_or("");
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

// A logical disk without a size or free space, or with more free space than
// size, gives no record (a subtraction that would go below 0 is no figure).
bool WindowsZadirozarev::collect_directory_usage(const std::string& query, const char* output) {
  result_table t;
  if (!open_table(output, t)) return false;
  const bool disks = query == wmi_query::kLogicalDisk;
  if (disks) instance_row_count = t.size();
  if (instance_row_count == 1) return true;
  return walk_rows(t.size(), instance_row_count, [&](std::uint64_t i) {
    if (!disks) return true;
    const auto size = as_count(get_cell_value(t, "Size", i));
    const auto free_space = as_count(get_cell_value(t, "FreeSpace", i));
    if (!size || !free_space || *free_space > *size) return true;
    add_record("directory_usage", i);
    directory_usage_t& rec = directory_usage.back();
    rec.name = get_column_value(t, "Caption", i);
    rec.used_bytes = *size - *free_space;
    return true;
  });
}

// A fixed disk without a size above 0 or a free space, or with more free
// space than size (a volume without a filesystem, a garbled row), gives no
// record. The drive letter is both name and mount point.
bool WindowsZadirozarev::collect_disk_free(const std::string& /*query*/, const char* output) {
  result_table t;
  if (!open_table(output, t)) return false;
  instance_row_count = t.size();
  if (instance_row_count == 1) return true;
  return walk_rows(t.size(), instance_row_count, [&](std::uint64_t i) {
    const auto size = as_count(get_cell_value(t, "Size", i));
    const auto free_space = as_count(get_cell_value(t, "FreeSpace", i));
    const auto drive = get_cell_value(t, "DeviceID", i);
    if (!size || *size == 0 || !free_space || *free_space > *size || !drive || drive->empty()) {
      return true;
    }
    const auto fstype = get_cell_value(t, "FileSystem", i);
    disk_free.push_back({*drive, *free_space, *size, *drive + "\\", fstype.value_or("")});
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
