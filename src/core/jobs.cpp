#include "core/jobs.h"

#include "Zadirozarev.h"
#include "collect/exit_flag.h"
#include "core/result_writer.h"

int enqueue_pass(Database& db, const std::vector<std::string>& ids, QRT_MessageQueue& queue) {
  int queued = 0;
  for (const auto& id : ids) {
    if (exit_flag.load() != 0) break;
    int ignore = 0;
    int conn = 0;
    getdb_ignore(db, id, &ignore);
    getdb_conn_status(db, id, &conn);
    if (ignore == 0 && conn != 3) {
      if (!queue.enqueue(id)) break;  // closed: the daemon is stopping
      ++queued;
    }
  }
  return queued;
}

namespace {

// Stores the statistics, then runs the monitors unless a stop was asked
// for meanwhile: a monitor cut short would take the processes and services
// it had no time to check for dead.
void finish_job(Database& db, OSZadirozarev& collector, bool store) {
  if (store) write_statistics(db, collector);
  if (exit_flag.load() != 0) return;
  collector.monitor_processes();
  collector.monitor_services();
}

}  // namespace

void run_linux_job(Database& db, db_hostdata& host, db_deviceusers& users,
                   CollectorFactory& factory) {
  auto collector =
      factory.make_linux(host.device_guid, host.ip_address, users.usernames[0], users.passwords[0]);
  if (!collector) return;
  collector->collect();
  finish_job(db, *collector, true);
}

void run_windows_job(Database& db, db_hostdata& host, db_deviceusers& users,
                     CollectorFactory& factory) {
  auto collector = factory.make_windows(host.device_guid, host.ip_address, users.domain_names[0],
                                        users.usernames[0], users.passwords[0]);
  if (!collector) return;
  bool ok = collector->collect();
  finish_job(db, *collector, ok);
}

void run_device_job(Database& db, const std::string& id, CollectorFactory& factory) {
  std::string ip;
  if (!getdb_guidtoip(db, id, ip)) return;
  db_hostdata host(ip);
  if (!host.db_get_host_info()) return;
  db_deviceusers users(ip);
  const bool appliance = get_current_device_ip() == host.ip_address;
  if (appliance) {
    users.set_username("");
    users.set_password("");
    users.set_domain_name("");
  }
  if (!appliance && users.usernames.empty()) return;
  // The credential lists are parallel; a device whose lists are not is
  // skipped like one without credentials.
  if (users.passwords.empty()) return;
  if (host.os_name == kOsWindows) {
    if (users.domain_names.empty()) return;
    run_windows_job(db, host, users, factory);
  } else if (host.os_name == kOsLinux) {
    run_linux_job(db, host, users, factory);
  }
}
