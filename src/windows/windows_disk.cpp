// Fixed and removable disks, partitions and the partition-to-disk search.
#include <vector>

#include "contracts/kest_utils.h"
#include "windows/collector_skeleton.h"
#include "windows/windows_zadirozarev.h"
#include "windows/wmi_quote.h"

using windows_detail::as_count;
using windows_detail::as_number;
using windows_detail::walk_rows;

namespace {

bool missing_device(const std::string& id) {
  return id == "0" || id.empty() || id == " " || id == "(null)";
}

// The key value of a WMI object path such as
//   \\HOST\root\cimv2:Win32_DiskDrive.DeviceID="\\\\.\\PHYSICALDRIVE0"
// : the text between the first and the last double quote with the path's
// escapes undone (\\ is \, \" is "), so that it reads as the class's own
// property does (\\.\PHYSICALDRIVE0, as the fixed disk query returns it).
std::string object_path_value(const std::string& text, std::size_t q1, std::size_t q2) {
  std::string out;
  for (std::size_t i = q1 + 1; i < q2; ++i) {
    if (text[i] == '\\' && i + 1 < q2 && (text[i + 1] == '\\' || text[i + 1] == '"')) ++i;
    out += text[i];
  }
  return out;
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
  // used space into the first record. A counter or free share that is
  // missing or not a number makes the answer unreadable (false): the fixed
  // disks are then not stored in this pass.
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
          const auto reads = as_number(get_cell_value(t, "DiskReadsPersec", i));
          const auto writes = as_number(get_cell_value(t, "DiskWritesPersec", i));
          if (!reads || !writes || *reads < 0 || *writes < 0) return false;
          rec.reads = toStr(roundDouble(*reads, 3));
          rec.writes = toStr(roundDouble(*writes, 3));
        } else {
          const auto free_share = as_number(get_cell_value(t, "PercentFreeSpace", i));
          if (!free_share || *free_share < 0 || *free_share > 100) return false;
          rec.used_percent = toStr(roundDouble(100.0 - *free_share, 3));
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
  // Drives that got a used share from the space query; the others (no
  // medium: no size; no logical disk for them) give no record.
  std::vector<bool> measured(removable_disks.size(), false);
  const bool ok = walk_rows(t.size(), instance_row_count, [&](std::uint64_t i) {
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
    const auto free_space = as_count(get_cell_value(t, "FreeSpace", i));
    const auto size = as_count(get_cell_value(t, "Size", i));
    if (!free_space || !size || *size == 0 || *free_space > *size) return true;
    rec.reads = "";
    rec.writes = "";
    const std::uint64_t used = *size - *free_space;
    const float percent =
        static_cast<float>(static_cast<double>(used) / static_cast<double>(*size) * 100.0);
    rec.used_percent = toStr(roundDouble(percent, 2));
    measured[i] = true;
    return true;
  });
  if (!drives) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < removable_disks.size(); ++i) {
      if (i >= measured.size() || !measured[i]) continue;
      if (kept != i) removable_disks[kept] = std::move(removable_disks[i]);
      ++kept;
    }
    removable_disks.resize(kept);
  }
  return ok;
}

// A partition without a name or a free share gives no record (and costs no
// association query). The console lines are written in one piece.
bool WindowsZadirozarev::collect_partition_stat(const std::string& query, const char* output) {
  result_table t;
  if (!parse_result_table(output, t) || t.size() < 2) return false;
  const bool partitions_query = query == wmi_query::kPartition;
  if (partitions_query) instance_row_count = t.size();
  if (instance_row_count == 1) return true;
  return walk_rows(t.size(), instance_row_count, [&](std::uint64_t i) {
    if (!partitions_query) return true;
    const auto name = get_cell_value(t, "Name", i);
    const auto free_share = as_number(get_cell_value(t, "PercentFreeSpace", i));
    if (!name || !free_share || *free_share < 0 || *free_share > 100) return true;
    add_record("partition_stat", i);
    partition_info_t& rec = partitions.back();
    rec.partition = *name;
    if (find_partition_disk(rec.partition, rec.disk)) {
      // In 0..100, checked above: the integer conversion cannot overflow.
      rec.used_percent = toStr(100 - static_cast<int>(*free_share));
      say_lines("\n Partition id = " + rec.partition + "\n Disk id = " + rec.disk +
                    "\n Partition load = " + rec.used_percent,
                kest::journal::Priority::kDebug);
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
    a = object_path_value(a, q1, q2);

  const std::string second =
      wmi_query::kDiskOfPartitionHead + assoc_value(a) + wmi_query::kAssocTail;
  if (!query_column_value(second, "Antecedent", disk)) return false;

  if (disk != "0") {
    const std::size_t d1 = disk.find('"');
    const std::size_t d2 = disk.rfind('"');
    if (d1 != std::string::npos && d1 < d2) disk = object_path_value(disk, d1, d2);
  }
  return !disk.empty();
}
