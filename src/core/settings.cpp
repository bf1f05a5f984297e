// Values of the daemon's own settings, apart from the daemon object so
// that they can be checked without it.
#include "Zadirozarev.h"
#include "collect/os_zadirozarev.h"
#include "contracts/kest_store.h"
#include "contracts/kest_wmic.h"
#include "core/jobs.h"
#include "core/pass_settings.h"
#include "kest_settings.h"

// Only a whole number from 1 to kMaxWorkerCount is accepted; anything else, zero included, gives
// nullopt so that the caller uses its default.
std::optional<unsigned> parse_worker_count(const std::string& value) {
  const std::optional<long> v = kest::settings::parse_whole(value, 1, kMaxWorkerCount);
  if (!v) return std::nullopt;
  return static_cast<unsigned>(*v);
}

// The static IgnoredValues lives as long as the process, so a bad stored value is warned about
// once across passes rather than at every pass.
std::optional<PassSettings> read_pass_settings(Database& db) {
  // The daemon's one record of what it said, for all its passes.
  static kest::settings::IgnoredValues said(
      [](const std::string& line) { warn_line("kestresourcemon: " + line); });
  return read_pass_settings(db, said);
}

std::optional<PassSettings> read_pass_settings(Database& db, kest::settings::IgnoredValues& notes) {
  // A closed store gives nullopt, so the caller keeps the settings it already has.
  if (!db.ok()) return std::nullopt;
  kest::settings::Reading r(db);
  PassSettings s;
  s.poll_interval_s =
      static_cast<int>(r.whole(kDaemonSection, kPollIntervalKey).value_or(s.poll_interval_s));
  // The lease follows the interval just read: with an interval of 20 and no lease_seconds, 3 x 20
  // x 1000 gives 60000 ms.
  s.lease_ms = r.whole(kDaemonSection, "lease_seconds").value_or(3L * s.poll_interval_s) * 1000;
  s.ssh.port = static_cast<int>(r.whole("ssh", "port").value_or(s.ssh.port));
  if (r.text("ssh", "hostkeys") == "strict") s.ssh.host_keys = kest::ssh::HostKeyPolicy::kStrict;
  s.ssh.connect_timeout_s =
      static_cast<int>(r.whole("ssh", "connect_timeout").value_or(s.ssh.connect_timeout_s));
  s.ssh.command_timeout_s =
      static_cast<int>(r.whole("ssh", "command_timeout").value_or(s.ssh.command_timeout_s));
  if (const std::optional<long> secs = r.whole("wmi", "timeout")) {
    s.wmi_timeout = std::chrono::seconds(*secs);
  }
  const auto client_problem = [](const std::string& name) -> std::string {
    if (wmi_client_name_ok(name)) return "";
    return "not a program name or an absolute path of letters, digits and . _ - + /";
  };
  if (std::optional<std::string> client = r.text("wmi", "client", client_problem)) {
    s.wmi_client = *client;
  }
  if (const std::optional<long> helpers = r.whole("wmi", "helpers")) {
    s.wmi_helpers = static_cast<unsigned>(*helpers);
  }
  // Only "net" turns the in-session services off; any other text keeps the impacket default.
  s.wmi_services_in_session = r.text("wmi", "services").value_or("impacket") != "net";
  // A read error in any of the lookups above discards the whole result, and no warning is reported
  // for it.
  if (!db.ok() || !db.error().empty()) return std::nullopt;
  notes.report(r);
  return s;
}

void apply(const PassSettings& settings, std::size_t workers) {
  kest::ssh::configure(settings.ssh);
  wmi_configure(settings.wmi_timeout, settings.wmi_client);
  // "wmi helpers" unset: one helper per worker, so no Windows job waits.
  std::size_t helpers = settings.wmi_helpers;
  // For example, with "wmi helpers" unset and 8 workers there are 8 helpers; if workers is also 0,
  // kWorkerCount is used.
  if (helpers == 0) helpers = workers > 0 ? workers : kWorkerCount;
  wmi_configure_sessions(static_cast<unsigned>(helpers), settings.wmi_services_in_session);
  set_lease_ms(settings.lease_ms);
}
