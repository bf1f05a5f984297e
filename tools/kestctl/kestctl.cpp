// kestctl: the administrator's tool for the daemon's store. Registers
// devices and credentials, watched processes and services, changes
// settings, pauses and resumes the daemon, and shows what it collected.
#include <fmt/core.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "collect/command_pattern.h"
#include "collect/shared.h"
#include "contracts/kest_store.h"
#include "contracts/kest_utils.h"
#include "contracts/kest_wmic.h"
#include "display.h"
#include "kest_admin.h"
#include "kest_settings.h"
#include "known_hosts.h"
#include "metrics/metrics.h"
#include "ssh_settings.h"
#include "store_owner.h"

namespace {

// kestctl gives up on a locked store after this long and says so.
constexpr int kBusyMs = 5000;

struct Failure {
  std::string message;
};

[[noreturn]] void fail(const std::string& message) { throw Failure{message}; }

// Opens the store or fails with the reason, naming the path. Before the
// first open kestctl becomes the user the store belongs to (see
// become_store_owner): everything it creates from here on is that user's.
// Its handle cannot write daemon_state, the daemon's own figures.
// Set by the commands that only read: they never create a store (a
// mistyped KEST_STORE would otherwise show an empty one).
bool g_read_only = false;

Database& store() {
  static std::optional<Database> db;
  if (!db) {
    const std::string refused = kestctl::become_store_owner(kest_state_anchor());
    if (!refused.empty()) fail(refused);
    if (g_read_only && !kest_store_is_server()) {
      // In a directory that exists (a missing one is said by the store).
      const std::string path = kest_store_path();
      const std::size_t slash = path.find_last_of('/');
      const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
      if (::access(dir.c_str(), F_OK) == 0 && ::access(path.c_str(), F_OK) != 0 && errno == ENOENT)
        fail("no store at " + path +
             " (KEST_STORE, or the default): the daemon creates it, as does kestctl device add");
    }
    db.emplace(kBusyMs);
    if (!db->ok() && db->last_busy()) {
      fail("store busy: " + db->path() + " is locked by another writer; try again");
    }
    if (!db->ok()) fail(db->error());
    kest::admin::forbid_daemon_state_writes(*db);
    // Heartbeats are in the store's time: ages are read on its clock.
    kest_store_sync_clock(*db);
  }
  return *db;
}

// JSON for scripts: the library escapes control characters; bytes that
// are not UTF-8 become U+FFFD rather than ending the program.
std::string json_text(const nlohmann::json& j) {
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

void check(bool ok, const std::string& what) {
  if (ok) return;
  Database& db = store();
  if (db.last_busy()) fail("store busy: " + db.path() + " is locked by another writer; try again");
  fail(what + ": " + db.error());
}

// The identifier of the device `reference` names: an identifier, an
// address, a name, or an identifier prefix (kest::admin::resolve_device).
std::string device_id(const std::string& reference) {
  std::string guid, error;
  if (!kest::admin::resolve_device(store(), reference, guid, error)) fail(error);
  return guid;
}

// One line from standard input, or a prompt without echo on a terminal.
std::string read_password(bool from_stdin) {
  std::string pw;
  if (!from_stdin && isatty(STDIN_FILENO)) {
    std::fputs("Password: ", stderr);
    termios old{};
    tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    std::getline(std::cin, pw);
    tcsetattr(STDIN_FILENO, TCSANOW, &old);
    std::fputs("\n", stderr);
  } else {
    std::getline(std::cin, pw);
  }
  if (!pw.empty() && pw.back() == '\r') pw.pop_back();
  return pw;
}

std::string unknown_setting(const std::string& section, const std::string& key) {
  std::string text =
      fmt::format("no setting {}/{}", kestctl::visible(section), kestctl::visible(key));
  const std::string near = kest::settings::nearest(section, key);
  if (!near.empty()) text += "; did you mean " + near + "?";
  return text + " (kestctl config list shows them all)";
}

// "" when `value` may be stored as `section`/`key`, else the problem: the
// settings are a closed set (a typo is refused, with the nearest name), each
// value is checked by the settings table, and a WMI client or metrics
// address by the library that uses it. An address is turned into its
// canonical form in `value`.
std::string validate_setting(const std::string& section, const std::string& key,
                             std::string& value) {
  // The daemon's own figures live in their own table, which kestctl never
  // writes; a kestcfg section of that name would only look as if it
  // changed them.
  if (section == "daemon_state") {
    return "daemon_state is written only by the daemon; kestctl does not change it";
  }
  if (section == "kestresourcemon" && key == "status") {
    return "kestresourcemon/status is written only by the daemon (\"on\" while it runs); use "
           "kestctl pause or resume";
  }
  const kest::settings::Setting* setting = kest::settings::find(section, key);
  if (setting == nullptr) return unknown_setting(section, key);
  if (std::string problem = kest::settings::check(*setting, value); !problem.empty()) {
    return problem;
  }
  if (setting->kind == kest::settings::Kind::kProgram && !value.empty() &&
      !wmi_client_name_ok(value)) {
    return "wmi/client must be a program name (looked up on PATH) or an absolute path, of "
           "letters, digits and . _ - + / and not starting with -: " +
           value;
  }
  if (setting->kind == kest::settings::Kind::kListen && !value.empty()) {
    if (std::string problem = kest::metrics::check_listen_address(value); !problem.empty()) {
      return "metrics/listen: " + problem;
    }
  }
  return "";
}

// A table of stored values: every cell made visible (kestctl::visible) and
// padded by the columns it takes on a terminal, so that a device's text can
// neither act on the terminal nor break the table's lines or alignment.
void print_table(const std::string& title, const std::vector<kest::admin::Row>& rows,
                 const std::vector<std::string>& columns) {
  fmt::print("{}\n", kestctl::visible(title));
  std::vector<std::vector<std::string>> lines;
  lines.emplace_back();
  for (const auto& c : columns) lines.back().push_back(kestctl::visible(c));
  for (const auto& r : rows) {
    lines.emplace_back();
    for (const auto& c : columns) {
      auto it = r.find(c);
      lines.back().push_back(it == r.end() ? std::string() : kestctl::visible(it->second));
    }
  }
  std::vector<std::size_t> width(columns.size(), 0);
  for (const auto& cells : lines) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      width[i] = std::max(width[i], kestctl::display_width(cells[i]));
    }
  }
  for (const auto& cells : lines) {
    std::string out = " ";
    for (std::size_t i = 0; i < cells.size(); ++i) {
      out += " " + cells[i];
      out.append(width[i] - kestctl::display_width(cells[i]), ' ');
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    fmt::print("{}\n", out);
  }
}

// Column order for display: as the store query lists them.
std::vector<std::string> columns_of(const std::string& kind) {
  static const std::map<std::string, std::vector<std::string>> kColumns = {
      {"cpustat", {"cpu", "load", "temperature"}},
      {"memstat", {"used_percent", "total_mb", "free_mb"}},
      {"diskstat", {"device", "reads", "writes", "used_percent", "temperature"}},
      {"networkstat", {"interface", "utilisation", "sent_bytes", "received_bytes"}},
      {"partitioninfo", {"disk", "partition", "used_percent"}},
      {"sensor_data", {"kind", "measure", "value"}},
      {"vmstat",
       {"processor_queue", "virtual_used", "available_bytes", "cache_bytes", "pages_input",
        "pages_output", "interrupts", "context_switches"}},
      {"topprocess", {"pid", "name", "parent_pid", "priority", "pagefile_bytes", "cpu", "elapsed"}},
      {"devicestat",
       {"device_id", "transfers", "read_bytes", "write_bytes", "avg_read_bytes",
        "avg_write_bytes"}},
      {"mpstat",
       {"processor", "user_time", "processor_time", "interrupt_time", "idle_time", "interrupts"}},
      {"diskfree", {"name", "free", "total", "mount", "fstype"}},
      {"directoryusage", {"name", "used_bytes"}},
      {"processhealth", {"pid", "name", "cpu", "mem", "liveness"}},
      {"services", {"name", "status"}},
      {"processmonitor", {"pid", "name", "liveness", "matches"}},
  };
  std::vector<std::string> cols = kColumns.at(kind);
  if (kind != "processmonitor") cols.push_back("stored_at");  // watches carry no time
  return cols;
}

nlohmann::json poll_json(const kest::admin::PollState& poll) {
  return {{"last_success", poll.last_success},
          {"last_failure", poll.last_failure},
          {"last_failure_at", poll.last_failure_at},
          {"skipped", poll.skipped}};
}

// "time-out at 2026-...Z", or "-" when none was recorded.
std::string failure_text(const kest::admin::PollState& poll) {
  if (poll.last_failure.empty()) return "-";
  return poll.last_failure + " at " + poll.last_failure_at;
}

// Names the daemon would hand to a device's `service` or `grep` command
// lines: one beginning with "-" would be read as an option there; a
// control character would reach the device's shell and every terminal that
// shows the name.
void check_watch_name(const std::string& name) {
  if (name.empty()) fail("the name must not be empty");
  if (name.front() == '-') fail("a watched name must not begin with \"-\": " + name);
  if (kest::admin::has_control_char(name)) {
    fail("a watched name must not contain control characters: " + name);
  }
}

bool pid_alive(long long pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::string this_host() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return host;
}

// kestctl device add: registers a device and prints its identifier.
void device_add(const std::string& ip, const std::string& os, const std::string& user,
                const std::string& domain, const std::string& name, bool password_stdin) {
  // Everything is checked before the store is opened (or created): a
  // refused registration leaves no trace.
  if (const std::string problem = kest::admin::device_name_problem(name); !problem.empty())
    fail(problem);
  std::string password;
  const bool has_password = password_stdin || (!user.empty() && isatty(STDIN_FILENO));
  std::string problem =
      kest::admin::device_input_problem(ip, user, domain, has_password ? &password : nullptr);
  if (!problem.empty()) fail(problem);
  if (has_password) {
    password = read_password(password_stdin);
    problem = kest::admin::device_input_problem(ip, user, domain, &password);
    if (!problem.empty()) fail(problem);
  }
  std::string guid, err;
  if (!kest::admin::add_device(store(), ip, os == "windows" ? "Windows" : "GNU/Linux", user, domain,
                               password, has_password, guid, err)) {
    fail(err);
  }
  if (!name.empty() && !kest::admin::set_device_name(store(), guid, name, err)) fail(err);
  fmt::print("{}\n", guid);
  // Without a user only the appliance itself is polled: say so now rather
  // than leave the device silently unpolled.
  std::string stored_ip;
  if (user.empty() && getdb_guidtoip(store(), guid, stored_ip) &&
      stored_ip != get_current_device_ip()) {
    fmt::print(stderr,
               "kestctl: {} has no user: the daemon skips it (its poll status says \"no user\"); "
               "only the appliance's own address ({}) is polled without one. Give --user.\n",
               stored_ip, get_current_device_ip());
  }
}

// kestctl device forget-hostkey DEVICE: the pinned keys of the device's
// address at the configured SSH port go from known_hosts, which keeps its
// owner and mode (the daemon trusts only a file of its own user).
void forget_host_key(const std::string& reference) {
  const std::string device = device_id(reference);
  std::string ip;
  if (!getdb_guidtoip(store(), device, ip)) fail("no address stored for device " + device);
  std::string dir, known_hosts;
  kest_get_ssh_dir_path(dir, known_hosts);
  // The port the daemon logs in on: the setting as the daemon reads it.
  const int port = static_cast<int>(kest::settings::Reading(store())
                                        .whole("ssh", "port")
                                        .value_or(kest::ssh::SshSettings{}.port));
  std::string error;
  const int removed = kest::ssh::forget_host_key(known_hosts, ip, port, error);
  if (removed < 0) fail(error);
  if (removed == 0) {
    fmt::print("kestctl: no key of {} port {} is pinned in {}\n", ip, port, known_hosts);
    return;
  }
  fmt::print(
      "kestctl: forgot the pinned key of {} port {} in {}; the next poll pins the key it is "
      "shown\n",
      ip, port, known_hosts);
}

// kestctl device list: the devices with their last poll.
void device_list(bool list_json) {
  auto rows = kest::admin::list_devices(store());
  if (list_json) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : rows) {
      const kest::admin::PollState poll = kest::admin::poll_state(store(), r.guid);
      out.push_back({{"id", r.guid},
                     {"name", r.name},
                     {"hostname", r.hostname},
                     {"ip", r.ip},
                     {"os", r.os_name},
                     {"ignore", r.ignore},
                     {"conn_status", r.conn_status},
                     {"user", r.username},
                     {"domain", r.domain},
                     {"poll", poll_json(poll)}});
    }
    fmt::print("{}\n", json_text(out));
    return;
  }
  std::vector<kest::admin::Row> table;
  for (const auto& r : rows) {
    const kest::admin::PollState poll = kest::admin::poll_state(store(), r.guid);
    table.push_back(
        {{"id", r.guid},
         {"name", kest::admin::shown_name(r).empty() ? "-" : kest::admin::shown_name(r)},
         {"ip", r.ip},
         {"os", r.os_name},
         {"ignore", std::to_string(r.ignore)},
         {"conn_status", std::to_string(r.conn_status)},
         {"user", r.domain.empty() ? r.username : r.domain + "/" + r.username},
         {"last_success", poll.last_success.empty() ? "never" : poll.last_success},
         {"last_failure", failure_text(poll)}});
  }
  print_table(
      "devices", table,
      {"id", "name", "ip", "os", "ignore", "conn_status", "user", "last_success", "last_failure"});
}

