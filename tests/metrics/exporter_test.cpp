// The /metrics endpoint on loopback against clients that hold connections
// without completing a request: scrapes still get through, and the server
// closes such connections itself after a few seconds.
#include "metrics/exporter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "harness/process.h"
#include "http_clients.h"

// civetweb 1.15 formats the Date header of its own answers (the error page
// a timed-out request gets) with gmtime(), whose result is one static
// buffer: workers answering at the same moment race on it (a Date header
// may come out mixed, nothing worse). Not ours to fix; ThreadSanitizer is
// told to let that one race pass, and only that one.
extern "C" const char* __tsan_default_suppressions() { return "race:gmtime\n"; }

namespace {

using namespace std::chrono_literals;
using kest::metrics::Exporter;
using kest::metrics::Metrics;
using kest::test::StallingClients;

Metrics::Live live() {
  return {
      .queue_depth = [] { return 3; },
      .workers = [] { return 10; },
      .store_errors = [] { return 0LL; },
      .devices = []() -> std::optional<std::set<std::string>> { return std::set<std::string>{}; },
  };
}

// A scrape is bounded so that the test cannot hang: Prometheus' own default
// scrape time-out.
constexpr auto kScrapeBound = 10s;

// 50 clients that say nothing and 10 that drip a request that never ends,
// all connected before the scrape (so all of them ahead of it in the
// server's accept queue), and reconnecting whenever the server closes one.
// The scrape must be answered while every one of them still holds its
// connection: none has been closed by then.
TEST(Exporter, ScrapeIsAnsweredWhileClientsStall) {
  Metrics metrics(live());
  Exporter exporter("127.0.0.1:0", metrics);
  ASSERT_TRUE(exporter.listening()) << exporter.error();
  ASSERT_GT(exporter.port(), 0);

  StallingClients stalling(exporter.port(), 50, 10, /*reconnect=*/true);
  ASSERT_TRUE(stalling.all_opened());
  const std::optional<std::string> body = kest::test::scrape(exporter.port(), kScrapeBound);
  const int closed_idle = stalling.closed_idle();
  const int closed_slow = stalling.closed_slow();
  ASSERT_TRUE(body.has_value()) << "no answer within " << kScrapeBound.count()
                                << " s while 60 clients stall";
  EXPECT_NE(body->find("\nkest_queue_depth 3\n"), std::string::npos) << *body;
  // Answered before any of them was timed out: it did not wait its turn
  // behind them.
  EXPECT_EQ(closed_idle, 0);
  EXPECT_EQ(closed_slow, 0);
}

// The server closes, by itself and within a few seconds, a connection that
// sends nothing and one that drips its request (the time-out counts from
// the start of the request, not from its last byte). 20 s is four times
// the server's time-out.
TEST(Exporter, ServerClosesStallingConnections) {
  Metrics metrics(live());
  Exporter exporter("127.0.0.1:0", metrics);
  ASSERT_TRUE(exporter.listening()) << exporter.error();

  struct Case {
    const char* name;
    int idle;
    int slow;
  } cases[] = {
      {"connects and sends nothing", 1, 0},
      {"sends its request a byte every 100 ms", 0, 1},
  };
  // All at once, each its own connection.
  std::vector<std::unique_ptr<StallingClients>> clients;
  for (const Case& c : cases) {
    clients.push_back(
        std::make_unique<StallingClients>(exporter.port(), c.idle, c.slow, /*reconnect=*/false));
    ASSERT_TRUE(clients.back()->all_opened()) << c.name;
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const StallingClients& s = *clients[i];
    EXPECT_TRUE(kest::test::wait_until(
        [&] { return s.closed_idle() == cases[i].idle && s.closed_slow() == cases[i].slow; }, 20s));
  }
  // And the endpoint answers as before.
  EXPECT_TRUE(kest::test::scrape(exporter.port(), kScrapeBound).has_value());
}

}  // namespace
