#include "ssh_settings.h"

#include <chrono>
#include <mutex>
#include <optional>

#include "contracts/kest_store.h"
#include "kest_settings.h"

namespace kest::ssh {

namespace {

constexpr const char* kSection = "ssh";
// A settings read must not hold a worker for long when the store is busy.
constexpr int kSettingsBusyMs = 2000;

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

struct SettingsCache {
  std::mutex mu;
  // All guarded by mu.
  std::optional<SshSettings> value;
  std::string store_path;
  std::chrono::steady_clock::time_point read_at;
};

SettingsCache& cache() {
  static SettingsCache c;
  return c;
}

}  // namespace

SshSettings read_ssh_settings(Database& db) {
  SshSettings s;
  std::string v;
  s.port = static_cast<int>(kest::settings::whole(db, kSection, "port").value_or(s.port));
  if (getdb_kestcfg(db, kSection, "hostkeys", v) && trim(v) == "strict") {
    s.host_keys = HostKeyPolicy::kStrict;
  }
  s.connect_timeout_s = static_cast<int>(
      kest::settings::whole(db, kSection, "connect_timeout").value_or(s.connect_timeout_s));
  s.command_timeout_s = static_cast<int>(
      kest::settings::whole(db, kSection, "command_timeout").value_or(s.command_timeout_s));
  return s;
}

SshSettings current_ssh_settings() {
  SettingsCache& c = cache();
  const std::string path = kest_store_path();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(c.mu);
  if (c.value && c.store_path == path &&
      now - c.read_at < std::chrono::seconds(kSettingsCacheSeconds)) {
    return *c.value;
  }
  // Read under the lock: ten workers starting at once make one read, not ten.
  Database db(kSettingsBusyMs);
  SshSettings fresh = read_ssh_settings(db);
  if (!db.error().empty()) {
    // Not read (the store is busy or gone): what was read before stays in
    // use and the next call tries again; defaults are never cached.
    if (c.value && c.store_path == path) return *c.value;
    return fresh;
  }
  c.value = fresh;
  c.store_path = path;
  c.read_at = now;
  return *c.value;
}

void invalidate_ssh_settings_cache() {
  SettingsCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mu);
  c.value.reset();
}

}  // namespace kest::ssh
