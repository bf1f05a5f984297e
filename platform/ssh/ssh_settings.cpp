/*
 * Keeps one process-wide SshSettings behind a mutex: configure replaces it, current_ssh_settings
 * returns a copy, and both lock, so a reader never sees a half-written value.
 */
#include "ssh_settings.h"

#include <mutex>

namespace kest::ssh {

namespace {

struct Configured {
  std::mutex mu;
  SshSettings value;  // guarded by mu
};

Configured& configured() {
  static Configured c;
  return c;
}

}  // namespace

void configure(const SshSettings& settings) {
  Configured& c = configured();
  std::lock_guard<std::mutex> lock(c.mu);
  c.value = settings;
}

SshSettings current_ssh_settings() {
  Configured& c = configured();
  std::lock_guard<std::mutex> lock(c.mu);
  return c.value;
}

}  // namespace kest::ssh
