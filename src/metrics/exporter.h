// The HTTP endpoint Prometheus scrapes: GET /metrics in the text
// exposition format, served by prometheus-cpp's exposer (civetweb) from a
// Metrics object and the process's own figures.
#pragma once

#include <memory>
#include <string>

#include "metrics/metrics.h"

namespace prometheus {
class Exposer;
}

namespace kest::metrics {

class Exporter {
 public:
  // Listens on `address` at once. When it cannot (a malformed address, a
  // port in use), nothing listens and error() says why; the caller goes on
  // without an endpoint.
  Exporter(const std::string& address, Metrics& metrics);
  ~Exporter();
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  bool listening() const { return exposer_ != nullptr; }
  const std::string& error() const { return error_; }
  // The port bound (useful with port 0); 0 when not listening.
  int port() const { return port_; }

 private:
  std::shared_ptr<class Collected> collectable_;
  std::unique_ptr<prometheus::Exposer> exposer_;
  std::string error_;
  int port_ = 0;
};

}  // namespace kest::metrics
