// The /metrics endpoint end to end: the real daemon polls a simulated
// device behind the real sshd (and one that nothing answers for), a real
// Prometheus server scrapes it, and its query API must give the device's
// known figures; promtool must find nothing to say about a raw scrape.
// Everything listens on loopback only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "contracts/kest_store.h"
#include "harness/process.h"
#include "harness/temp_store.h"
#include "metrics/exporter.h"
#include "metrics/metrics.h"
#include "platform/ssh_server.h"
#include "prometheus_client.h"

using namespace std::chrono_literals;
using kest::test::BackgroundProcess;
using kest::test::free_port;
using kest::test::http_get;
using kest::test::run_program;
using kest::test::start_prometheus;
using kest::test::wait_until;

namespace {

// Each answer maps a series' label set, as JSON text, to its value; a failed or refused query
// gives an empty map, so callers poll it until it is full.
const auto& query = kest::test::prometheus_query;
// Every kestctl call in this file gets the temporary store through KEST_STORE in its environment.
const std::string kCtl = std::string(KEST_BIN_DIR) + "/kestctl";

}  // namespace

TEST(MetricsEndToEnd, PrometheusScrapesTheDevicesKnownFigures) {
  std::string why;
  if (!kest::test::ensure_ssh_test_user(&why)) GTEST_SKIP() << why;
  if (access("/usr/bin/prometheus", X_OK) != 0 || access("/usr/bin/promtool", X_OK) != 0) {
    GTEST_SKIP() << "prometheus and promtool are not installed (make deps installs them)";
  }
  kest::test::SshServerOptions opts;
  // No simulator flag is cleared here, so the device's commands are answered from the fleet
  // fixture, whose figures the checks below expect.
  opts.fixture_dirs = {std::string(KEST_TEST_DATA_DIR) + "/fleet"};
  kest::test::SshServer server(opts);
  kest::test::TempStore store;
  const std::map<std::string, std::string> env{{"KEST_STORE", store.path()}};
  server.install_client_key(store.dir() + "/ssh", "id_dsa");

  const int metrics_port = free_port();
  const std::string listen = "127.0.0.1:" + std::to_string(metrics_port);
  // The short connect timeout bounds how long each pass can wait on the address nobody answers.
  // The 2-s poll interval lets passes come quickly. The listen value is the port picked above, on
  // loopback.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {kCtl, "config", "set", "ssh", "port", std::to_string(server.port())},
           {kCtl, "config", "set", "ssh", "connect_timeout", "3"},
           {kCtl, "config", "set", "kestresourcemon", "pollintv", "2"},
           {kCtl, "config", "set", "metrics", "listen", listen}}) {
    const auto r = run_program(args, env);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  auto added = run_program({kCtl, "device", "add", "--ip", server.address(), "--os", "linux",
                            "--user", kest::test::kSshTestUser},
                           env);
  ASSERT_EQ(added.status, 0) << added.err;
  // kestctl prints the new device's identifier as the first line of its output.
  const std::string id = added.out.substr(0, added.out.find('\n'));
  ASSERT_EQ(run_program({kCtl, "watch", "process", id, "sshd"}, env).status, 0);
  // Only cron is watched as a service, so the only kest_service_up series expected later is
  // cron's.
  ASSERT_EQ(run_program({kCtl, "watch", "service", id, "cron"}, env).status, 0);
  // Nothing listens there: a device that is down.
  auto down = run_program(
      {kCtl, "device", "add", "--ip", "127.0.9.254", "--os", "linux", "--user", "nobody"}, env);
  ASSERT_EQ(down.status, 0) << down.err;
  // This device has no watches, so it adds no service or filesystem series. It should only be
  // exported as down.
  const std::string down_id = down.out.substr(0, down.out.find('\n'));

  BackgroundProcess daemon({std::string(KEST_BIN_DIR) + "/kestresourcemon"}, env);
  const std::string url = "http://" + listen + "/metrics";
  std::string scrape;
  // The wait ends once the scrape holds a service series and shows the unreachable device at 0.
  // That needs at least one finished pass covering both devices.
  ASSERT_TRUE(wait_until(
      [&] {
        auto body = http_get(url);
        if (!body) return false;
        scrape = *body;
        return scrape.find("kest_service_up{") != std::string::npos &&
               scrape.find("kest_device_up{device=\"" + down_id + "\"} 0") != std::string::npos;
      },
      60s))
      << scrape << daemon.err();

  // Prometheus' own linter on the raw exposition: nothing to report.
  const auto lint = run_program({"/usr/bin/promtool", "check", "metrics"}, {}, scrape);
  EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
  // A zero status is not enough: any line promtool prints counts as a finding.
  EXPECT_EQ(lint.out + lint.err, "") << scrape;

  kest::test::TempDir prom;
  const int prom_port = free_port();
  // Prometheus writes its data under the temporary directory and scrapes only the exporter's
  // address.
  const auto prometheus = start_prometheus(prom.path(), prom_port, listen);
  // The fleet fixture's two /proc/stat samples: (busy ticks) / (all ticks)
  // per processor, rounded half up to whole percents as the daemon does.
  const std::map<std::string, double> cpu_expected{
      {"0", 0.24}, {"1", 0.05}, {"2", 0.33}, {"3", 0.04}};
  std::map<std::string, double> cpu;
  std::map<std::string, double> services;
  std::map<std::string, double> filesystems;
  // Prometheus needs a few scrapes before all four processors, the service and both filesystems
  // can be queried. So the queries repeat until every expected series appears.
  const bool answered = wait_until(
      [&] {
        cpu = query(prom_port, "kest_cpu_load_ratio{device=\"" + id + "\"}");
        services = query(prom_port, "kest_service_up");
        filesystems = query(prom_port, "kest_filesystem_avail_bytes{device=\"" + id + "\"}");
        return cpu.size() == cpu_expected.size() && !services.empty() && filesystems.size() == 2;
      },
      60s);
  // The daemon is stopped whether or not the wait succeeded, so it never outlives the checks.
  daemon.signal(SIGTERM);
  EXPECT_TRUE(daemon.wait(30s));
  ASSERT_TRUE(answered) << prometheus->err();
  // A daemon percent becomes a ratio here, so 24 % is expected as 0.24. The job label is added by
  // Prometheus from its scrape configuration, not by the exporter.
  for (const auto& [labels, value] : cpu) {
    const auto json = nlohmann::json::parse(labels);
    const std::string processor = json["cpu"];
    ASSERT_TRUE(cpu_expected.count(processor)) << labels;
    EXPECT_DOUBLE_EQ(value, cpu_expected.at(processor)) << labels;
    EXPECT_EQ(json["job"], "kest");
  }
  // The down device and the unwatched services give no series, so exactly one is left.
  ASSERT_EQ(services.size(), 1u);
  const auto json = nlohmann::json::parse(services.begin()->first);
  EXPECT_EQ(json["device"], id);
  EXPECT_EQ(json["name"], "cron");
  EXPECT_EQ(services.begin()->second, 1.0);  // the fixture's status check says running
  // The fixture's df answer: available 1024-byte blocks of / and /srv.
  std::map<std::string, double> avail;
  for (const auto& [labels, value] : filesystems) {
    const auto fs = nlohmann::json::parse(labels);
    avail[fs["mountpoint"].get<std::string>() + " " + fs["fstype"].get<std::string>()] = value;
  }
  // The fixture's df counts are 1024-byte blocks, so / with 10073240 blocks is 10314997760 bytes.
  // The mount point and the type are both part of the key, so a wrong fstype label fails too.
  EXPECT_EQ(avail, (std::map<std::string, double>{{"/ ext4", 10073240.0 * 1024},
                                                  {"/srv xfs", 103758336.0 * 1024}}));
}

