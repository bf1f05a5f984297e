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

// How the endpoint holds out against clients that connect and send
// nothing, or send their request a byte at a time. civetweb gives each
// connection one of kServerThreads threads until it is done with it, and
// closes a connection that has not sent its whole request within
// kRequestTimeoutMs of being taken up (the time-out counts from then, not
// from the last byte, so dripping a request does not extend it); a
// response that the client does not read is given up after the same time.
// A connection serves one request (no keep-alive), so a client that stays
// idle after its answer holds nothing. So up to kServerThreads - 1 such
// clients at once cost a scrape nothing; with more, a scrape waits for the
// ones ahead of it, about kRequestTimeoutMs for every kServerThreads of
// them.
inline constexpr int kServerThreads = 64;
inline constexpr int kRequestTimeoutMs = 5000;

class Exporter {
 public:
  // Listens on `address` at once. When it cannot (a malformed address, a
  // port in use), nothing listens and error() says why; the caller goes on
  // without an endpoint.
  Exporter(const std::string& address, Metrics& metrics);
  // Stops the server: waits for its threads (civetweb checks for the stop
  // about every two seconds, so this can take that long).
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
