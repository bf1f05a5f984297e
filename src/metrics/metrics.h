// The daemon's figures in Prometheus' terms: the latest figures of every
// device it polled, fed by the jobs as they store them, and the daemon's
// own counters. Nothing here reads the store's figures again; the
// exposition is built from memory at each scrape (see exporter.h).
#pragma once

#include <prometheus/metric_family.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "collect/os_zadirozarev.h"
#include "contracts/kest_store.h"

namespace kest::metrics {

// How a device's poll ended, as kest_polls_total's "result" label says it:
// kNone is "ok".
const char* poll_result_label(PollFailure result);

// How one wmic/net call ended ("result" of kest_wmi_calls_total).
enum class WmiResult { kOk, kError, kTimeout, kLoginFailed, kUnreachable };
const char* wmi_result_label(WmiResult result);

// A number the device or the store gave as text: nothing for an empty,
// partial, non-finite or otherwise unparsable text (never a made-up 0).
std::optional<double> parse_figure(std::string_view text);

// "HOST:PORT" with HOST an IPv4 address or a bracketed IPv6 one and PORT
// from 0 to 65535 (0: any free port): the form the endpoint binds to. An
// empty text when `address` is one, else what is wrong with it.
std::string check_listen_address(const std::string& address);

// Upper bounds of kest_poll_duration_seconds' buckets (+Inf added).
inline constexpr double kPollDurationBuckets[] = {0.5, 1, 2, 3, 5, 10, 20, 30, 60, 120, 300};
// A kind of a device (CPU, memory, one watched process, ...) that its
// device's last this many polls did not collect is no longer exported.
inline constexpr std::uint64_t kStalePolls = 3;

class Metrics {
 public:
  // Figures read at each scrape rather than kept here.
  struct Live {
    std::function<int()> queue_depth;         // jobs waiting in the queue
    std::function<int()> workers;             // size of the worker pool
    std::function<long long()> store_errors;  // store failures since start
    // Identifiers registered now; nothing when the store cannot say.
    std::function<std::optional<std::set<std::string>>()> devices;
  };

  explicit Metrics(Live live);

  // --- device figures, as the jobs' commits stored them ---
  // What one commit of a job stored (the store layer calls it through its
  // commit listener): the statistics kinds it stored (a kind it did not
  // store keeps what an earlier poll gave until it goes stale), watched
  // processes and services, and the poll status, which ends the device's
  // poll here.
  void committed(const JobCommit& commit);
  // A watched process: its watch name, whether it runs, and top's (or
  // WMI's) CPU and memory percentages as stored (blank: not known).
  void process(const std::string& device, const std::string& name, bool up, const std::string& pid,
               const std::string& cpu_percent, const std::string& memory_percent);
  void service(const std::string& device, const std::string& name, bool up);
  // End of a device's job. `up`: the poll reached the device and logged
  // in; `success`: it did and was not cut short (what the store records as
  // the device's poll status). `now_s`: wall clock, seconds. `name`: what
  // the device is called ("": its address speaks for it).
  void job_ended(const std::string& device, const std::string& ip, const std::string& os,
                 PollFailure result, bool up, bool success, double seconds, double now_s,
                 const std::string& name = "");

  // The devices this poller polls now (each pass): the others' series go
  // (an ignored or removed device, one another poller took over).
  void keep_devices(const std::set<std::string>& devices);

  // --- the daemon's own ---
  void ssh_login();
  void wmi_call(WmiResult result);
  void pass_ended(double seconds, int skipped, bool overran);
  // The run state the scheduler read for this pass: paused (`kestctl
  // pause`) or not, and since when (seconds since the epoch) it has been
  // paused.
  void run_state(bool paused, double now_s);

  // Every family, devices first, in a fixed order; devices not in
  // live.devices() (removed from the store) are left out and forgotten.
  std::vector<prometheus::MetricFamily> collect();

 private:
  struct Sample {
    const char* metric;
    std::vector<prometheus::ClientMetric::Label> labels;
    double value;
  };
  struct Kind {
    std::uint64_t poll = 0;  // the device's poll that collected it
    std::vector<Sample> samples;
  };
  struct Device {
    std::string ip;
    std::string os;
    std::string name;
    std::uint64_t polls = 0;  // jobs ended
    bool polled = false;
    bool up = false;
    const char* last_result = "ok";     // poll_result_label of the last poll
    double last_success_s = 0;          // 0: never
    std::map<std::string, Kind> kinds;  // "cpu", "memory", ..., "process/NAME", "service/NAME"
  };
  struct Histogram {
    std::vector<std::uint64_t> buckets =
        std::vector<std::uint64_t>(std::size(kPollDurationBuckets), 0);  // non-cumulative
    std::uint64_t count = 0;
    double sum = 0;
  };

  void statistics(const JobCommit& commit);
  void set_kind(const std::string& device, const std::string& kind, std::vector<Sample> samples);
  bool fresh(const Device& d, const Kind& k) const;

  Live live_;
  std::mutex mu_;
  // All guarded by mu_.
  std::map<std::string, Device> devices_;
  std::map<std::pair<std::string, std::string>, std::uint64_t> polls_;  // (os, result)
  std::map<std::string, Histogram> durations_;                          // by os
  std::map<std::string, std::uint64_t> wmi_calls_;                      // by result
  std::uint64_t ssh_logins_ = 0;
  std::uint64_t overruns_ = 0;
  std::uint64_t skipped_ = 0;
  std::optional<double> last_pass_s_;
  std::optional<double> paused_since_s_;  // set while polling is paused
};

// The daemon's Metrics while an exporter runs (null otherwise); the hooks
// below do nothing then. Set before the workers start, cleared after they
// have stopped.
Metrics* active();
void set_active(Metrics* metrics);

// The standard process_* families of the calling process, from /proc/self.
std::vector<prometheus::MetricFamily> process_families();

}  // namespace kest::metrics
