// Administration calls on the store for kestctl: registering devices and
// credentials, watched processes and services, and reading stored rows.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "contracts/kest_store.h"

namespace kest::admin {

struct DeviceRow {
  std::string guid;
  std::string ip;
  std::string os_name;
  int ignore = 0;
  int conn_status = 0;
  std::string username;
  std::string domain;
};

// One stored row: column name -> value as stored (text), plus "stored_at".
using Row = std::map<std::string, std::string>;

// Row kinds that `stats` shows, in display order.
const std::vector<std::string>& stat_kinds();

// Registers a device with its first credential. `guid` receives the new
// identifier. False with `error` set when the address is taken or the
// store refuses; nothing is changed then.
bool add_device(Database& db, const std::string& ip, const std::string& os_name,
                const std::string& user, const std::string& domain, const std::string& password,
                bool has_password, std::string& guid, std::string& error);
std::vector<DeviceRow> list_devices(Database& db);
bool device_exists(Database& db, const std::string& guid);
bool remove_device(Database& db, const std::string& guid);
bool set_ignore(Database& db, const std::string& guid, int ignore);
bool set_conn_status(Database& db, const std::string& guid, int status);
bool watch_process(Database& db, const std::string& guid, const std::string& name);
bool unwatch_process(Database& db, const std::string& guid, const std::string& name);
bool watch_service(Database& db, const std::string& guid, const std::string& name);
bool unwatch_service(Database& db, const std::string& guid, const std::string& name);
int count_devices(Database& db);

// The device's latest rows of one kind (see stat_kinds()).
std::vector<Row> latest_rows(Database& db, const std::string& guid, const std::string& kind);

// What the daemon recorded about its polls of one device ("" / 0 when it
// has recorded nothing): times are ISO 8601 UTC.
struct PollState {
  std::string last_success;
  std::string last_failure;     // reason: unreachable, login refused, ...
  std::string last_failure_at;  // when it happened
  long long skipped = 0;        // passes that found the previous job still running
};
PollState poll_state(Database& db, const std::string& guid);
// The daemon's own count of devices passed over because their previous
// job was still running.
long long skipped_polls(Database& db);

// Address checks for registration: dotted IPv4 or IPv6 text.
bool valid_ip(const std::string& ip);

}  // namespace kest::admin
