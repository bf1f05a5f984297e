// The pages shipped for a stock Prometheus, end to end: the real daemon
// polls a small fleet (two simulated Linux devices behind real sshd servers,
// and a registered address nothing answers on), Debian's Prometheus scrapes
// it and serves packaging/prometheus/consoles, and headless Chromium loads
// the fleet page and device pages. No JavaScript exception, no console
// error, nothing the pages load or reference that this Prometheus does not
// serve; every device with its state, and graphs with lines. The
// screenshots and DOMs are kept in artifacts/consoles of the build tree.
// Then every query of the Grafana dashboard must give data from the same
// Prometheus. Everything listens on loopback only.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>

#include "harness/process.h"
#include "harness/temp_store.h"
#include "headless_chromium.h"
#include "platform/ssh_server.h"
#include "prometheus_client.h"

using namespace std::chrono_literals;
using kest::test::BackgroundProcess;
using kest::test::HeadlessChromium;
using kest::test::run_program;
using kest::test::SshServer;
using kest::test::wait_until;
using nlohmann::json;

namespace {

const std::string kCtl = std::string(KEST_BIN_DIR) + "/kestctl";
const std::string kConsoles = std::string(KEST_PACKAGING_DIR) + "/prometheus/consoles";
const std::string kLibraries = std::string(KEST_PACKAGING_DIR) + "/prometheus/console_libraries";
const std::string kDashboard =
    std::string(KEST_PACKAGING_DIR) + "/prometheus/grafana/kestresourcemon.json";
// The graphs' range, and the scrapes of every processor's figure that
// Prometheus holds before the pages are loaded (one a second): lines across
// most of the graphs.
const std::string kRange = "1m";
constexpr int kSamples = 40;

struct Device {
  std::string name;
  std::string ip;
  std::string id;
  std::string state;  // as the fleet page says it
};

// Every graph of the page has asked Prometheus and drawn its answer, or
// said that it has none.
const char* const kGraphsDrawn =
    "document.querySelectorAll('.prom_graph_table').length > 0 && "
    "document.querySelectorAll('img.prom_graph_loading').length === 0";

// What the tests look at in a page.
const char* const kFacts = R"js((() => {
  const text = (e) => (e ? e.innerText.trim() : "");
  return {
    assets: [...document.querySelectorAll("script[src]")].map((e) => e.src)
      .concat([...document.querySelectorAll("link[href]")].map((e) => e.href))
      .concat([...document.querySelectorAll("img[src]")].map((e) => e.src)),
    heading: text(document.querySelector("h1")),
    summary: text(document.getElementById("kest_fleet_summary")),
    facts: text(document.getElementById("kest_device_facts")),
    watches: text(document.getElementById("kest_watches")),
    range: (document.getElementById("prom_graph_duration") || {}).value || "",
    rows: [...document.querySelectorAll("tr.kest_device")].map((tr) => ({
      device: tr.dataset.device,
      cells: [...tr.cells].map((td) => td.innerText.trim()),
    })),
    graphs: [...document.querySelectorAll("div[id^='kest_graph_']")].map((g) => ({
      id: g.id,
      lines: [...g.querySelectorAll("svg path")]
        .filter((p) => (p.getAttribute("d") || "").includes("L")).length,
      legend: [...g.querySelectorAll(".rickshaw_legend .label")].map((l) => l.textContent),
      error: text(g.querySelector(".prom_graph_error")),
    })),
  };
})())js";

std::string read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void keep(const std::string& name, const std::string& bytes) {
  std::filesystem::create_directories(KEST_ARTIFACTS_DIR);
  std::ofstream(std::string(KEST_ARTIFACTS_DIR) + "/" + name, std::ios::binary) << bytes;
}

std::string one_line(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "\n  " + l;
  return out;
}

// Loads `url`, waits for its graphs, keeps its screenshot and DOM as
// `name`.png and `name`.html, and checks what holds for every page: no
// exception or console error, every request answered by this Prometheus,
// every asset the page references served by it. The page's facts (kFacts).
json load_page(HeadlessChromium& browser, const std::string& base, const std::string& url,
               const std::string& name) {
  SCOPED_TRACE(url);
  browser.open(url, 30s);
  EXPECT_TRUE(browser.wait_for(kGraphsDrawn, 30s)) << "graphs not drawn";
  const json facts = browser.evaluate(kFacts);
  keep(name + ".png", browser.screenshot_png());
  keep(name + ".html", browser.evaluate("document.documentElement.outerHTML").get<std::string>());

  const auto& events = browser.events();
  EXPECT_TRUE(events.exceptions.empty()) << one_line(events.exceptions);
  EXPECT_TRUE(events.console_errors.empty()) << one_line(events.console_errors);
  EXPECT_TRUE(events.failed.empty()) << one_line(events.failed);
  EXPECT_GE(events.responses.size(), 10u);
  for (const auto& [requested, status] : events.responses) {
    EXPECT_EQ(requested.rfind(base, 0), 0u) << requested;
    EXPECT_TRUE(status == 200 || status == 304) << requested << ": " << status;
  }
  std::set<std::string> assets;
  for (const auto& a : facts["assets"]) assets.insert(a.get<std::string>());
  EXPECT_GE(assets.size(), 10u);
  for (const std::string& asset : assets) {
    EXPECT_EQ(asset.rfind(base, 0), 0u) << asset;
    EXPECT_EQ(kest::test::http_fetch(asset).status, 200) << asset;
  }
  return facts;
}

