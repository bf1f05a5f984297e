// Scrape latency of the /metrics endpoint while clients stall it: a real
// Exporter on 127.0.0.1 (any free port) serving the figures of DEVICES
// simulated Linux devices, IDLE clients that connect and send nothing and
// SLOW ones that send a request a byte every 100 ms, all reconnecting as
// soon as the server closes them (so the siege lasts through the server's
// time-outs). SCRAPES scrapes, one every INTERVAL ms, each bounded by 60 s;
// prints the median, 90th percentile and largest latency and how many
// scrapes failed.
//
//   scrape_bench [--idle N] [--slow N] [--scrapes N] [--interval-ms N] [--devices N]
//
// Defaults: 50 idle, 10 slow, 30 scrapes 500 ms apart (15 s: three rounds
// of the server's request time-out), 200 devices.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "collect/os_zadirozarev.h"
#include "metrics/exporter.h"
#include "metrics/http_clients.h"

namespace {

using Clock = std::chrono::steady_clock;
using kest::metrics::Metrics;

struct Options {
  int idle = 50;
  int slow = 10;
  int scrapes = 30;
  int interval_ms = 500;
  int devices = 200;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return false;
    const int v = std::atoi(argv[i + 1]);
    if (v < 0) return false;
    const std::string name = argv[i];
    if (name == "--idle") {
      o.idle = v;
    } else if (name == "--slow") {
      o.slow = v;
    } else if (name == "--scrapes" && v > 0) {
      o.scrapes = v;
    } else if (name == "--interval-ms") {
      o.interval_ms = v;
    } else if (name == "--devices") {
      o.devices = v;
    } else {
      return false;
    }
  }
  return true;
}

// What a small Debian server's poll stores: 4 processors, memory, one
// interface, three partitions, a watched process and service.
void fill(Metrics& m, int devices) {
  const double now = static_cast<double>(std::time(nullptr));
  for (int d = 0; d < devices; ++d) {
    const std::string id = "bench-device-" + std::to_string(d);
    JobCommit c;
    c.guid = id;
    c.tables["cpustat"] = {true,
                           {{"0", "12", "0"}, {"1", "7", "0"}, {"2", "3", "0"}, {"3", "9", "0"}}};
    c.tables["memstat"] = {true, {{"45.5", "4096", "2233.5"}}};
    c.tables["networkstat"] = {true, {{"eth0", "1.5", "120000", "98000"}}};
    c.tables["partitioninfo"] = {
        true, {{"sda", "sda1", "41"}, {"sda", "sda2", "3"}, {"sda", "sda3", "77"}}};
    m.committed(c);
    m.process(id, "sshd", true, "612", "0.3", "0.1");
    m.service(id, "cron", true);
    m.job_ended(id, "127.0.10." + std::to_string(d % 250 + 1), "linux", PollFailure::kNone, true,
                true, 2.1, now);
  }
}

// "VmHWM" and "Threads" of /proc/self/status, as they stand there.
std::string status_figures() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return "";
  std::string out;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmHWM:", 6) == 0 || std::strncmp(line, "Threads:", 8) == 0) {
      std::string l(line);
      l.erase(l.find_last_not_of(" \n") + 1);
      out += (out.empty() ? "" : ", ") + l;
    }
  }
  std::fclose(f);
  return out;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: scrape_bench [--idle N] [--slow N] [--scrapes N] [--interval-ms N] "
                 "[--devices N]\n");
    return 2;
  }
  // As the daemon does (src/core/main.cpp): two malloc arenas.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
  std::set<std::string> ids;
  for (int d = 0; d < o.devices; ++d) ids.insert("bench-device-" + std::to_string(d));
  Metrics metrics({
      .queue_depth = [] { return 0; },
      .workers = [] { return 10; },
      .store_errors = [] { return 0LL; },
      .devices = [&ids]() -> std::optional<std::set<std::string>> { return ids; },
  });
  fill(metrics, o.devices);
  kest::metrics::Exporter exporter("127.0.0.1:0", metrics);
  if (!exporter.listening()) {
    std::fprintf(stderr, "scrape_bench: %s\n", exporter.error().c_str());
    return 1;
  }
  std::size_t bytes = 0;
  if (auto body = kest::test::scrape(exporter.port(), std::chrono::seconds(60))) {
    bytes = body->size();
  }

  std::vector<double> ms;
  int failed = 0;
  {
    kest::test::StallingClients stalling(exporter.port(), o.idle, o.slow, /*reconnect=*/true);
    if (!stalling.all_opened()) std::fprintf(stderr, "scrape_bench: not every client connected\n");
    Clock::time_point next = Clock::now();
    for (int i = 0; i < o.scrapes; ++i) {
      std::this_thread::sleep_until(next);
      next += std::chrono::milliseconds(o.interval_ms);
      const Clock::time_point start = Clock::now();
      const bool ok = kest::test::scrape(exporter.port(), std::chrono::seconds(60)).has_value();
      const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (ok) {
        ms.push_back(took);
      } else {
        ++failed;
      }
    }
    std::printf(
        "threads %d, request time-out %d ms, %d devices (%zu bytes per scrape), %d idle + %d "
        "slow clients (closed by the server and reconnected: %d idle, %d slow)\n",
        kest::metrics::kServerThreads, kest::metrics::kRequestTimeoutMs, o.devices, bytes, o.idle,
        o.slow, stalling.closed_idle(), stalling.closed_slow());
  }
  std::printf("%s\n", status_figures().c_str());
  if (ms.empty()) {
    std::printf("scrapes %d: all failed\n", o.scrapes);
    return 1;
  }
  std::printf("scrapes %d, failed %d: median %.1f ms, p90 %.1f ms, max %.1f ms\n", o.scrapes,
              failed, percentile(ms, 0.5), percentile(ms, 0.9),
              *std::max_element(ms.begin(), ms.end()));
  return failed == 0 ? 0 : 1;
}
