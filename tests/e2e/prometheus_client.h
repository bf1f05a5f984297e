// A real Prometheus server for end-to-end tests, and the few HTTP calls the
// tests make to it and to the daemon's endpoint. Loopback only.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness/process.h"

namespace kest::test {

struct HttpAnswer {
  long status = 0;  // 0: no answer (refused, timed out)
  std::string body;
};

// GET `url` (5 s at most, redirects not followed).
HttpAnswer http_fetch(const std::string& url);
// GET `url`; the body when the answer is 200, else nothing.
std::optional<std::string> http_get(const std::string& url);

// Prometheus' instant query on 127.0.0.1:`port`: label set (as JSON text,
// __name__ included when the result keeps it) -> value. Empty when the
// query failed or gave nothing.
std::map<std::string, double> prometheus_query(int port, const std::string& expr);

// A real Prometheus in `dir`, on 127.0.0.1:`port`, scraping `target`
// (HOST:PORT) every second as job "kest"; `extra_args` are more of its
// flags (e.g. --web.console.templates=...).
std::unique_ptr<BackgroundProcess> start_prometheus(
    const std::string& dir, int port, const std::string& target,
    const std::vector<std::string>& extra_args = {});

}  // namespace kest::test
