// Fixed and removable disks, partitions and the partition-to-disk search.
#include <iostream>

#include "contracts/kest_utils.h"
#include "windows/collector_skeleton.h"
#include "windows/windows_zadirozarev.h"
#include "windows/wmi_quote.h"

using windows_detail::walk_rows;

namespace {

bool missing_device(const std::string& id) { return id == "0" || id.empty() || id == " "; }

void remove_quotes(std::string& s) { std::erase(s, '"'); }

// Keeps what follows "=X" (X one character, normally the opening quote) of
// the text starting at the first double quote, without any double quote:
// DeviceID="Disk #0, Partition #1" gives Disk #0, Partition #1.
std::string reduce_reference(const std::string& text, std::size_t q1, std::size_t q2) {
  std::string s = text.substr(q1, q2 - 2);  // length wraps for q2 < 2: to the end
  std::size_t eq = s.find('=');
  if (eq != std::string::npos)
    s = eq + 2 <= s.size() ? s.substr(eq + 2) : std::string();
  else if (!s.empty())
    s.erase(0, 1);
  remove_quotes(s);
  return s;
}

// A value inside '...' of a WMI object path, inside "..." of the WQL
// string, inside a shell double-quoted word: escaped for each layer.
std::string assoc_value(const std::string& v) {
  return shell_dquote_inner(wql_literal_inner(wql_literal_inner(v, '\''), '"'));
}

}  // namespace

bool WindowsZadirozarev::collect_disk_stat(const std::string& query, const char* output) {
  result_table t;
  if (!parse_result_table(output, t) || t.size() < 2) return false;

  // Fixed disks: records from the fixed disk query, system-wide counters and
  // used space into the first record.
  if (query == wmi_query::kFixedDisk) instance_row_count = t.size();
  if (instance_row_count != 1) {
    const bool fixed = query == wmi_query::kFixedDisk;
    const bool counter = query == wmi_query::kDiskCounter;
    const bool used = query == wmi_query::kDiskUsedSpace;
    const bool empty = query.empty();
    if (fixed || counter || used || empty) {
      bool ok = walk_rows(t.size(), instance_row_count, [&](std::uint64_t i) {
        if (fixed) {
          add_record("disk_stat", i);
          disk_stat_t& rec = disk_stats.back();
          rec.device = get_column_value(t, "DeviceID", i);
          if (missing_device(rec.device)) {
            instance_row_count = 0;
            return false;
          }
          return true;
        }
        if (instance_row_count == 0) return true;
        if (empty) {
          if (i < disk_stats.size()) disk_stats[i].temperature = "0";
          return true;
        }
        if (i >= disk_stats.size()) return false;
        disk_stat_t& rec = disk_stats[i];
        if (counter) {
          rec.reads = toStr(roundDouble(toDouble(get_column_value(t, "DiskReadsPersec", i)), 3));
          rec.writes = toStr(roundDouble(toDouble(get_column_value(t, "DiskWritesPersec", i)), 3));
        } else {
          rec.used_percent =
              toStr(roundDouble(100.0 - toDouble(get_column_value(t, "PercentFreeSpace", i)), 3));
        }
        return true;
      });
      if (!ok) return false;
    }
  }

  // Removable drives, matched to the removable logical disks by position.
  if (query == wmi_query::kRemovableDrive)
    instance_row_count = t.size();
  else if (query != wmi_query::kRemovableSpace)
    return true;
  if (instance_row_count == 1) return true;
  const bool drives = query == wmi_query::kRemovableDrive;
  return walk_rows(t.size(), instance_row_count, [&](std::uint64_t i) {
    if (drives) {
      add_record("usbinfo", i);
      disk_stat_t& rec = removable_disks.back();
      rec.device = get_column_value(t, "DeviceID", i);
      if (missing_device(rec.device)) {
        instance_row_count = 0;
        return false;
      }
      return true;
    }
    if (i >= removable_disks.size()) return true;
    disk_stat_t& rec = removable_disks[i];
    const double free_d = toDouble(get_column_value(t, "FreeSpace", i));
    const double size_d = toDouble(get_column_value(t, "Size", i));
    const auto free_space = static_cast<std::uint64_t>(free_d > 0 ? free_d : 0);
    const auto size = static_cast<std::uint64_t>(size_d > 0 ? size_d : 0);
    rec.reads = "";
    rec.writes = "";
    // A drive without a size (no medium) or with more free than total space
    // has no used share: used_percent keeps its value.
    if (size == 0 || free_space > size) return true;
    const std::uint64_t used = size - free_space;
    const float percent =
        static_cast<float>(static_cast<double>(used) / static_cast<double>(size) * 100.0);
    rec.used_percent = toStr(roundDouble(percent, 2));
    return true;
  });
}

bool WindowsZadirozarev::collect_partition_stat(const std::string& query, const char* output) {
  result_table t;
  if (!parse_result_table(output, t) || t.size() < 2) return false;
  const bool partitions_query = query == wmi_query::kPartition;
  if (partitions_query) instance_row_count = t.size();
  if (instance_row_count == 1) return true;
  return walk_rows(t.size(), instance_row_count, [&](std::uint64_t i) {
    if (!partitions_query) return true;
    add_record("partition_stat", i);
    partition_info_t& rec = partitions.back();
    rec.partition = get_column_value(t, "Name", i);
    if (find_partition_disk(rec.partition, rec.disk)) {
      rec.used_percent = toStr(100 - toInt(get_column_value(t, "PercentFreeSpace", i)));
      std::cout << "\n Partition id = " << rec.partition << "\n Disk id = " << rec.disk
                << "\n Partition load = " << rec.used_percent;
    }
    return true;
  });
}

bool WindowsZadirozarev::find_partition_disk(std::string logical_disk, std::string& disk) {
  std::string a;
  const std::string first =
      wmi_query::kPartitionOfLogicalDiskHead + assoc_value(logical_disk) + wmi_query::kAssocTail;
  if (!query_column_value(first, "Antecedent", a) || a.empty()) return false;

  const std::size_t q1 = a.find('"');
  const std::size_t q2 = a.rfind('"');
  const std::size_t k = a.find(',');
  if (q1 != std::string::npos && k != std::string::npos && q1 < k && k < q2)
    a = reduce_reference(a, q1, q2);

  const std::string second =
      wmi_query::kDiskOfPartitionHead + assoc_value(a) + wmi_query::kAssocTail;
  if (!query_column_value(second, "Antecedent", disk)) return false;

  if (disk != "0") {
    const std::size_t d1 = disk.find('"');
    if (d1 != std::string::npos) disk = reduce_reference(disk, d1, disk.rfind('"'));
  }
  return !disk.empty();
}
