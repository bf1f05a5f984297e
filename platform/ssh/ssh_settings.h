// Settings of the SSH session library, read from the store's configuration
// table (section "ssh") and cached process-wide.
#pragma once

#include <string>

class Database;

namespace kest::ssh {

enum class HostKeyPolicy {
  kAcceptNew,  // "accept-new": an unknown host is pinned on first contact
  kStrict,     // "strict": only hosts already in known_hosts are logged in to
};

struct SshSettings {
  int port = 22;
  HostKeyPolicy host_keys = HostKeyPolicy::kAcceptNew;
  int connect_timeout_s = 10;  // TCP connect, key exchange, login, channel set-up
  int command_timeout_s = 60;  // one command, from exec request to end of output
};

// Reads ssh/port, ssh/hostkeys, ssh/connect_timeout and ssh/command_timeout
// through `db`. A missing, malformed or out-of-range value gives the default
// for that key; never fails.
SshSettings read_ssh_settings(Database& db);

// The settings of the current store (KEST_STORE), read at most every
// kSettingsCacheSeconds or when the store path changes. Thread safe; opens
// its own Database handle when the cache is stale.
inline constexpr int kSettingsCacheSeconds = 30;
SshSettings current_ssh_settings();

// Drops the cached settings so that the next current_ssh_settings() reads
// the store again (after a settings change, and in tests).
void invalidate_ssh_settings_cache();

}  // namespace kest::ssh