// Names a device reports are not to be trusted: bytes that are no UTF-8,
// quotes, backslashes, line breaks, terminal escapes, one interface twice.
// The exposition stays valid (promtool has nothing to say), a real
// Prometheus takes the whole scrape, and every name is one series.
TEST(MetricsEndToEnd, HostileNamesKeepTheScrapeValid) {
  if (access("/usr/bin/prometheus", X_OK) != 0 || access("/usr/bin/promtool", X_OK) != 0) {
    GTEST_SKIP() << "prometheus and promtool are not installed (make deps installs them)";
  }
  // The devices callback reports both identifiers as registered, so neither device's series is
  // treated as belonging to an unknown device.
  std::set<std::string> registered{"dev-hostile", "dev-plain"};
  // No daemon, store or sshd is involved: the figures reach the Metrics object only through
  // committed().
  kest::metrics::Metrics metrics({
      .queue_depth = [] { return 0; },
      .workers = [] { return 1; },
      .store_errors = [] { return 0LL; },
      .devices = [&]() -> std::optional<std::set<std::string>> { return registered; },
  });
  // Among these are bytes that are not valid UTF-8, a quote, a backslash and a brace, a line
  // break, a terminal escape and a tab.
  const std::vector<std::string> names = {"eth\xff\xfe", " WD\"\\}\xff", "a\nb", "\x1b[2Jx",
                                          "tab\there",   "\xc3\x28",     "ok0"};
  JobCommit hostile;
  hostile.guid = "dev-hostile";
  hostile.ip = "127.0.0.9";
  hostile.os = "linux";
  hostile.polled = true;
  hostile.success = true;
  // The second field is the figure checked below: 10 must come out as the ratio 0.1.
  auto& network = hostile.tables["networkstat"];
  network.replaced = true;
  for (const std::string& n : names) network.rows.push_back({n, "10", "100", "200"});
  // This second row repeats the first name with 99. If it won, the series would read 0.99 instead
  // of 0.1.
  network.rows.push_back({"eth\xff\xfe", "99", "9", "9"});  // the same name again
  auto& disks = hostile.tables["diskstat"];
  disks.replaced = true;
  for (const std::string& n : names) disks.rows.push_back({n, "0", "0", "50", "0"});
  // Process and service names carry invalid bytes too, so their series must also survive promtool
  // and Prometheus.
  hostile.processes = {{"ng\xffinx", true, "12", "1", "1"}};
  hostile.services = {{"cr\xc0on", true}};
  metrics.committed(hostile);
  JobCommit plain;
  plain.guid = "dev-plain";
  plain.ip = "127.0.0.10";
  plain.os = "linux";
  plain.polled = true;
  plain.success = true;
  // The load field 42 is expected as the ratio 0.42.
  plain.tables["cpustat"] = {true, {{"0", "42", "0"}}};
  metrics.committed(plain);

  // Port 0 lets the system choose a free port, and exporter.port() reports which one it chose.
  kest::metrics::Exporter exporter("127.0.0.1:0", metrics);
  ASSERT_TRUE(exporter.listening()) << exporter.error();
  const std::string listen = "127.0.0.1:" + std::to_string(exporter.port());
  const auto scrape = http_get("http://" + listen + "/metrics");
  ASSERT_TRUE(scrape);
  const auto lint = run_program({"/usr/bin/promtool", "check", "metrics"}, {}, *scrape);
  EXPECT_EQ(lint.status, 0) << lint.out << lint.err << *scrape;
  // An invalid byte is written as the text \xff, and the exposition then doubles its backslash
  // inside the label value.
  EXPECT_NE(scrape->find(R"(interface="eth\\xff\\xfe")"), std::string::npos) << *scrape;

  kest::test::TempDir prom;
  const int prom_port = free_port();
  const auto prometheus = start_prometheus(prom.path(), prom_port, listen);
  std::map<std::string, double> up, plain_cpu, interfaces, scrape_ok;
  const bool answered = wait_until(
      [&] {
        // Prometheus' own up series is 1 only when the target's whole scrape was accepted. One bad
        // line would make the scrape fail.
        scrape_ok = query(prom_port, "up{job=\"kest\"}");
        plain_cpu = query(prom_port, "kest_cpu_load_ratio{device=\"dev-plain\"}");
        interfaces = query(prom_port, "kest_network_utilisation_ratio{device=\"dev-hostile\"}");
        return !plain_cpu.empty() && !interfaces.empty();
      },
      60s);
  ASSERT_TRUE(answered) << prometheus->err();
  ASSERT_EQ(scrape_ok.size(), 1u);
  EXPECT_EQ(scrape_ok.begin()->second, 1.0) << "the whole scrape was taken";
  EXPECT_EQ(plain_cpu.begin()->second, 0.42);
  // One series per name; the name reported twice keeps its first value.
  EXPECT_EQ(interfaces.size(), names.size());
  for (const auto& [labels, value] : interfaces) {
    const auto json = nlohmann::json::parse(labels);
    // Read back through JSON, the label holds backslash, x, f, f as plain characters, not the raw
    // bytes.
    if (json["interface"] == "eth\\xff\\xfe") {
      EXPECT_EQ(value, 0.1) << labels;
    }
  }
}