// The page's graph `id`, or null.
json graph(const json& facts, const std::string& id) {
  for (const auto& g : facts["graphs"]) {
    if (g["id"] == id) return g;
  }
  return nullptr;
}

void expect_drawn(const json& facts, const std::string& id) {
  const json g = graph(facts, id);
  ASSERT_FALSE(g.is_null()) << id << " missing";
  EXPECT_GT(g["lines"].get<int>(), 0) << g.dump();
  EXPECT_FALSE(g["legend"].empty()) << g.dump();
  EXPECT_EQ(g["error"], "") << g.dump();
}

std::set<std::string> legend(const json& facts, const std::string& id) {
  std::set<std::string> out;
  const json g = graph(facts, id);
  if (!g.is_null()) {
    for (const auto& l : g["legend"]) out.insert(l.get<std::string>());
  }
  return out;
}

// The metric names PromQL `expr` selects: its identifiers outside strings,
// label matchers, ranges and label lists, other than functions and
// keywords.
std::set<std::string> metric_names(std::string expr) {
  for (const char* part : {R"("[^"]*")", R"(\{[^}]*\})", R"(\[[^\]]*\])",
                           R"(\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\))"}) {
    expr = std::regex_replace(expr, std::regex(part), " ");
  }
  static const std::set<std::string> keywords{"and", "or", "unless", "bool", "offset"};
  std::set<std::string> out;
  const std::regex identifier(R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\s*\()?)");
  for (auto it = std::sregex_iterator(expr.begin(), expr.end(), identifier);
       it != std::sregex_iterator(); ++it) {
    if ((*it)[2].matched || keywords.count((*it)[1]) != 0) continue;
    out.insert((*it)[1]);
  }
  return out;
}

// Every panel of the dashboard, those in rows included.
void panels(const json& list, std::vector<json>& out) {
  for (const auto& p : list) {
    if (p.value("type", "") == "row") {
      panels(p.value("panels", json::array()), out);
    } else {
      out.push_back(p);
    }
  }
}

}  // namespace