// kestctl watch / unwatch KIND ID NAME.
void watch(bool on, const std::string& what, const std::string& reference, const std::string& name,
           bool command_line) {
  if (on) {
    check_watch_name(name);
  } else if (name.empty()) {
    fail("the name must not be empty");
  }
  if (command_line) {
    if (what != "process") fail("--command-line is for process watches");
    const CommandPattern pattern(name);
    if (!pattern.ok()) fail("not a valid pattern (PCRE, as grep -P reads it): " + pattern.error());
  }
  const std::string id = device_id(reference);
  Database& db = store();
  if (on && command_line) {
    for (const auto& r : kest::admin::list_devices(db)) {
      if (r.guid == id && r.os_name != "GNU/Linux")
        fail("command-line watches are for Linux devices; " + id + " is " + r.os_name);
    }
  }
  if (on) {
    // The daemon checks no more than this many of a kind per device and poll.
    std::vector<std::string> names;
    if (what == "process") {
      std::vector<kest_process_monitor_t> list;
      getdb_processmonitor(db, id, list);
      for (auto& r : list) names.push_back(std::move(r.name));
    } else {
      getdb_services_names(db, id, names);
    }
    if (names.size() >= kMaxWatchesPerKind &&
        std::find(names.begin(), names.end(), name) == names.end()) {
      fail(
          fmt::format("device {} already has {} watched {}, the most one device may have; "
                      "unwatch one first",
                      id, names.size(), what == "process" ? "processes" : "services"));
    }
  }
  bool ok;
  if (what == "process") {
    ok = on ? kest::admin::watch_process(db, id, name, command_line)
            : kest::admin::unwatch_process(db, id, name);
  } else {
    ok = on ? kest::admin::watch_service(db, id, name) : kest::admin::unwatch_service(db, id, name);
  }
  if (!ok && !on && !db.last_busy())
    fail(fmt::format("{} {} is not watched on {}", what, name, id));
  check(ok, "watch");
}

