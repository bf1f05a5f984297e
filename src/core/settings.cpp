// Values of the daemon's own settings, apart from the daemon object so
// that they can be checked without it.
#include "Zadirozarev.h"
#include "contracts/kest_store.h"
#include "contracts/kest_wmic.h"
#include "core/jobs.h"
#include "core/pass_settings.h"
#include "kest_settings.h"

std::optional<unsigned> parse_worker_count(const std::string& value) {
  const std::optional<long> v = kest::settings::parse_whole(value, 1, kMaxWorkerCount);
  if (!v) return std::nullopt;
  return static_cast<unsigned>(*v);
}

std::optional<PassSettings> read_pass_settings(Database& db) {
  namespace ks = kest::settings;
  if (!db.ok()) return std::nullopt;
  PassSettings s;
  s.poll_interval_s =
      static_cast<int>(ks::whole(db, kDaemonSection, kPollIntervalKey).value_or(s.poll_interval_s));
  s.lease_ms =
      ks::whole(db, kDaemonSection, "lease_seconds").value_or(3L * s.poll_interval_s) * 1000;
  s.ssh.port = static_cast<int>(ks::whole(db, "ssh", "port").value_or(s.ssh.port));
  std::string text;
  if (getdb_kestcfg(db, "ssh", "hostkeys", text) && text == "strict") {
    s.ssh.host_keys = kest::ssh::HostKeyPolicy::kStrict;
  }
  s.ssh.connect_timeout_s =
      static_cast<int>(ks::whole(db, "ssh", "connect_timeout").value_or(s.ssh.connect_timeout_s));
  s.ssh.command_timeout_s =
      static_cast<int>(ks::whole(db, "ssh", "command_timeout").value_or(s.ssh.command_timeout_s));
  if (const std::optional<long> secs = ks::whole(db, "wmi", "timeout")) {
    s.wmi_timeout = std::chrono::seconds(*secs);
  }
  text.clear();
  if (getdb_kestcfg(db, "wmi", "client", text) && wmi_client_name_ok(text)) s.wmi_client = text;
  if (!db.ok() || !db.error().empty()) return std::nullopt;
  return s;
}

void apply(const PassSettings& settings) {
  kest::ssh::configure(settings.ssh);
  wmi_configure(settings.wmi_timeout, settings.wmi_client);
  set_lease_ms(settings.lease_ms);
}
