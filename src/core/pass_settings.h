// The settings of one pass: read from the store once by the scheduler at the
// start of each pass and handed down as a value. The SSH and WMI libraries
// take theirs from here (apply()); they never read the store themselves, so
// every job of a pass works with the same settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "ssh_settings.h"

class Database;

struct PassSettings {
  int poll_interval_s = 15;
  std::int64_t lease_ms = 45000;  // 3 x the poll interval unless set
  kest::ssh::SshSettings ssh;
  std::chrono::milliseconds wmi_timeout{60000};
  std::string wmi_client;  // as set; empty: wmic when on PATH, else kest-wmic
};

// Every value through the settings table: one that is unset, or not valid
// for its setting, gives that setting's default. Nothing when the store
// cannot be read (busy, gone): the caller keeps the settings it has, rather
// than polling a pass with the defaults (port 22 for every device).
std::optional<PassSettings> read_pass_settings(Database& db);
// Hands the settings to the libraries and the jobs: the SSH library's
// settings, the WMI client and its time-out, the lease of the jobs.
void apply(const PassSettings& settings);