// kestctl config get: the stored value, or what the daemon uses instead.
void config_get(const std::string& section, const std::string& key) {
  const kest::settings::Setting* setting = kest::settings::find(section, key);
  if (setting == nullptr) fail(unknown_setting(section, key));
  std::string v;
  if (getdb_kestcfg(store(), section, key, v)) {
    fmt::print("{}\n", kestctl::visible(v));
    return;
  }
  check(!store().last_busy(), "config get");
  // Not stored: what the daemon uses instead.
  fmt::print("{}\n", kestctl::visible(kest::settings::effective_default(store(), *setting)));
}

// kestctl config list: every setting with its value and default.
void list_settings() {
  std::vector<kest::admin::Row> rows;
  for (const kest::settings::Setting& setting : kest::settings::all()) {
    std::string v;
    const bool set = getdb_kestcfg(store(), setting.section, setting.key, v);
    check(set || !store().last_busy(), "config list");
    const std::string fallback = kest::settings::effective_default(store(), setting);
    rows.push_back({{"section", setting.section},
                    {"key", setting.key},
                    {"value", set ? v : fallback},
                    {"default", fallback},
                    {"set", set ? "yes" : "no"}});
  }
  print_table("settings", rows, {"section", "key", "value", "default", "set"});
}

// kestctl config set: checked against the settings table, then stored.
void config_set(const std::string& section, const std::string& key, std::string value) {
  std::string problem = validate_setting(section, key, value);
  if (!problem.empty()) fail(problem);
  check(insertdb_kestcfg(store(), section, key, value), "config set");
}

