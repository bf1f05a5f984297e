// The settings of one pass: read from the store once by the scheduler at the
// start of each pass and handed down as a value. The SSH and WMI libraries
// take theirs from here (apply()); they never read the store themselves, so
// every job of a pass works with the same settings.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "ssh_settings.h"

class Database;
namespace kest::settings {
class IgnoredValues;
}

struct PassSettings {
  int poll_interval_s = 15;
  std::int64_t lease_ms = 45000;  // 3 x the poll interval unless set
  kest::ssh::SshSettings ssh;
  std::chrono::milliseconds wmi_timeout{60000};
  std::string wmi_client;               // as set; empty: kest-wmic in resident sessions
  unsigned wmi_helpers = 0;             // as set; 0: the number of workers
  bool wmi_services_in_session = true;  // "impacket"; false: "net" per call
};

// Every value through the settings table: one that is unset, or stored in
// a form its setting does not accept (never taken as another value), gives
// that setting's default. Each such stored value is said once, as a warning
// (standard error and syslog): "kestresourcemon: kestresourcemon/pollintv
// is "1e300", not a whole number from 1 to 86400; ignored, using the
// default (15)"; not again at the next passes while it stays stored, but
// again when another bad value is stored, or the same one after a valid
// one. Nothing when the store cannot be read (busy, gone): the caller keeps
// the settings it has, rather than polling a pass with the defaults (port
// 22 for every device), and nothing is said.
std::optional<PassSettings> read_pass_settings(Database& db);
// The same, saying through `notes` instead of the daemon's own warnings.
std::optional<PassSettings> read_pass_settings(Database& db, kest::settings::IgnoredValues& notes);
// Hands the settings to the libraries and the jobs: the SSH library's
// settings, the WMI client, its time-out and its resident helpers, the lease
// of the jobs.
// `workers`: the daemon's number of workers, the helpers' limit when "wmi
// helpers" is unset (0: the default number of workers).
void apply(const PassSettings& settings, std::size_t workers = 0);
