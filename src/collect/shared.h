// What the daemon core and both collectors share, once: the wall clock,
// text fit for a message, the refusal of watched names that a device's
// tool would take for an option, and a watched process's pid refresh.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/kest_store.h"

// Milliseconds since the epoch: the clock of leases, heartbeats and the
// times stored with rows.
std::int64_t wall_ms();

// How a message names a device: "device " + device_label(ip). Its name and
// address ("web1 (192.0.2.7)") when the calling thread's job is about that
// device and it has a name (see DeviceNameScope), else its address.
std::string device_label(const std::string& ip);

// For its life, on the calling thread (a job): the device at `ip` is called
// `name` ("": it has no name) in messages.
class DeviceNameScope {
 public:
  DeviceNameScope(const std::string& ip, const std::string& name);
  ~DeviceNameScope();
  DeviceNameScope(const DeviceNameScope&) = delete;
  DeviceNameScope& operator=(const DeviceNameScope&) = delete;
};

// `text` fit for one message line: every byte outside printable ASCII
// (control characters, DEL, bytes of other encodings) shown as '?', and cut
// to `max` bytes with "..." after it when longer.
std::string printable(std::string_view text, std::size_t max = 200);

// True, with one message on standard output, for a watched name that would
// reach `service`, `grep` or `net` as an option (it begins with "-"):
// kestctl refuses such names, and one that is in the store anyway is not
// sent to the device `device_ip`. `what` is "process" or "service". The
// message is said at every poll, above debug priority the first time only.
bool skip_option_like(const std::string& name, const char* what, const std::string& device_ip);

// What one device may have checked per poll, whatever it reports or an
// operator watches: the watched processes and services (kestctl refuses
// more; the daemon checks the first ones), and the names a per-name
// command is sent for in one kind (interface speeds, disk serials); the
// names beyond are read with one command for the whole kind.
inline constexpr std::size_t kMaxWatchesPerKind = 64;
inline constexpr std::size_t kPerNameCommands = 32;

// True the first time `what` is asked, false after (a message said once for
// the daemon's life, not at every poll). Bounded: when full it starts again.
bool first_time(const std::string& what);

// Says that `device_ip` has `count` watched `what` ("processes",
// "services") and that only the first ones are checked.
void say_bound(const std::string& device_ip, const char* what, std::size_t count);

// Keeps the first kMaxWatchesPerKind entries of `watched` (a device's
// watched processes or services, `what` says which), saying once per device
// and count that the rest are not checked.
template <class T>
void keep_watch_bound(std::vector<T>& watched, const std::string& device_ip, const char* what) {
  if (watched.size() <= kMaxWatchesPerKind) return;
  if (first_time(device_ip + '\n' + what + '\n' + std::to_string(watched.size()))) {
    say_bound(device_ip, what, watched.size());
  }
  watched.resize(kMaxWatchesPerKind);
}

// True when no record of `list` has exactly `pid` as its pid (the
// collectors' is_unmonitored_pid).
bool is_unwatched_pid(const std::vector<kest_process_monitor_t>& list, const std::string& pid);

// The pid refresh of a watched process that is not marked alive, from the
// ids the device lists for its name (in the device's order):
//  - its own id among them: it was taken for dead wrongly (a check that
//    could not run): alive again under that id;
//  - otherwise the first id no record of `list` watches becomes its id
//    (so two records with one name never take one process): the store's
//    record moves to it with a health row of blanks;
//  - otherwise nothing changes.
// `record` is an element of `list`; the store and `list` are updated.
void refresh_pid(Database& db, const std::string& key, std::vector<kest_process_monitor_t>& list,
                 kest_process_monitor_t& record, const std::vector<std::string>& ids);

// A host's own name as a device reported it, fit to store and show: the
// text without surrounding blanks; "" when that is empty, longer than 253
// bytes (a DNS name's bound), or holds a blank or a control character.
std::string checked_hostname(std::string_view text);