// kestctl status: the daemon, its pollers and its passes.
void show_status(bool status_json) {
  Database& db = store();
  std::string runstate = "pause";
  getdb_daemon_status(db, "kestresourcemon", runstate);
  const long interval = kest::settings::whole(db, "kestresourcemon", "pollintv").value_or(15);
  int devices = kest::admin::count_devices(db);
  // The daemon is taken for running on its heartbeat alone: its "status"
  // setting still says "on" after it was killed.
  const kest::admin::DaemonState state = kest::admin::daemon_state(db);
  const std::vector<kest::admin::PollerState> pollers =
      kest::admin::pollers(db, kest_store_now_ms());
  const bool running =
      kest::admin::daemon_running(state, kest_store_now_ms(), this_host(), pid_alive);
  const bool seen = state.heartbeat_ms > 0;
  const std::string last_seen = seen ? kest::admin::iso_time(state.heartbeat_ms) : "";
  const bool failure = !state.last_store_failure.empty();
  const std::string failure_at = failure ? kest::admin::iso_time(state.last_store_failure_ms) : "";
  // The last pass to complete, and the last that took longer than its
  // interval (a later, shorter pass does not hide it).
  const bool pass = state.last_pass_at_ms > 0;
  const std::string pass_at = pass ? kest::admin::iso_time(state.last_pass_at_ms) : "";
  const bool pass_overran = pass && state.last_pass_duration_ms > state.last_pass_pollintv * 1000;
  const bool overrun = state.last_overrun_at_ms > 0;
  const std::string overrun_at = overrun ? kest::admin::iso_time(state.last_overrun_at_ms) : "";
  const auto seconds = [](long long ms) { return fmt::format("{:.1f} s", ms / 1000.0); };
  // "off" when the poller said it stopped; "silent" when its heartbeat
  // went stale without that (killed, frozen or cut off).
  const auto poller_word = [](const kest::admin::PollerState& p) -> std::string {
    if (p.state.status == "off") return "off";
    return kest_store_now_ms() - p.heartbeat_ms < kest::admin::kHeartbeatFreshMs ? "on" : "silent";
  };
  if (status_json) {
    nlohmann::json out{{"daemon", running ? "on" : "off"},
                       {"runstate", runstate},
                       {"pollintv", interval},
                       {"devices", devices},
                       {"store", db.path()},
                       {"last_seen", seen ? nlohmann::json(last_seen) : nlohmann::json()},
                       {"skipped_polls", state.skipped},
                       {"store_failures", state.store_failures}};
    out["heartbeat"] = seen ? nlohmann::json{{"host", state.heartbeat_host},
                                             {"pid", state.heartbeat_pid},
                                             {"at", last_seen}}
                            : nlohmann::json();
    out["last_store_failure"] =
        failure ? nlohmann::json{{"what", state.last_store_failure}, {"at", failure_at}}
                : nlohmann::json();
    out["last_pass"] = pass ? nlohmann::json{{"started_at", pass_at},
                                             {"duration_ms", state.last_pass_duration_ms},
                                             {"polled", state.last_pass_polled},
                                             {"skipped", state.last_pass_skipped},
                                             {"pollintv", state.last_pass_pollintv},
                                             {"overran", pass_overran}}
                            : nlohmann::json();
    out["pollers"] = nlohmann::json::array();
    for (const auto& p : pollers) {
      const auto& ps = p.state;
      out["pollers"].push_back(
          {{"id", p.id},
           {"state", poller_word(p)},
           {"heartbeat", p.heartbeat_host},
           {"at", kest::admin::iso_time(p.heartbeat_ms)},
           {"alive", kest_store_now_ms() - p.heartbeat_ms < kest::admin::kHeartbeatFreshMs},
           {"devices", p.devices},
           {"clock_offset_ms",
            ps.clock_offset_ms ? nlohmann::json(*ps.clock_offset_ms) : nlohmann::json()},
           {"last_pass",
            ps.last_pass_at_ms > 0
                ? nlohmann::json{{"started_at", kest::admin::iso_time(ps.last_pass_at_ms)},
                                 {"duration_ms", ps.last_pass_duration_ms},
                                 {"polled", ps.last_pass_polled},
                                 {"skipped", ps.last_pass_skipped}}
                : nlohmann::json()}});
    }
    out["overruns"] = state.overruns;
    out["daemon_version"] =
        state.version.empty() ? nlohmann::json() : nlohmann::json(state.version);
    out["last_overrun"] = overrun ? nlohmann::json{{"started_at", overrun_at},
                                                   {"duration_ms", state.last_overrun_duration_ms}}
                                  : nlohmann::json();
    fmt::print("{}\n", json_text(out));
    return;
  }
  std::string daemon;
  if (running) {
    daemon = fmt::format("on (pid {} on {}, last heartbeat {})", state.heartbeat_pid,
                         state.heartbeat_host, last_seen);
  } else {
    daemon = seen ? "not running (last seen " + last_seen + ")" : "not running (never seen)";
  }
  const auto line = [](const char* label, const std::string& value) {
    fmt::print("{:<20}{}\n", label, kestctl::visible(value));
  };
  line("daemon:", daemon);
  line("daemon version:", state.version.empty() ? "-" : state.version);
  line("run state:", runstate);
  line("poll interval:", std::to_string(interval) + " s");
  line("devices:", std::to_string(devices));
  line("skipped polls:", std::to_string(state.skipped));
  if (pass) {
    line("last pass:",
         fmt::format(
             "{} from {}, {} polled, {} passed over{}", seconds(state.last_pass_duration_ms),
             pass_at, state.last_pass_polled, state.last_pass_skipped,
             pass_overran
                 ? fmt::format(", longer than the poll interval of {} s", state.last_pass_pollintv)
                 : ""));
  } else {
    line("last pass:", "none completed yet");
  }
  line("overruns:", overrun ? fmt::format("{} (last: {} from {})", state.overruns,
                                          seconds(state.last_overrun_duration_ms), overrun_at)
                            : std::to_string(state.overruns));
  for (const auto& p : pollers) {
    const auto& ps = p.state;
    const std::string last = ps.last_pass_at_ms > 0
                                 ? fmt::format("last pass {} from {} ({} polled, {} passed over)",
                                               seconds(ps.last_pass_duration_ms),
                                               kest::admin::iso_time(ps.last_pass_at_ms),
                                               ps.last_pass_polled, ps.last_pass_skipped)
                                 : "no pass completed yet";
    // A clock a second or more off the store's is worth saying: its own
    // times (logs, the device figures' pass stamps) are off by as much.
    const long long off = ps.clock_offset_ms.value_or(0);
    const std::string clock =
        off >= 1000 || off <= -1000
            ? fmt::format(", clock {} s {} the store's", std::llabs(off) / 1000,
                          off > 0 ? "ahead of" : "behind")
            : "";
    line("poller:",
         fmt::format("{} ({}), {}, {} device{}, {}, last heartbeat {}{}", p.id, p.heartbeat_host,
                     poller_word(p), p.devices, p.devices == 1 ? "" : "s", last,
                     kest::admin::iso_time(p.heartbeat_ms), clock));
  }
  line("store failures:", std::to_string(state.store_failures));
  if (failure) line("last store failure:", failure_at + " " + state.last_store_failure);
  line("store:", db.path());
}

