// Administration calls on the store for kestctl: registering devices and
// credentials, watched processes and services, and reading stored rows.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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
  std::string name;      // the operator's ("" when none was given)
  std::string hostname;  // what the host calls itself, read at its first poll
};

// What a device is called: the operator's name, else the host's own, else
// "" (then its address speaks for it).
inline const std::string& shown_name(const std::string& name, const std::string& hostname) {
  return name.empty() ? hostname : name;
}
inline const std::string& shown_name(const DeviceRow& row) {
  return shown_name(row.name, row.hostname);
}

// Why `name` cannot be a device's name, or "": at most 64 bytes, no control
// characters, not an address and not the form of an identifier (either
// would make a reference to the device ambiguous). "" clears a name.
std::string device_name_problem(const std::string& name);
// Sets or clears (name "") the operator's name of a device. False with
// `error` set when the device is unknown, the name is refused
// (device_name_problem) or the store refuses.
bool set_device_name(Database& db, const std::string& guid, const std::string& name,
                     std::string& error);
// The device a reference names, in this order: its identifier, its address
// (in any spelling), its name as shown (shown_name), an
// identifier prefix of at least 4 characters. A reference that matches
// several devices at the first rule that matches any is refused, naming
// them. False with `error` set when no device or several match.
bool resolve_device(Database& db, const std::string& reference, std::string& guid,
                    std::string& error);

// One stored row: column name -> value as stored (text), plus "stored_at".
using Row = std::map<std::string, std::string>;

// Row kinds that `stats` shows, in display order.
const std::vector<std::string>& stat_kinds();

// Registers a device with its first credential, under the canonical form
// of `ip` (canonical_ip). `guid` receives the new identifier. False with
// `error` set when device_input_problem() names one, the address is taken
// (in any spelling) or the store refuses; nothing is changed then.
bool add_device(Database& db, const std::string& ip, const std::string& os_name,
                const std::string& user, const std::string& domain, const std::string& password,
                bool has_password, std::string& guid, std::string& error);
std::vector<DeviceRow> list_devices(Database& db);
bool device_exists(Database& db, const std::string& guid);
bool remove_device(Database& db, const std::string& guid);
bool set_ignore(Database& db, const std::string& guid, int ignore);
bool set_conn_status(Database& db, const std::string& guid, int status);
// A process watched by its command name (as top shows it) or, with
// `command_line`, by a pattern for its full command line. One watch per
// name and device: a second of the same text changes nothing.
bool watch_process(Database& db, const std::string& guid, const std::string& name,
                   bool command_line = false);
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

// What the daemon says about itself (daemon_state rows with guid ""), or
// one poller (guid "poller:<id>"), as it wrote them; times in ms since the
// epoch, 0 when the row is missing.
struct DaemonState {
  std::int64_t heartbeat_ms = 0;  // "heartbeat": the last one
  std::string heartbeat_host;     // its value "<host name> <pid>"
  long long heartbeat_pid = 0;    // 0 when the value has no pid
  long long store_failures = 0;   // "store_failures": count since the daemon started
  std::int64_t store_failures_ms = 0;
  std::string last_store_failure;  // "last_store_failure": what failed and why
  std::int64_t last_store_failure_ms = 0;
  long long skipped = 0;  // "skipped": devices passed over, see skipped_polls()
  std::string version;    // "version": the release of the daemon that beat last
  // The last pass to complete (record_pass); last_pass_at_ms 0: none yet.
  std::int64_t last_pass_at_ms = 0;  // when it started
  long long last_pass_duration_ms = 0;
  long long last_pass_polled = 0;
  long long last_pass_skipped = 0;
  long long last_pass_pollintv = 0;  // the interval it was scheduled under, s
  // Passes that took longer than their interval: how many, and the last.
  long long overruns = 0;
  std::int64_t last_overrun_at_ms = 0;  // when it started; 0: none
  long long last_overrun_duration_ms = 0;
  std::string status;  // a poller's "status": "on", "off", or "" when unsaid
  // A poller's clock minus the store's at its last heartbeat, in ms
  // ("clock_offset_ms"); unknown when never said.
  std::optional<long long> clock_offset_ms;
};
DaemonState daemon_state(Database& db, const std::string& guid = "");

