#include "core/result_writer.h"

#include <set>

#include "collect/shared.h"

namespace {

// Keeps the first record of each name (`name_of`) in `rows`: a device that
// reports one interface, disk or processor twice would otherwise store two
// rows and export two series for one name, and choose which one counts.
template <class Row, class NameOf>
void keep_first(std::vector<Row>& rows, const OSZadirozarev& c, const char* kind, NameOf name_of) {
  std::set<std::string> names;
  std::erase_if(rows, [&](const Row& r) {
    const std::string name = name_of(r);
    if (name.empty() || names.insert(name).second) return false;
    if (first_time(c.device_guid + '\n' + kind + '\n' + name)) {
      warn_line("kestresourcemon: device " + device_label(c.ip_address) + " reported " + kind +
                " \"" + printable(name) + "\" more than once; the first is kept");
    }
    return true;
  });
}

void keep_first_names(OSZadirozarev& c) {
  keep_first(c.cpu_stats, c, "processor", [](const cpu_stat_t& r) { return r.cpu; });
  keep_first(c.network_stats, c, "interface", [](const network_stat_t& r) { return r.interface; });
  // Records without a disk name are not stored at all (see below).
  keep_first(c.partitions, c, "partition", [](const partition_info_t& r) {
    return is_stored_name(r.disk) ? r.disk + '\n' + r.partition : std::string();
  });
  // Fixed and removable disks share the store's rows: one name, one row.
  const auto disk_name = [](const disk_stat_t& r) {
    return is_stored_name(r.device) ? r.device : std::string();
  };
  keep_first(c.disk_stats, c, "disk", disk_name);
  std::set<std::string> fixed;
  for (const auto& r : c.disk_stats) fixed.insert(disk_name(r));
  std::erase_if(c.removable_disks, [&](const disk_stat_t& r) {
    return !disk_name(r).empty() && fixed.count(disk_name(r)) != 0;
  });
  keep_first(c.removable_disks, c, "disk", disk_name);
}

}  // namespace

int write_statistics(Database& db, OSZadirozarev& c) {
  const std::string& key = c.device_guid;
  keep_first_names(c);
  // Rows outside a transaction could delete a kind without its
  // replacement: a job whose transaction cannot begin stores nothing. Under
  // the job's fence the begin also confirms the device's lease, so a poller
  // that lost the device (frozen, cut off) stores all its rows before the
  // takeover or none.
  if (!db.db_begin_tx()) {
    say_lines("Failed to store the statistics of device " + device_label(c.ip_address) + " (" +
                  key + "): " + db.error() + "\n",
              kest::journal::Priority::kWarning);
    return 0;
  }
  for (const auto& r : c.disk_free)
    insertdb_diskfree(db, key, r.name, r.free, r.total, r.mount, r.fstype);
  for (const auto& r : c.directory_usage) insertdb_directoryusage(db, key, r.name, r.used_bytes);
  deletedb_topprocess(db, key);
  for (const auto& r : c.top_processes) {
    insertdb_topprocess(db, key, r.f1, r.f2, r.f3, r.f4, r.f5, r.f6, r.f7, r.f8);
  }
  for (const auto& r : c.device_stats) {
    insertdb_devicestat(db, key, r.f1, r.f2, r.f3, r.f4, r.f5, r.f6);
  }
  for (const auto& r : c.mp_stats) {
    insertdb_mpstat(db, key, r.f1, r.f2, r.f3, r.f4, r.f5, r.f6, r.f7, r.f8, r.f9);
  }
  insertdb_vmstat(db, key, c.vm_stat.counters);
  if (!c.cpu_stats.empty()) {
    deletedb_cpustat(db, key);
    for (const auto& r : c.cpu_stats) insertdb_cpustat(db, key, r.cpu, r.load, r.temperature);
  }
  for (auto& r : c.sensors) {
    if (!r.value.empty()) insertdb_sensor_data(db, key, r.kind, r.measure, r.value);
  }
  if (!c.mem_stats.empty()) {
    deletedb_memstat(db, key);
    for (const auto& r : c.mem_stats)
      insertdb_memstat(db, key, r.used_percent, r.total_mb, r.free_mb);
  }
  if (!c.disk_stats.empty()) {
    deletedb_diskstat(db, key);
    for (const auto& r : c.disk_stats) {
      if (!is_stored_name(r.device)) continue;
      insertdb_diskstat(db, key, r.device, r.reads, r.writes, r.used_percent, r.temperature);
    }
  }
  for (const auto& r : c.removable_disks) {
    if (!is_stored_name(r.device)) continue;
    insertdb_diskstat(db, key, r.device, r.reads, r.writes, r.used_percent, r.temperature);
  }
  if (!c.network_stats.empty()) {
    deletedb_networkstat(db, key);
    for (const auto& r : c.network_stats) {
      insertdb_networkstat(db, key, r.interface, r.utilisation, r.sent_bytes, r.received_bytes);
    }
  }
  if (!c.partitions.empty()) {
    deletedb_partitioninfo(db, key);
    for (const auto& r : c.partitions) {
      if (!is_stored_name(r.disk)) continue;
      insertdb_partitioninfo(db, key, r.disk, r.partition, r.used_percent);
    }
  }
  // The commit hands what it stored on to the metrics (see JobFence).
  if (!db.db_commit()) {
    say_lines("Failed to store the statistics of device " + device_label(c.ip_address) + " (" +
                  key + "): " + db.error() + "\n",
              kest::journal::Priority::kWarning);
  }
  return 0;
}

int write_inventory(Database& db, OSZadirozarev& c) {
  const std::string& key = c.device_guid;
  deletedb_meminfo(db, key);
  insertdb_meminfo(db, key,
                   std::vector<std::string>(std::begin(c.meminfo.f), std::end(c.meminfo.f)));
  deletedb_cpuinfo(db, key);
  for (const auto& r : c.cpuinfo) {
    insertdb_cpuinfo(db, key, std::vector<std::string>(std::begin(r.f), std::end(r.f)));
  }
  deletedb_pciinfo(db, key);
  for (const auto& r : c.pciinfo) insertdb_pciinfo(db, key, r.a, r.b, r.c);
  deletedb_usbinfo(db, key);
  for (const auto& r : c.usbinfo) insertdb_usbinfo(db, key, r.a, r.b, r.c);
  deletedb_dmiinfo(db, key);
  for (const auto& r : c.dmiinfo) insertdb_dmiinfo(db, key, r.a, r.b);
  for (const auto& r : c.packages) insertdb_package(db, key, r.name, r.flag);
  return 0;
}