// kestctl stats ID: the latest rows of every kind.
// What a stored row shows. The store keeps what the collectors wrote, but a
// figure no pass measures shows as absent, not as a zero: the processor and
// disk temperatures (no standard pass reads them; "0" is what the design
// stores) and the vm counters, written as zeros on every pass; the vm
// counters no platform fills (c2, c5, c7, c8) are not shown at all. A row
// left with nothing measured is not shown.
std::vector<kest::admin::Row> shown_rows(const std::string& kind,
                                         std::vector<kest::admin::Row> rows) {
  if (kind == "cpustat" || kind == "diskstat") {
    for (auto& r : rows)
      if (auto it = r.find("temperature"); it != r.end() && it->second == "0") it->second.clear();
  }
  if (kind == "vmstat") {
    std::vector<kest::admin::Row> kept;
    for (auto& r : rows) {
      for (const char* never : {"c2", "c5", "c7", "c8"}) r.erase(never);
      bool measured = false;
      for (auto& [column, value] : r) {
        if (column == "stored_at") continue;
        if (value == "0") value.clear();
        measured = measured || !value.empty();
      }
      if (measured) kept.push_back(std::move(r));
    }
    rows = std::move(kept);
  }
  return rows;
}

// A stored row for scripts: figures as numbers (null when absent or not a
// number); names, identifiers and times as text.
nlohmann::json row_json(const kest::admin::Row& row) {
  static const std::set<std::string> kText = {
      "cpu", "device",     "interface", "disk",      "partition", "name",   "mount",
      "pid", "parent_pid", "device_id", "processor", "stored_at", "fstype", "matches"};
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [column, value] : row) {
    if (kText.count(column) != 0) {
      out[column] = value;
      continue;
    }
    double number = 0;
    const char* end = value.data() + value.size();
    const auto [ptr, ec] = std::from_chars(value.data(), end, number);
    out[column] = !value.empty() && ec == std::errc() && ptr == end && std::isfinite(number)
                      ? nlohmann::json(number)
                      : nlohmann::json();
    // Whole numbers as integers (17, not 17.0).
    if (out[column].is_number() && number == std::floor(number) && std::fabs(number) < 9.0e15)
      out[column] = static_cast<long long>(number);
  }
  return out;
}