// The pollers that share the store (several daemons, by lease): each one's
// name, last heartbeat, how many devices it holds now, and what it stored
// of itself (on/off, its last pass).
struct PollerState {
  std::string id;
  std::int64_t heartbeat_ms = 0;
  std::string heartbeat_host;  // "<host name> <pid>" as it beat
  long long devices = 0;       // unexpired leases
  DaemonState state;           // its own rows
};
std::vector<PollerState> pollers(Database& db, std::int64_t now_ms);

// A daemon that heartbeats every 5 s counts as running while its last
// heartbeat is younger than three periods.
inline constexpr std::int64_t kHeartbeatFreshMs = 3 * kHeartbeatSeconds * 1000;

// Whether `state` shows a running daemon at `now_ms`: a heartbeat less than
// kHeartbeatFreshMs old (nor as much ahead of the clock) and, when it came
// from `this_host`, a pid for which `pid_alive` answers true. A daemon on
// another host sharing the store is judged by its heartbeat's age alone.
bool daemon_running(const DaemonState& state, std::int64_t now_ms, const std::string& this_host,
                    const std::function<bool(long long pid)>& pid_alive);

// ISO 8601 UTC ("2026-01-31T12:00:00Z") of a time in ms since the epoch.
std::string iso_time(std::int64_t ms);

// Address checks for registration: dotted IPv4 or IPv6 text.
bool valid_ip(const std::string& ip);
// The one text form an address is stored in, so that a host cannot be
// registered twice under two spellings: IPv4 in dotted decimal, an
// IPv4-mapped IPv6 address (::ffff:a.b.c.d) as that IPv4 address, other
// IPv6 addresses in their RFC 5952 form (inet_ntop's). False, `canonical`
// untouched, when `ip` is not an address.
bool canonical_ip(const std::string& ip, std::string& canonical);

// The valid UTF-8 sequence at `s[i]`: its length (1 to 4) with its code
// point in `cp`, or 0 when the bytes there are no valid sequence (a stray
// continuation byte, a truncated or overlong sequence, a surrogate, a code
// point past U+10FFFF). `i` < s.size().
std::size_t utf8_decode(std::string_view s, std::size_t i, char32_t& cp);

// `text` with everything a terminal would act on, or that would change the
// order or the lines of what follows, written out visibly, and always valid
// UTF-8 (kestctl prints it; the metrics' label values are it):
// - C0 controls and DEL as \xHH (\n, \r, \t for those three), so that an
//   escape sequence stays text and a line break cannot forge a table row;
// - C1 controls (U+0080..U+009F) and the bidirectional marks, embeddings,
//   overrides and isolates (U+061C, U+200E, U+200F, U+202A..U+202E,
//   U+2066..U+2069) as \uHHHH;
// - every byte that is not part of valid UTF-8 as \xHH.
// Other valid UTF-8 ("Intel® PRO/1000", "Überwachung") stays as it is. A
// backslash already in the text is kept as it is (Windows device paths are
// full of them), so the escaped form is for reading, not for parsing back.
std::string visible(std::string_view text);

// True when `text` holds a control character: C0 (NUL included), DEL, or
// C1 — as the UTF-8 code points U+0080..U+009F, or as a byte 0x80..0x9F
// that is not part of a valid UTF-8 sequence. Such text would reach device
// command lines, log-ins and terminals.
bool has_control_char(std::string_view text);

// Why a device with these values cannot be registered, or "": `ip` an
// address, no control characters in the address, user, domain or
// password, no password or domain without a user (they would be dropped:
// an empty user means the daemon's own key log-in). `password` null: none
// given.
std::string device_input_problem(const std::string& ip, const std::string& user,
                                 const std::string& domain, const std::string* password);

// Changes a device's login in place: the user, the domain and the password
// each when given (nullptr: kept as stored). The identifier, the watches
// and the stored figures stay. False with `error` set when the device is
// unknown, the result would not be a valid login (device_input_problem), or
// the store refuses; nothing is changed then.
bool set_device_login(Database& db, const std::string& guid, const std::string* user,
                      const std::string* domain, const std::string* password, std::string& error);

// Makes `db` unable to change daemon_state: every insert, update or delete
// there (and dropping or altering it) is refused by SQLite's authorizer.
// kestctl's handles carry it: those figures are the daemon's alone.
void forbid_daemon_state_writes(Database& db);

}  // namespace kest::admin
