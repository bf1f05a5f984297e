// Settings of the SSH session library: given to it by its user (the daemon
// reads them from the store's "ssh" section once per pass).
#pragma once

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

// The settings every session made from now on uses: the daemon hands them
// over once per pass from its settings (the library never reads the store).
// Until the first call, the defaults above. Thread safe.
void configure(const SshSettings& settings);
// The settings last configured.
SshSettings current_ssh_settings();

}  // namespace kest::ssh