TEST(ConsolesEndToEnd, FleetAndDevicePagesInChromiumAndGrafanaQueries) {
  std::string why;
  if (!kest::test::ensure_ssh_test_user(&why)) GTEST_SKIP() << why;
  for (const char* program : {"/usr/bin/prometheus", "/usr/bin/chromium"}) {
    if (access(program, X_OK) != 0) {
      GTEST_SKIP() << program << " is not installed (make test-deps installs it)";
    }
  }

  // The templates reference assets only through Prometheus' own path, and
  // only ones it serves (checked below, whether a page loads them or not).
  std::set<std::string> referenced;
  for (const std::string& file : {kLibraries + "/kest.lib", kConsoles + "/kest-fleet.html",
                                  kConsoles + "/kest-device.html"}) {
    const std::string text = read(file);
    ASSERT_FALSE(text.empty()) << file;
    const std::regex reference(R"re((src|href)="([^"]*)")re");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), reference);
         it != std::sregex_iterator(); ++it) {
      const std::string target = (*it)[2];
      EXPECT_EQ(target.rfind("{{ pathPrefix }}/", 0), 0u) << file << ": " << target;
      if (target.find("/classic/static/") != std::string::npos) {
        referenced.insert(target.substr(std::string("{{ pathPrefix }}").size()));
      }
    }
  }
  EXPECT_GE(referenced.size(), 10u);

  // Two devices behind sshd servers on one port (ssh/port is one setting),
  // sharing one login key, and one address nothing listens on.
  kest::test::TempStore store;
  const std::map<std::string, std::string> env{{"KEST_STORE", store.path()}};
  std::random_device rd;
  const std::string net = "127.0." + std::to_string(100 + rd() % 100) + ".";
  const int first = 1 + static_cast<int>(rd() % 200);
  std::vector<std::unique_ptr<SshServer>> servers;
  for (int i = 0; i < 2; ++i) {
    kest::test::SshServerOptions opts;
    opts.address = net + std::to_string(first + i);
    opts.port = servers.empty() ? 0 : servers[0]->port();
    opts.fixture_dirs = {std::string(KEST_TEST_DATA_DIR) + "/fleet"};
    servers.push_back(std::make_unique<SshServer>(opts));
    kest::test::write_file(servers.back()->dir() + "/authorized_keys",
                           kest::test::read_file(servers[0]->client_key_path() + ".pub"), 0644);
  }
  servers[0]->install_client_key(store.dir() + "/ssh", "id_dsa");
  const int metrics_port = kest::test::free_port();
  const std::string listen = "127.0.0.1:" + std::to_string(metrics_port);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {kCtl, "config", "set", "ssh", "port", std::to_string(servers[0]->port())},
           {kCtl, "config", "set", "ssh", "connect_timeout", "3"},
           {kCtl, "config", "set", "kestresourcemon", "pollintv", "2"},
           {kCtl, "config", "set", "metrics", "listen", listen}}) {
    const auto r = run_program(args, env);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::vector<Device> fleet{{"web-01", servers[0]->address(), "", "up"},
                            {"db-01", servers[1]->address(), "", "up"},
                            {"backup-01", net + "250", "", "failing: unreachable"}};
  for (Device& d : fleet) {
    const auto added = run_program({kCtl, "device", "add", "--ip", d.ip, "--os", "linux", "--user",
                                    kest::test::kSshTestUser, "--name", d.name},
                                   env);
    ASSERT_EQ(added.status, 0) << added.err;
    d.id = added.out.substr(0, added.out.find('\n'));
  }
  const Device& web = fleet[0];
  const Device& backup = fleet[2];
  ASSERT_EQ(run_program({kCtl, "watch", "process", web.id, "sshd"}, env).status, 0);
  ASSERT_EQ(run_program({kCtl, "watch", "service", web.id, "cron"}, env).status, 0);

  BackgroundProcess daemon({std::string(KEST_BIN_DIR) + "/kestresourcemon"}, env);
  kest::test::TempDir prom;
  const int prom_port = kest::test::free_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(prom_port) + "/";
  const auto prometheus = kest::test::start_prometheus(
      prom.path(), prom_port, listen,
      {"--web.console.templates=" + kConsoles, "--web.console.libraries=" + kLibraries});

  // Every device's last poll as the fleet page reads it, and a history of
  // the healthy devices' figures for the graphs.
  std::map<std::string, std::string> reasons;
  double samples = 0;
  const bool ready = wait_until(
      [&] {
        reasons.clear();
        for (const auto& [labels, value] :
             kest::test::prometheus_query(prom_port, "kest_device_last_failure_info")) {
          const auto l = json::parse(labels);
          reasons[l["device"]] = l["reason"];
        }
        const auto history = kest::test::prometheus_query(
            prom_port, "min(count_over_time(kest_cpu_load_ratio[5m]))");
        samples = history.empty() ? 0 : history.begin()->second;
        return reasons.size() == fleet.size() && reasons[backup.id] != "ok" && samples >= kSamples;
      },
      90s);
  ASSERT_TRUE(ready) << "samples " << samples << "\n" << daemon.err() << prometheus->err();
  for (const Device& d : fleet) {
    EXPECT_EQ(reasons[d.id], d.state == "up" ? "ok" : "unreachable") << d.name;
  }
  for (const std::string& asset : referenced) {
    EXPECT_EQ(kest::test::http_fetch(base + asset.substr(1)).status, 200) << asset;
  }

  {
    HeadlessChromium browser(1200, 800);
    // The fleet: every device, its address, its state and why, its figures.
    const json fleet_page =
        load_page(browser, base, base + "consoles/kest-fleet.html?range=" + kRange, "fleet");
    EXPECT_EQ(fleet_page["summary"], "3 devices, 2 up, 1 failing");
    EXPECT_EQ(fleet_page["rows"].size(), fleet.size()) << fleet_page["rows"].dump();
    for (const Device& d : fleet) {
      SCOPED_TRACE(d.name);
      json row;
      for (const auto& r : fleet_page["rows"]) {
        if (r["device"] == d.id) row = r["cells"];
      }
      ASSERT_TRUE(row.is_array() && row.size() == 8) << fleet_page["rows"].dump();
      EXPECT_EQ(row[0], d.name);
      EXPECT_EQ(row[1], d.ip);
      EXPECT_EQ(row[2], "linux");
      EXPECT_EQ(row[3], d.state);
      if (d.state == "up") {
        EXPECT_TRUE(std::regex_match(row[4].get<std::string>(), std::regex(".*s ago")))
            << row.dump();
        for (int cell : {5, 6}) {
          EXPECT_TRUE(std::regex_match(row[cell].get<std::string>(), std::regex("[0-9.]+%")))
              << row.dump();
        }
        // The fixture's df: / is the fuller of / and /srv.
        EXPECT_TRUE(std::regex_match(row[7].get<std::string>(), std::regex("[0-9.]+% /")))
            << row.dump();
      } else {
        EXPECT_EQ(row[4], "never");
        EXPECT_EQ(row[5], "-");
      }
    }
    expect_drawn(fleet_page, "kest_graph_states");
    EXPECT_EQ(legend(fleet_page, "kest_graph_states"),
              (std::set<std::string>{"up", "failing: unreachable"}));
    expect_drawn(fleet_page, "kest_graph_polls");
    EXPECT_EQ(legend(fleet_page, "kest_graph_polls"), (std::set<std::string>{"ok", "unreachable"}));

    // A healthy device over the range the address asks for.
    const json device_page = load_page(
        browser, base, base + "consoles/kest-device.html?device=" + web.id + "&range=" + kRange,
        "device");
    EXPECT_EQ(device_page["heading"], web.name);
    EXPECT_EQ(device_page["range"], kRange);
    EXPECT_NE(device_page["facts"].get<std::string>().find("State\tup"), std::string::npos)
        << device_page["facts"];
    EXPECT_NE(device_page["facts"].get<std::string>().find(web.ip), std::string::npos);
    for (const char* id : {"kest_graph_cpu", "kest_graph_memory", "kest_graph_network",
                           "kest_graph_filesystems", "kest_graph_watches"}) {
      expect_drawn(device_page, id);
    }
    EXPECT_EQ(legend(device_page, "kest_graph_cpu"),
              (std::set<std::string>{"cpu 0", "cpu 1", "cpu 2", "cpu 3"}));
    EXPECT_EQ(legend(device_page, "kest_graph_watches"),
              (std::set<std::string>{"process sshd", "service cron"}));
    const auto filesystems = legend(device_page, "kest_graph_filesystems");
    EXPECT_TRUE(filesystems.count("/") == 1 && filesystems.count("/srv") == 1)
        << graph(device_page, "kest_graph_filesystems").dump();
    EXPECT_NE(device_page["watches"].get<std::string>().find("process sshd\trunning"),
              std::string::npos)
        << device_page["watches"];

    // The failing device: why, and graphs that say they have nothing.
    const json failing_page = load_page(
        browser, base, base + "consoles/kest-device.html?device=" + backup.id, "device-failing");
    EXPECT_EQ(failing_page["heading"], backup.name);
    EXPECT_NE(failing_page["facts"].get<std::string>().find("State\tfailing: unreachable"),
              std::string::npos)
        << failing_page["facts"];
    EXPECT_EQ(graph(failing_page, "kest_graph_cpu")["error"], "No timeseries returned");
    if (HasFailure()) std::cerr << browser.log();
  }

  // Every query of the Grafana dashboard, for the healthy device with its
  // watches, gives data from the Prometheus the pages used.
  const json dashboard = json::parse(read(kDashboard));
  std::vector<json> all;
  panels(dashboard["panels"], all);
  EXPECT_GE(all.size(), 10u);
  int queries = 0;
  for (const json& p : all) {
    SCOPED_TRACE(p.value("title", ""));
    ASSERT_FALSE(p.value("targets", json::array()).empty());
    for (const json& t : p["targets"]) {
      std::string expr = t.value("expr", "");
      expr = std::regex_replace(expr, std::regex(R"(\$\{device\}|\$device)"), web.id);
      ASSERT_EQ(expr.find('$'), std::string::npos) << "a variable no test gives: " << expr;
      const auto names = metric_names(expr);
      EXPECT_FALSE(names.empty()) << expr;
      for (const std::string& name : names) {
        EXPECT_EQ(name.rfind("kest_", 0), 0u) << name << " is not exported: " << expr;
      }
      EXPECT_FALSE(kest::test::prometheus_query(prom_port, expr).empty()) << expr;
      ++queries;
    }
  }
  EXPECT_GE(queries, 15);
  // The device variable's choices: every device, from kest_device_info.
  for (const json& v : dashboard["templating"]["list"]) {
    if (v["name"] != "device") continue;
    EXPECT_EQ(v["definition"], "query_result(kest_device_info)");
    EXPECT_EQ(kest::test::prometheus_query(prom_port, "kest_device_info").size(), fleet.size());
  }

  daemon.signal(SIGTERM);
  EXPECT_TRUE(daemon.wait(30s));
}
