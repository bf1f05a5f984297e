#include "metrics/exporter.h"

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace kest::metrics {

class Collected final : public prometheus::Collectable {
 public:
  explicit Collected(Metrics& metrics) : metrics_(metrics) {}
  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<prometheus::MetricFamily> out = metrics_.collect();
    std::vector<prometheus::MetricFamily> process = process_families();
    out.insert(out.end(), std::make_move_iterator(process.begin()),
               std::make_move_iterator(process.end()));
    return out;
  }

 private:
  Metrics& metrics_;
};

Exporter::Exporter(const std::string& address, Metrics& metrics)
    : collectable_(std::make_shared<Collected>(metrics)) {
  if (std::string problem = check_listen_address(address); !problem.empty()) {
    error_ = problem;
    return;
  }
  try {
    // See kServerThreads: one scrape at a time is the usual load; the other
    // threads are there so that clients that stall (idle, dripping or not
    // reading) cannot hold the endpoint, and the time-out frees them.
    const std::pair<const char*, std::string> settings[] = {
        {"listening_ports", address},
        {"num_threads", std::to_string(kServerThreads)},
        {"request_timeout_ms", std::to_string(kRequestTimeoutMs)},
        // One request per connection: a kept-alive connection that goes
        // idle would hold its thread for keep_alive_timeout_ms.
        {"enable_keep_alive", "no"},
    };
    std::vector<std::string> options;
    for (const auto& [name, value] : settings) {
      options.emplace_back(name);
      options.push_back(value);
    }
    auto exposer = std::make_unique<prometheus::Exposer>(std::move(options));
    exposer->RegisterCollectable(collectable_);
    const std::vector<int> ports = exposer->GetListeningPorts();
    port_ = ports.empty() ? 0 : ports.front();
    exposer_ = std::move(exposer);
  } catch (const std::exception& e) {
    error_ = "cannot listen on " + address + ": " + e.what();
  }
}

Exporter::~Exporter() = default;

}  // namespace kest::metrics