void show_stats(const std::string& reference, bool stats_json) {
  const std::string id = device_id(reference);
  Database& db = store();
  nlohmann::json out = nlohmann::json::object();
  const kest::admin::PollState poll = kest::admin::poll_state(db, id);
  if (stats_json) {
    out["poll"] = poll_json(poll);
  } else {
    fmt::print("poll\n  last success:  {}\n  last failure:  {}\n  skipped:       {}\n\n",
               poll.last_success.empty() ? "never" : poll.last_success,
               kestctl::visible(failure_text(poll)), poll.skipped);
  }
  bool any = false;
  for (const auto& kind : kest::admin::stat_kinds()) {
    auto rows = shown_rows(kind, kest::admin::latest_rows(db, id, kind));
    if (stats_json) {
      out[kind] = nlohmann::json::array();
      for (const auto& r : rows) out[kind].push_back(row_json(r));
      continue;
    }
    if (rows.empty()) continue;
    if (any) fmt::print("\n");
    any = true;
    print_table(kind, rows, columns_of(kind));
  }
  if (stats_json) {
    fmt::print("{}\n", json_text(out));
  } else if (!any) {
    fmt::print("no rows stored yet for {}\n", kestctl::visible(id));
  }
}

// How a command names a device.
constexpr const char* kDeviceHelp =
    "The device: its identifier, address, name, or an identifier prefix of at least 4 "
    "characters";