// A listen value the daemon cannot use (stored behind kestctl's back) or a
// port already taken: one message, and polling goes on without an endpoint.
TEST(MetricsEndToEnd, UnusableListenAddressIsSaidOnceAndPollingGoesOn) {
  // Binding to port 0 on loopback and listening holds a port the system picked. getsockname then
  // reads which port that was.
  const int taken_fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(taken_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(taken_fd, 4), 0);
  ASSERT_EQ(getsockname(taken_fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  // The message is a prefix of the daemon's standard error. For the taken port, the system's
  // reason follows it and is not checked.
  struct Case {
    std::string value;
    std::string message;
  } cases[] = {
      {"localhost:port",
       "kestresourcemon: metrics/listen: \"localhost:port\" is not ADDRESS:PORT with an IP "
       "address (for example 127.0.0.1:9577); no metrics endpoint\n"},
      {taken, "kestresourcemon: metrics/listen: cannot listen on " + taken},
  };
  // Each case gets a fresh store and a fresh daemon, so one case's message cannot show up in
  // another's output.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    kest::test::TempStore store;
    {
      Database db;
      insertdb_kestcfg(db, "metrics", "listen", c.value);
      insertdb_kestcfg(db, "kestresourcemon", "pollintv", "1");
    }
    const std::map<std::string, std::string> env{{"KEST_STORE", store.path()}};
    BackgroundProcess daemon({std::string(KEST_BIN_DIR) + "/kestresourcemon"}, env);
    // Passes are still made and recorded.
    const bool polling = wait_until(
        [&] {
          // A non-null last_pass shows that a pass was recorded even without an endpoint.
          auto r = run_program({kCtl, "status", "--json"}, env);
          if (r.status != 0) return false;
          // Parsing without exceptions means half-written or non-JSON output just makes the wait
          // try again.
          const auto st = nlohmann::json::parse(r.out, nullptr, false);
          return !st.is_discarded() && !st["last_pass"].is_null();
        },
        30s);
    daemon.signal(SIGTERM);
    ASSERT_TRUE(daemon.wait(30s));
    EXPECT_TRUE(polling) << daemon.err();
    const std::string err = daemon.err();
    // A result of 0 means standard error starts with the expected message.
    EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
    const std::string said = "kestresourcemon: metrics/listen";
    // The first and the last place of the prefix match only if it appears once; the check above
    // ensures it appears at all.
    EXPECT_EQ(err.find(said), err.rfind(said)) << "said once:\n" << err;
  }
  close(taken_fd);
}
