// kestctl: the administrator's tool for the daemon's store. Registers
// devices and credentials, watched processes and services, changes
// settings, pauses and resumes the daemon, and shows what it collected.
#include <fmt/core.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "contracts/kest_store.h"
#include "contracts/kest_utils.h"
#include "kest_admin.h"

namespace {

// kestctl gives up on a locked store after this long and says so.
constexpr int kBusyMs = 5000;

struct Failure {
  std::string message;
};

[[noreturn]] void fail(const std::string& message) { throw Failure{message}; }

// Opens the store or fails with the reason, naming the path.
Database& store() {
  static std::optional<Database> db;
  if (!db) {
    db.emplace(kBusyMs);
    if (!db->ok() && db->last_busy()) {
      fail("store busy: " + db->path() + " is locked by another writer; try again");
    }
    if (!db->ok()) fail(db->error());
  }
  return *db;
}

void check(bool ok, const std::string& what) {
  if (ok) return;
  Database& db = store();
  if (db.last_busy()) fail("store busy: " + db.path() + " is locked by another writer; try again");
  fail(what + ": " + db.error());
}

void require_device(const std::string& id) {
  if (!kest::admin::device_exists(store(), id)) fail("no device with identifier " + id);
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

// Checks values of the settings the daemon reads; other keys pass as text.
std::string validate_setting(const std::string& section, const std::string& key,
                             const std::string& value) {
  auto positive = [&](int max) {
    const bool digits =
        !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
    int v = digits ? toInt(value) : 0;
    if (v < 1 || v > max)
      return fmt::format("{}/{} must be a whole number from 1 to {}", section, key, max);
    return std::string();
  };
  if (section == "kestresourcemon" && key == "pollintv") return positive(86400);
  if (section == "ssh" && key == "port") return positive(65535);
  if (section == "ssh" && key == "connect_timeout") return positive(3600);
  if (section == "ssh" && key == "command_timeout") return positive(86400);
  if (section == "wmi" && key == "timeout") return positive(3600);
  if (section == "store" && key == "retention_hours") return positive(24 * 366);
  if (section == "ssh" && key == "hostkeys" && value != "accept-new" && value != "strict") {
    return "ssh/hostkeys must be accept-new or strict";
  }
  if (section == "appliance" && key == "ip" && !value.empty() && !kest::admin::valid_ip(value)) {
    return "appliance/ip must be an IP address";
  }
  return "";
}

void print_table(const std::string& title, const std::vector<kest::admin::Row>& rows,
                 const std::vector<std::string>& columns) {
  fmt::print("{}\n", title);
  std::vector<std::size_t> width;
  for (const auto& c : columns) width.push_back(c.size());
  for (const auto& r : rows) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      auto it = r.find(columns[i]);
      if (it != r.end()) width[i] = std::max(width[i], it->second.size());
    }
  }
  auto line = [&](auto cell) {
    std::string out = " ";
    for (std::size_t i = 0; i < columns.size(); ++i) {
      out += fmt::format(" {:<{}}", cell(i), width[i]);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    fmt::print("{}\n", out);
  };
  line([&](std::size_t i) { return columns[i]; });
  for (const auto& r : rows) {
    line([&](std::size_t i) {
      auto it = r.find(columns[i]);
      return it == r.end() ? std::string() : it->second;
    });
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
      {"diskfree", {"name", "free", "total", "mount"}},
      {"directoryusage", {"name", "used_bytes"}},
      {"processhealth", {"pid", "name", "cpu", "mem", "liveness"}},
      {"services", {"name", "status"}},
      {"processmonitor", {"pid", "name", "liveness"}},
  };
  std::vector<std::string> cols = kColumns.at(kind);
  cols.push_back("stored_at");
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
// lines: one beginning with "-" would be read as an option there.
void check_watch_name(const std::string& name) {
  if (name.empty()) fail("the name must not be empty");
  if (name.front() == '-') fail("a watched name must not begin with \"-\": " + name);
}

int run(int argc, char** argv) {
  CLI::App app{
      "kestctl: manage the devices, settings and statistics of kestresourcemon.\n"
      "The store is $KEST_STORE, or /var/lib/kest/kest.db."};
  app.require_subcommand(1);

  // device ...
  auto* device = app.add_subcommand("device", "Register and manage devices");
  device->require_subcommand(1);
  std::string ip, os, user, domain;
  bool password_stdin = false;
  auto* add = device->add_subcommand("add", "Register a device; prints its identifier");
  add->add_option("--ip", ip, "Device address")
      ->required()
      ->check(CLI::Validator(
          [](std::string& v) { return kest::admin::valid_ip(v) ? "" : "not an IP address: " + v; },
          "IP"));
  add->add_option("--os", os, "Operating system")
      ->required()
      ->check(CLI::IsMember({"linux", "windows"}));
  add->add_option("--user", user, "Login user (none: log in with the daemon's key as its user)");
  add->add_option("--domain", domain, "Windows domain");
  add->add_flag("--password-stdin", password_stdin,
                "Read the password from standard input (otherwise prompted on a terminal)");
  add->callback([&] {
    std::string password;
    bool has_password = false;
    if (password_stdin || (!user.empty() && isatty(STDIN_FILENO))) {
      password = read_password(password_stdin);
      has_password = true;
    }
    std::string guid, err;
    if (!kest::admin::add_device(store(), ip, os == "windows" ? "Windows" : "GNU/Linux", user,
                                 domain, password, has_password, guid, err)) {
      fail(err);
    }
    fmt::print("{}\n", guid);
  });

  bool list_json = false;
  auto* list = device->add_subcommand("list", "List the registered devices");
  list->add_flag("--json", list_json, "One JSON array");
  list->callback([&] {
    auto rows = kest::admin::list_devices(store());
    if (list_json) {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& r : rows) {
        const kest::admin::PollState poll = kest::admin::poll_state(store(), r.guid);
        out.push_back({{"id", r.guid},
                       {"ip", r.ip},
                       {"os", r.os_name},
                       {"ignore", r.ignore},
                       {"conn_status", r.conn_status},
                       {"user", r.username},
                       {"domain", r.domain},
                       {"poll", poll_json(poll)}});
      }
      fmt::print("{}\n", out.dump(2));
      return;
    }
    std::vector<kest::admin::Row> table;
    for (const auto& r : rows) {
      const kest::admin::PollState poll = kest::admin::poll_state(store(), r.guid);
      table.push_back({{"id", r.guid},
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
        {"id", "ip", "os", "ignore", "conn_status", "user", "last_success", "last_failure"});
  });

  std::string id;
  auto id_command = [&](const char* name, const char* help, auto action) {
    auto* cmd = device->add_subcommand(name, help);
    cmd->add_option("ID", id, "Device identifier")->required();
    cmd->callback([&id, name, action] {
      require_device(id);
      check(action(), name);
    });
  };
  id_command("remove", "Remove a device and all its rows",
             [&] { return kest::admin::remove_device(store(), id); });
  id_command("ignore", "Stop polling a device",
             [&] { return kest::admin::set_ignore(store(), id, 1); });
  id_command("unignore", "Poll a device again",
             [&] { return kest::admin::set_ignore(store(), id, 0); });

  // watch / unwatch
  std::string what, name;
  for (bool on : {true, false}) {
    auto* cmd =
        app.add_subcommand(on ? "watch" : "unwatch", on ? "Watch a process or service on a device"
                                                        : "Stop watching a process or service");
    cmd->add_option("KIND", what, "process or service")
        ->required()
        ->check(CLI::IsMember({"process", "service"}));
    cmd->add_option("ID", id, "Device identifier")->required();
    cmd->add_option("NAME", name, "Process pattern or service name")->required();
    cmd->callback([&, on] {
      require_device(id);
      if (on) {
        check_watch_name(name);
      } else if (name.empty()) {
        fail("the name must not be empty");
      }
      Database& db = store();
      bool ok;
      if (what == "process") {
        ok = on ? kest::admin::watch_process(db, id, name)
                : kest::admin::unwatch_process(db, id, name);
      } else {
        ok = on ? kest::admin::watch_service(db, id, name)
                : kest::admin::unwatch_service(db, id, name);
      }
      if (!ok && !on && !db.last_busy())
        fail(fmt::format("{} {} is not watched on {}", what, name, id));
      check(ok, "watch");
    });
  }

  // config get|set
  auto* config = app.add_subcommand("config", "Read or change a setting (kestcfg table)");
  config->require_subcommand(1);
  std::string section, key, value;
  auto* get = config->add_subcommand("get", "Print a setting");
  get->add_option("SECTION", section)->required();
  get->add_option("KEY", key)->required();
  get->callback([&] {
    std::string v;
    if (getdb_kestcfg(store(), section, key, v)) {
      fmt::print("{}\n", v);
      return;
    }
    check(!store().last_busy(), "config get");
    // A setting the daemon reads but nobody stored: its built-in default.
    static const std::map<std::pair<std::string, std::string>, std::string> kDefaults = {
        {{"kestresourcemon", "pollintv"}, "15"}, {{"ssh", "port"}, "22"},
        {{"ssh", "hostkeys"}, "accept-new"},     {{"ssh", "connect_timeout"}, "10"},
        {{"ssh", "command_timeout"}, "60"},      {{"wmi", "timeout"}, "60"},
        {{"store", "retention_hours"}, "24"},
    };
    auto it = kDefaults.find({section, key});
    if (it != kDefaults.end()) {
      fmt::print("{}\n", it->second);
      return;
    }
    if (section == "ssh" && key == "dir") {
      std::string dir, aux;
      kest_get_ssh_dir_path(dir, aux);
      fmt::print("{}\n", dir);
      return;
    }
    fail(fmt::format("no setting {}/{}", section, key));
  });
  auto* set = config->add_subcommand("set", "Change a setting");
  set->add_option("SECTION", section)->required();
  set->add_option("KEY", key)->required();
  set->add_option("VALUE", value)->required();
  set->callback([&] {
    std::string problem = validate_setting(section, key, value);
    if (!problem.empty()) fail(problem);
    check(insertdb_kestcfg(store(), section, key, value), "config set");
  });

  app.add_subcommand("pause", "Suspend polling (the daemon keeps running)")->callback([&] {
    check(insertdb_kestcfg(store(), "kestresourcemon", "runstate", "pause"), "pause");
  });
  app.add_subcommand("resume", "Resume polling")->callback([&] {
    check(insertdb_kestcfg(store(), "kestresourcemon", "runstate", "run"), "resume");
  });

  bool status_json = false;
  auto* status = app.add_subcommand("status", "Daemon state, run state, poll interval, devices");
  status->add_flag("--json", status_json, "One JSON object");
  status->callback([&] {
    Database& db = store();
    std::string daemon = "unknown", runstate = "pause", poll;
    getdb_kestcfg(db, "kestresourcemon", "status", daemon);
    getdb_daemon_status(db, "kestresourcemon", runstate);
    int interval = 15;
    if (getdb_kestcfg(db, "kestresourcemon", "pollintv", poll) && toInt(poll) > 0) {
      interval = toInt(poll);
    }
    int devices = kest::admin::count_devices(db);
    if (status_json) {
      fmt::print("{}\n", nlohmann::json{{"daemon", daemon},
                                        {"runstate", runstate},
                                        {"pollintv", interval},
                                        {"devices", devices},
                                        {"store", db.path()}}
                             .dump(2));
      return;
    }
    fmt::print(
        "daemon:        {}\nrun state:     {}\npoll interval: {} s\ndevices:       {}\n"
        "store:         {}\n",
        daemon, runstate, interval, devices, db.path());
  });

  bool stats_json = false;
  auto* stats = app.add_subcommand("stats", "The device's latest stored rows of every kind");
  stats->add_option("ID", id, "Device identifier")->required();
  stats->add_flag("--json", stats_json, "One JSON object keyed by row kind");
  stats->callback([&] {
    require_device(id);
    Database& db = store();
    nlohmann::json out = nlohmann::json::object();
    const kest::admin::PollState poll = kest::admin::poll_state(db, id);
    if (stats_json) {
      out["poll"] = poll_json(poll);
    } else {
      fmt::print("poll\n  last success:  {}\n  last failure:  {}\n  skipped:       {}\n\n",
                 poll.last_success.empty() ? "never" : poll.last_success, failure_text(poll),
                 poll.skipped);
    }
    bool any = false;
    for (const auto& kind : kest::admin::stat_kinds()) {
      auto rows = kest::admin::latest_rows(db, id, kind);
      if (stats_json) {
        out[kind] = rows;
        continue;
      }
      if (rows.empty()) continue;
      if (any) fmt::print("\n");
      any = true;
      print_table(kind, rows, columns_of(kind));
    }
    if (stats_json) {
      fmt::print("{}\n", out.dump(2));
    } else if (!any) {
      fmt::print("no rows stored yet for {}\n", id);
    }
  });

  try {
    // "watch KIND ID -x" would reach the parser as an unknown option and
    // give a puzzling message; the name's own check says what is wrong.
    if (argc >= 5 && std::string(argv[1]) == "watch" && argv[4][0] == '-' &&
        std::string(argv[4]) != "--" && std::string(argv[4]) != "-h" &&
        std::string(argv[4]) != "--help") {
      check_watch_name(argv[4]);
    }
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  } catch (const Failure& f) {
    fmt::print(stderr, "kestctl: {}\n", f.message);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    fmt::print(stderr, "kestctl: {}\n", e.what());
    return 1;
  }
}