int run(int argc, char** argv) {
  CLI::App app{
      "kestctl: manage the devices, settings and statistics of kestresourcemon.\n"
      "The store is $KEST_STORE, or /var/lib/kest/kest.db."};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("kestctl ") + KEST_VERSION);

  // device ...
  auto* device = app.add_subcommand("device", "Register and manage devices");
  device->require_subcommand(1);
  std::string ip, os, user, domain, add_name;
  bool password_stdin = false;
  auto* add = device->add_subcommand("add", "Register a device; prints its identifier");
  add->add_option("--ip", ip, "Device address (stored in its canonical form)")->required();
  add->add_option("--os", os, "Operating system")
      ->required()
      ->check(CLI::IsMember({"linux", "windows"}));
  add->add_option("--user", user,
                  "Login user. Without one the device is polled only when it is the appliance "
                  "itself (setting appliance/ip), with the daemon's key; any other address is "
                  "skipped and its poll status says \"no user\"");
  add->add_option("--domain", domain, "Windows domain");
  add->add_flag("--password-stdin", password_stdin,
                "Read the password from standard input (otherwise prompted on a terminal)");
  add->add_option("--name", add_name,
                  "The device's name (default: the name the host gives itself, read at its first "
                  "poll)");
  add->callback([&] { device_add(ip, os, user, domain, add_name, password_stdin); });

  bool list_json = false;
  auto* list = device->add_subcommand("list", "List the registered devices");
  list->add_flag("--json", list_json, "One JSON array");
  list->callback([&] {
    g_read_only = true;
    device_list(list_json);
  });

  std::string id;
  auto id_command = [&](const char* name, const char* help, auto action) {
    auto* cmd = device->add_subcommand(name, help);
    cmd->add_option("DEVICE", id, kDeviceHelp)->required();
    cmd->callback([&id, name, action] {
      id = device_id(id);
      check(action(), name);
    });
  };
  // device set ID: the login changed in place.
  std::string set_id, set_user, set_domain, set_name;
  bool set_password_stdin = false;
  auto* set_cmd = device->add_subcommand(
      "set",
      "Change a device's name, user, domain or password in place (identifier, watches and "
      "figures kept)");
  set_cmd->add_option("DEVICE", set_id, kDeviceHelp)->required();
  auto* set_name_opt = set_cmd->add_option(
      "--name", set_name, "New name (\"\" clears it: the host's own name is shown again)");
  auto* set_user_opt = set_cmd->add_option("--user", set_user, "New login user");
  auto* set_domain_opt = set_cmd->add_option("--domain", set_domain, "New Windows domain");
  set_cmd->add_flag("--password-stdin", set_password_stdin,
                    "Read the new password from standard input");
  set_cmd->callback([&] {
    set_id = device_id(set_id);
    const bool login =
        set_user_opt->count() != 0 || set_domain_opt->count() != 0 || set_password_stdin;
    if (!login && set_name_opt->count() == 0)
      fail("nothing to change: give --name, --user, --domain or --password-stdin");
    // A refused name changes nothing, the login included.
    std::string error =
        set_name_opt->count() != 0 ? kest::admin::device_name_problem(set_name) : "";
    if (!error.empty()) fail(error);
    if (login) {
      std::string password;
      if (set_password_stdin) password = read_password(true);
      const bool ok = kest::admin::set_device_login(
          store(), set_id, set_user_opt->count() ? &set_user : nullptr,
          set_domain_opt->count() ? &set_domain : nullptr, set_password_stdin ? &password : nullptr,
          error);
      kest_wipe(password);
      if (!ok) fail(error);
    }
    if (set_name_opt->count() != 0 &&
        !kest::admin::set_device_name(store(), set_id, set_name, error))
      fail(error);
  });

  std::string forget;
  auto* forget_cmd = device->add_subcommand(
      "forget-hostkey",
      "Forget a Linux device's pinned SSH host key (after a change made on purpose): the next "
      "poll pins the key it is shown");
  forget_cmd->add_option("DEVICE", forget, kDeviceHelp)->required();
  forget_cmd->callback([&] { forget_host_key(forget); });

  id_command("remove", "Remove a device and all its rows",
             [&] { return kest::admin::remove_device(store(), id); });
  id_command("ignore", "Stop polling a device",
             [&] { return kest::admin::set_ignore(store(), id, 1); });
  id_command("unignore", "Poll a device again",
             [&] { return kest::admin::set_ignore(store(), id, 0); });

  // watch / unwatch
  std::string what, name;
  bool command_line = false;
  for (bool on : {true, false}) {
    auto* cmd =
        app.add_subcommand(on ? "watch" : "unwatch", on ? "Watch a process or service on a device"
                                                        : "Stop watching a process or service");
    cmd->add_option("KIND", what, "process or service")
        ->required()
        ->check(CLI::IsMember({"process", "service"}));
    cmd->add_option("DEVICE", id, kDeviceHelp)->required();
    cmd->add_option("NAME", name, "Process pattern or service name")->required();
    if (on) {
      cmd->add_flag("--command-line", command_line,
                    "Linux: match the pattern against each process's full command line (ps "
                    "-eo args) instead of its command name (top's COMMAND)");
    }
    cmd->callback([&, on] { watch(on, what, id, name, on && command_line); });
  }

  // config get|set
  auto* config = app.add_subcommand("config", "Read or change a setting (kestcfg table)");
  config->require_subcommand(1);
  std::string section, key, value;
  auto* get = config->add_subcommand("get", "Print a setting");
  get->add_option("SECTION", section)->required();
  get->add_option("KEY", key)->required();
  get->callback([&] {
    g_read_only = true;
    config_get(section, key);
  });
  auto* config_list =
      config->add_subcommand("list", "Every setting: its value, its default, whether set");
  config_list->callback([&] {
    g_read_only = true;
    list_settings();
  });
  auto* set = config->add_subcommand("set", "Change a setting");
  set->add_option("SECTION", section)->required();
  set->add_option("KEY", key)->required();
  set->add_option("VALUE", value)->required();
  set->callback([&] { config_set(section, key, value); });

  app.add_subcommand("pause", "Suspend polling (the daemon keeps running)")->callback([&] {
    check(insertdb_kestcfg(store(), "kestresourcemon", "runstate", "pause"), "pause");
  });
  app.add_subcommand("resume", "Resume polling")->callback([&] {
    check(insertdb_kestcfg(store(), "kestresourcemon", "runstate", "run"), "resume");
  });

  bool status_json = false;
  auto* status = app.add_subcommand(
      "status",
      "Daemon state, run state, poll interval, devices, skipped polls, last pass, overruns, "
      "store failures");
  status->add_flag("--json", status_json, "One JSON object");
  status->callback([&] {
    g_read_only = true;
    show_status(status_json);
  });

  bool stats_json = false;
  auto* stats = app.add_subcommand("stats", "The device's latest stored rows of every kind");
  stats->add_option("DEVICE", id, kDeviceHelp)->required();
  stats->add_flag("--json", stats_json, "One JSON object keyed by row kind");
  stats->callback([&] {
    g_read_only = true;
    show_stats(id, stats_json);
  });

  try {
    // "watch KIND ID -x" would reach the parser as an unknown option and
    // give a puzzling message; the name's own check says what is wrong.
    if (argc >= 5 && std::string(argv[1]) == "watch" && argv[4][0] == '-' &&
        std::string(argv[4]) != "--" && std::string(argv[4]) != "-h" &&
        std::string(argv[4]) != "--help" && std::string(argv[4]) != "--command-line") {
      check_watch_name(argv[4]);
    }
    // A word where a subcommand belongs that names none: said as such (the
    // parser would say that a subcommand is required).
    CLI::App* level = &app;
    std::string path = "kestctl";
    for (int i = 1; i < argc; ++i) {
      const std::string word = argv[i];
      const auto subs = level->get_subcommands([](CLI::App*) { return true; });
      if (word.empty() || word[0] == '-' || subs.empty()) break;
      CLI::App* next = nullptr;
      for (CLI::App* sub : subs)
        if (sub->check_name(word)) next = sub;
      if (next == nullptr) {
        fmt::print(stderr, "kestctl: unknown subcommand \"{}\" (see {} --help)\n",
                   kestctl::visible(word), path);
        return 109;
      }
      level = next;
      path += " " + word;
    }
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  } catch (const Failure& f) {
    // Messages quote stored values and arguments: shown harmless too.
    fmt::print(stderr, "kestctl: {}\n", kestctl::visible(f.message));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    fmt::print(stderr, "kestctl: {}\n", kestctl::visible(e.what()));
    return 1;
  }
}
