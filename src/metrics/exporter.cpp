#include "metrics/exporter.h"

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>

#include <exception>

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
    // Two threads: one scrape at a time is the usual load; a second keeps
    // a slow scraper from holding the endpoint.
    auto exposer = std::make_unique<prometheus::Exposer>(address, 2);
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
