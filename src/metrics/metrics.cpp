/*
 * Turns committed job results into Prometheus metric families and serves them on demand. committed
 * routes a JobCommit through statistics, process and service, which call set_kind; set_kind stores
 * each kind's samples under the device, tagged with the poll under way. job_ended then counts that
 * poll and updates the poll counters and duration histograms. collect, called at scrape time,
 * drops devices the store no longer lists and kinds not refreshed within kStalePolls polls, then
 * adds the daemon-wide counters and gauges. process_families reads /proc/self for the daemon's own
 * CPU, memory, start time and descriptor figures.
 */
#include "metrics/metrics.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <utility>

#include "collect/os_zadirozarev.h"
#include "kest_admin.h"

namespace kest::metrics {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Gives the text used as the result label of kest_polls_total and the reason label of
// kest_device_last_failure_info. A value outside the listed enumerators falls through the switch
// and reads "ok".
const char* poll_result_label(PollFailure result) {
  switch (result) {
    case PollFailure::kNone:
      return "ok";
    case PollFailure::kUnreachable:
      return "unreachable";
    case PollFailure::kLoginRefused:
      return "login_failed";
    case PollFailure::kHostKeyMismatch:
      return "host_key_mismatch";
    case PollFailure::kTimeout:
      return "timeout";
    case PollFailure::kPartial:
      return "partial";
    case PollFailure::kNoUser:
      return "no_user";
    case PollFailure::kNoClient:
      return "no_wmi_client";
  }
  return "ok";
}

// Gives the result label of kest_wmi_calls_total. A value outside the listed enumerators reads
// "error".
const char* wmi_result_label(WmiResult result) {
  switch (result) {
    case WmiResult::kOk:
      return "ok";
    case WmiResult::kError:
      return "error";
    case WmiResult::kTimeout:
      return "timeout";
    case WmiResult::kLoginFailed:
      return "login_failed";
    case WmiResult::kUnreachable:
      return "unreachable";
  }
  return "error";
}

// Only spaces, '\n' and '\r' are trimmed from both ends; tabs are not. The rest must be read whole
// by from_chars, so " 12.5\r\n" gives 12.5 but "12%" and "" give nothing. "inf" and "nan" parse
// but fail isfinite and give nothing. Negative numbers pass, and callers reject them where a
// figure cannot be negative.
std::optional<double> parse_figure(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\r')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  if (text.empty()) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

// Returns "" for an acceptable address, else the message. The split is at the last colon, so
// "[::1]:9577" gives host "[::1]" and port 9577. Port 0 is accepted. "localhost:9577" fails
// because the host must be a literal address. An unbracketed "::1:9577" splits into "::1" and
// 9577, then fails the IPv4 parse.
std::string check_listen_address(const std::string& address) {
  const std::string expected =
      "\"" + address + "\" is not ADDRESS:PORT with an IP address (for example 127.0.0.1:9577)";
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) return expected;
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  int p = -1;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535) {
    return expected;
  }
  // 16 bytes holds an IPv6 address, the larger of the two inet_pton results.
  unsigned char buf[16];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (inet_pton(AF_INET6, host.c_str(), buf) == 1) return "";
    return expected;
  }
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return "";
  return expected;
}

namespace {

// Name, help text and type of one exported family.
struct FamilyInfo {
  const char* name;
  const char* help;
  MetricType type;
};

// Every family the daemon exports, in the order of the exposition.
constexpr FamilyInfo kDeviceFamilies[] = {
    {"kest_device_info",
     "A device this poller polls: its name, address and operating system (always 1).",
     MetricType::Gauge},
    {"kest_device_up", "1 when the device's last poll reached it and logged in, else 0.",
     MetricType::Gauge},
    {"kest_device_last_success_timestamp_seconds",
     "When the device was last polled successfully (Unix time).", MetricType::Gauge},
    {"kest_device_last_failure_info",
     "How the device's last poll ended, as kest_polls_total's result says it (\"ok\": it did not "
     "fail; always 1).",
     MetricType::Gauge},
    {"kest_cpu_load_ratio", "Share of the sampling second a processor was busy.",
     MetricType::Gauge},
    {"kest_memory_used_ratio", "Share of physical memory in use.", MetricType::Gauge},
    {"kest_memory_total_bytes", "Physical memory.", MetricType::Gauge},
    {"kest_memory_free_bytes", "Physical memory free (available on Windows).", MetricType::Gauge},
    {"kest_network_utilisation_ratio",
     "Share of the link's speed that the interface's traffic filled in the sampling second.",
     MetricType::Gauge},
    {"kest_network_transmit_bytes_per_second", "Bytes sent in the sampling second.",
     MetricType::Gauge},
    {"kest_network_receive_bytes_per_second", "Bytes received in the sampling second.",
     MetricType::Gauge},
    {"kest_partition_used_ratio", "Share of a partition in use.", MetricType::Gauge},
    {"kest_filesystem_size_bytes", "Size of a mounted local filesystem.", MetricType::Gauge},
    {"kest_filesystem_avail_bytes",
     "Space of a mounted local filesystem available to unprivileged users.", MetricType::Gauge},
    {"kest_disk_used_ratio", "Share of a disk in use (removable disks; Windows disks).",
     MetricType::Gauge},
    {"kest_fan_speed_rpm", "Fan speed.", MetricType::Gauge},
    {"kest_temperature_celsius", "Temperature.", MetricType::Gauge},
    {"kest_process_up", "1 while the watched process runs, 0 when it was found dead.",
     MetricType::Gauge},
    {"kest_process_pid", "Process id of the watched process.", MetricType::Gauge},
    {"kest_process_cpu_ratio", "Share of a processor the watched process used.", MetricType::Gauge},
    {"kest_process_memory_ratio", "Share of physical memory the watched process uses.",
     MetricType::Gauge},
    {"kest_service_up", "1 while the watched service runs, else 0.", MetricType::Gauge},
};

// An empty family; collect fills its metric list.
MetricFamily family(const char* name, const char* help, MetricType type) {
  MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  return f;
}

// Only the counter value is set; the label list is moved in.
ClientMetric counter(std::vector<ClientMetric::Label> labels, double value) {
  ClientMetric m;
  m.label = std::move(labels);
  m.counter.value = value;
  return m;
}

// Only the gauge value is set; the label list is moved in.
ClientMetric gauge(std::vector<ClientMetric::Label> labels, double value) {
  ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = value;
  return m;
}

// Process-wide Metrics pointer. The release store and acquire load mean a thread that sees the
// pointer also sees everything written before set_active.
std::atomic<Metrics*> g_active{nullptr};

}  // namespace

Metrics* active() { return g_active.load(std::memory_order_acquire); }
void set_active(Metrics* metrics) { g_active.store(metrics, std::memory_order_release); }

// live_ holds callbacks for figures owned elsewhere. collect calls each one only when it is set.
Metrics::Metrics(Live live) : live_(std::move(live)) {}

// set_kind stamps a kind with d.polls + 1, and job_ended then raises d.polls to that value. A kind
// stored at poll 5 is therefore exported while d.polls is below 5 + kStalePolls, which is
// kStalePolls polls counting the one that stored it.
bool Metrics::fresh(const Device& d, const Kind& k) const { return d.polls < k.poll + kStalePolls; }

// Replaces all samples of one kind for one device. An empty vector clears the kind's series but
// still stamps its poll. Duplicates are removed before the lock is taken, so only the store itself
// is done under the lock.
void Metrics::set_kind(const std::string& device, const std::string& kind,
                       std::vector<Sample> samples) {
  // Label values are what devices report: whatever their bytes, the
  // exposition stays valid UTF-8 (a scrape with one invalid value is
  // refused whole), with anything unusual written out as kestctl shows it.
  // Two names that read the same then (or a name the store holds twice)
  // give one series: the first.
  std::set<std::pair<std::string, std::vector<std::string>>> seen;
  // Keeps the first sample of each distinct metric plus label set, in input order.
  std::vector<Sample> unique;
  unique.reserve(samples.size());
  for (Sample& sample : samples) {
    std::vector<std::string> values;
    for (ClientMetric::Label& label : sample.labels) {
      label.value = kest::admin::visible(label.value);
      values.push_back(label.name + "=" + label.value);
    }
    // The key is the metric name plus "name=value" texts built after visible(). Two labels that
    // read the same after visible() therefore collide.
    if (seen.emplace(sample.metric, std::move(values)).second) unique.push_back(std::move(sample));
  }
  samples = std::move(unique);
  std::lock_guard<std::mutex> lock(mu_);
  Device& d = devices_[device];
  Kind& k = d.kinds[kind];
  // The device's entry and the kind's entry are created on first use; a device seen here before
  // any job_ended has polled false.
  k.poll = d.polls + 1;  // the poll under way
  k.samples = std::move(samples);
}

// The samples are stored before job_ended runs, so their stamp equals the poll count that
// job_ended then sets. A commit that did not poll stores its samples but counts no poll.
void Metrics::committed(const JobCommit& commit) {
  statistics(commit);
  for (const JobCommit::Process& p : commit.processes) {
    process(commit.guid, p.name, p.up, p.pid, p.cpu, p.mem);
  }
  for (const auto& [name, up] : commit.services) service(commit.guid, name, up);
  if (!commit.polled) return;
  // A job that ended without a failure but never reached its device is
  // counted as unreachable; the device was up unless it could not be
  // reached or logged in to.
  PollFailure result = poll_failure_from_text(commit.failure);
  // A commit with no failure text and no success counts as unreachable.
  if (result == PollFailure::kNone && !commit.success) result = PollFailure::kUnreachable;
  // Only failures to reach the device, log in or find a user or client mark it down; kTimeout and
  // kPartial leave it up.
  const bool up = result != PollFailure::kUnreachable && result != PollFailure::kLoginRefused &&
                  result != PollFailure::kHostKeyMismatch && result != PollFailure::kNoUser &&
                  result != PollFailure::kNoClient;
  job_ended(
      commit.guid, commit.ip, commit.os, result, up, commit.success, commit.seconds,
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(),
      commit.name);
}

// A table missing from the commit leaves its kind as it was until it goes stale. A table that is
// present replaces the kind, even with no usable rows. Sensors are the exception: a sensor table
// with no usable rows leaves the earlier series in place.
void Metrics::statistics(const JobCommit& commit) {
  using L = std::vector<ClientMetric::Label>;
  using Row = std::vector<std::string>;
  // Percent text to a share: "45.5" gives 0.455. Unparsable or negative text gives nothing, and
  // that sample is left out.
  auto ratio = [](const std::string& percent) -> std::optional<double> {
    auto v = parse_figure(percent);
    if (!v || *v < 0) return std::nullopt;
    return *v / 100.0;
  };
  // Scales a non-negative figure, for example megabytes to bytes.
  auto non_negative = [](const std::string& text, double scale) -> std::optional<double> {
    auto v = parse_figure(text);
    if (!v || *v < 0) return std::nullopt;
    return *v * scale;
  };
  // The rows of `table` with at least `columns` values, when the commit
  // stored any (or replaced the device's rows with none).
  auto rows = [&](const char* table, std::size_t columns) -> std::optional<std::vector<Row>> {
    auto it = commit.tables.find(table);
    if (it == commit.tables.end()) return std::nullopt;
    std::vector<Row> out;
    for (const Row& r : it->second.rows) {
      if (r.size() >= columns) out.push_back(r);
    }
    return out;
  };
  std::vector<std::pair<std::string, std::vector<Sample>>> kinds;
  // Each processor whose load parses gives one sample labelled with its cpu column.
  if (auto cpu = rows("cpustat", 2)) {  // cpu, load, temperature
    std::vector<Sample> s;
    for (const Row& r : *cpu) {
      if (auto v = ratio(r[1])) s.push_back({"kest_cpu_load_ratio", L{{"cpu", r[0]}}, *v});
    }
    kinds.emplace_back("cpu", std::move(s));
  }
  // Only the first row counts. Megabytes become bytes: "2048" times 1048576 gives 2147483648.
  if (auto memory = rows("memstat", 3)) {  // used %, total MB, free MB
    std::vector<Sample> s;
    if (!memory->empty()) {
      const Row& r = memory->front();
      if (auto v = ratio(r[0])) s.push_back({"kest_memory_used_ratio", {}, *v});
      if (auto v = non_negative(r[1], 1048576.0)) s.push_back({"kest_memory_total_bytes", {}, *v});
      if (auto v = non_negative(r[2], 1048576.0)) s.push_back({"kest_memory_free_bytes", {}, *v});
    }
    kinds.emplace_back("memory", std::move(s));
  }
  // Every figure is checked on its own, so one bad column does not drop the interface's other
  // series.
  if (auto network = rows("networkstat", 4)) {  // interface, utilisation %, sent, received
    std::vector<Sample> s;
    for (const Row& r : *network) {
      const L labels{{"interface", r[0]}};
      if (auto v = ratio(r[1])) s.push_back({"kest_network_utilisation_ratio", labels, *v});
      if (auto v = non_negative(r[2], 1.0)) {
        s.push_back({"kest_network_transmit_bytes_per_second", labels, *v});
      }
      if (auto v = non_negative(r[3], 1.0)) {
        s.push_back({"kest_network_receive_bytes_per_second", labels, *v});
      }
    }
    kinds.emplace_back("network", std::move(s));
  }
  // Both the disk and the partition label the sample, so equal partition names on different disks
  // stay apart.
  if (auto partitions = rows("partitioninfo", 3)) {  // disk, partition, used %
    std::vector<Sample> s;
    for (const Row& r : *partitions) {
      if (auto v = ratio(r[2])) {
        s.push_back({"kest_partition_used_ratio", L{{"disk", r[0]}, {"partition", r[1]}}, *v});
      }
    }
    kinds.emplace_back("partitions", std::move(s));
  }
  // Disks whose rows replaced the device's (fixed disks, with any
  // removable ones stored with them) and removable disks stored on their
  // own are kinds of their own, as each is collected on its own.
  if (auto disks = rows("diskstat", 4)) {  // device, reads, writes, used %, temperature
    std::vector<Sample> s;
    for (const Row& r : *disks) {
      if (auto v = ratio(r[3])) s.push_back({"kest_disk_used_ratio", L{{"disk", r[0]}}, *v});
    }
    // The replaced flag picks the kind name, so a removable-only commit does not clear the fixed
    // disks' series and the reverse.
    kinds.emplace_back(commit.tables.at("diskstat").replaced ? "disks" : "removable_disks",
                       std::move(s));
  }
  // A filesystem gets both series or neither: if either figure fails, the whole row is skipped.
  if (auto filesystems = rows("diskfree", 5)) {  // source, free, total, mount, type
    std::vector<Sample> s;
    for (const Row& r : *filesystems) {
      const auto avail = non_negative(r[1], 1.0);
      const auto size = non_negative(r[2], 1.0);
      if (!avail || !size) continue;
      const L labels{{"mountpoint", r[3]}, {"fstype", r[4]}};
      s.push_back({"kest_filesystem_size_bytes", labels, *size});
      s.push_back({"kest_filesystem_avail_bytes", labels, *avail});
    }
    kinds.emplace_back("filesystems", std::move(s));
  }
  // Column 0 is "0" for processor or "1" for board, and column 1 is "0" for fan or "1" for
  // temperature. Any other code or an unparsable value skips the row.
  if (auto sensor_rows = rows("sensor_data", 3)) {  // kind, measure, value
    std::vector<Sample> sensors;
    for (const Row& r : *sensor_rows) {
      auto v = parse_figure(r[2]);
      const bool processor = r[0] == "0";
      const bool fan = r[1] == "0";
      if (!v || (!processor && r[0] != "1") || (!fan && r[1] != "1")) continue;
      sensors.push_back({fan ? "kest_fan_speed_rpm" : "kest_temperature_celsius",
                         L{{"kind", processor ? "processor" : "board"}}, *v});
    }
    if (!sensors.empty()) kinds.emplace_back("sensors", std::move(sensors));
  }
  // Kinds are stored one by one, and each set_kind takes the lock on its own.
  for (auto& [kind, samples] : kinds) set_kind(commit.guid, kind, std::move(samples));
}

// Each watched process is a kind of its own, "process/<name>", so it goes stale on its own.
// kest_process_up is always written. The pid, CPU and memory series are written only while the
// process is up. The CPU share is not capped: "150" gives 1.5.
void Metrics::process(const std::string& device, const std::string& name, bool up,
                      const std::string& pid, const std::string& cpu_percent,
                      const std::string& memory_percent) {
  using L = std::vector<ClientMetric::Label>;
  const L labels{{"name", name}};
  std::vector<Sample> s{{"kest_process_up", labels, up ? 1.0 : 0.0}};
  if (up) {
    if (auto v = parse_figure(pid); v && *v >= 0) s.push_back({"kest_process_pid", labels, *v});
    if (auto v = parse_figure(cpu_percent); v && *v >= 0) {
      s.push_back({"kest_process_cpu_ratio", labels, *v / 100.0});
    }
    if (auto v = parse_figure(memory_percent); v && *v >= 0) {
      s.push_back({"kest_process_memory_ratio", labels, *v / 100.0});
    }
  }
  set_kind(device, "process/" + name, std::move(s));
}

// One gauge per service, kind "service/<name>", 1 or 0.
void Metrics::service(const std::string& device, const std::string& name, bool up) {
  set_kind(device, "service/" + name, {{"kest_service_up", {{"name", name}}, up ? 1.0 : 0.0}});
}

// The display name falls back to the IP when the commit has no name.
void Metrics::job_ended(const std::string& device, const std::string& ip, const std::string& os,
                        PollFailure result, bool up, bool success, double seconds, double now_s,
                        const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  Device& d = devices_[device];
  d.ip = ip;
  d.os = os;
  d.name = kest::admin::visible(name.empty() ? ip : name);
  // Raising polls here is what ages every kind not refreshed by this job.
  ++d.polls;
  d.polled = true;
  d.up = up;
  d.last_result = poll_result_label(result);
  // last_success_s stays 0 until the first success, and collect omits the timestamp while it is 0.
  if (success) d.last_success_s = now_s;
  // Counts are keyed by operating system and result label.
  ++polls_[{os, d.last_result}];
  Histogram& h = durations_[os];
  // lower_bound picks the first bound not below `seconds`, so a duration equal to a bound falls in
  // that bound's bucket, as the le rule requires. A duration above the last bound adds only to
  // count and sum, and shows in the +Inf bucket.
  const auto* bound =
      std::lower_bound(std::begin(kPollDurationBuckets), std::end(kPollDurationBuckets), seconds);
  if (bound != std::end(kPollDurationBuckets)) {
    ++h.buckets[static_cast<std::size_t>(bound - std::begin(kPollDurationBuckets))];
  }
  ++h.count;
  h.sum += seconds;
}

// Devices missing from `devices` are dropped with all their series and poll state.
void Metrics::keep_devices(const std::set<std::string>& devices) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(devices_, [&](const auto& entry) { return devices.count(entry.first) == 0; });
}

void Metrics::ssh_login() {
  std::lock_guard<std::mutex> lock(mu_);
  ++ssh_logins_;
}

void Metrics::wmi_call(WmiResult result) {
  std::lock_guard<std::mutex> lock(mu_);
  ++wmi_calls_[wmi_result_label(result)];
}

void Metrics::pass_ended(double seconds, int skipped, bool overran) {
  std::lock_guard<std::mutex> lock(mu_);
  last_pass_s_ = seconds;
  // A negative skip count adds nothing.
  skipped_ += static_cast<std::uint64_t>(std::max(skipped, 0));
  if (overran) ++overruns_;
}

// While paused, the first time a pause was seen is kept; later paused calls do not move it.
// Unpausing clears it.
void Metrics::run_state(bool paused, double now_s) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!paused) {
    paused_since_s_.reset();
  } else if (!paused_since_s_) {
    paused_since_s_ = now_s;
  }
}

// Builds the exposition under the lock, apart from the live callbacks called first. A device
// callback that returns an empty set drops every device. With no device callback set, every device
// is kept.
std::vector<MetricFamily> Metrics::collect() {
  // Read outside the lock: these may wait on the store or the queue.
  std::optional<std::set<std::string>> registered;
  if (live_.devices) registered = live_.devices();  // nothing: keep every device
  const int queue_depth = live_.queue_depth ? live_.queue_depth() : 0;
  const int workers = live_.workers ? live_.workers() : 0;
  const long long store_errors = live_.store_errors ? live_.store_errors() : 0;

  std::vector<MetricFamily> out;
  std::map<std::string, std::size_t> index;
  // Every device family gets a slot in the order of kDeviceFamilies. index maps each family name
  // to its slot, and the samples built in this file use only those names.
  for (const FamilyInfo& f : kDeviceFamilies) {
    index[f.name] = out.size();
    out.push_back(family(f.name, f.help, f.type));
  }
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = devices_.begin(); it != devices_.end();) {
    // A device removed from the store goes at once, with all its series.
    if (registered && registered->count(it->first) == 0) {
      it = devices_.erase(it);
      continue;
    }
    const std::string& id = it->first;
    const Device& d = it->second;
    // The iterator is advanced before the body, because the erase branch above already moves it.
    ++it;
    // Devices known only through set_kind have not ended a job yet, so they get none of the four
    // device-level series.
    if (d.polled) {
      out[index["kest_device_info"]].metric.push_back(
          gauge({{"device", id}, {"device_name", d.name}, {"ip", d.ip}, {"os", d.os}}, 1));
      out[index["kest_device_up"]].metric.push_back(gauge({{"device", id}}, d.up ? 1 : 0));
      if (d.last_success_s > 0) {
        out[index["kest_device_last_success_timestamp_seconds"]].metric.push_back(
            gauge({{"device", id}}, d.last_success_s));
      }
      out[index["kest_device_last_failure_info"]].metric.push_back(
          gauge({{"device", id}, {"reason", d.last_result}}, 1));
    }
    // Stale kinds are skipped but kept. A later set_kind refreshes them, and keep_devices or a
    // store removal drops them.
    for (const auto& [name, kind] : d.kinds) {
      if (!fresh(d, kind)) continue;
      for (const Sample& s : kind.samples) {
        std::vector<ClientMetric::Label> labels{{"device", id}};
        labels.insert(labels.end(), s.labels.begin(), s.labels.end());
        out[index[s.metric]].metric.push_back(gauge(std::move(labels), s.value));
      }
    }
  }
  // Families without a series say nothing.
  std::erase_if(out, [](const MetricFamily& f) { return f.metric.empty(); });

  // Buckets hold per-bound counts, summed here into the cumulative form. Counts 2, 1, 0 with count
  // 4 give 2, 3, 3, and +Inf gives 4.
  MetricFamily durations =
      family("kest_poll_duration_seconds", "How long a device's job took.", MetricType::Histogram);
  for (const auto& [os, h] : durations_) {
    ClientMetric m;
    m.label = {{"os", os}};
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < h.buckets.size(); ++i) {
      cumulative += h.buckets[i];
      m.histogram.bucket.push_back({cumulative, kPollDurationBuckets[i]});
    }
    m.histogram.bucket.push_back({h.count, std::numeric_limits<double>::infinity()});
    m.histogram.sample_count = h.count;
    m.histogram.sample_sum = h.sum;
    durations.metric.push_back(std::move(m));
  }
  if (!durations.metric.empty()) out.push_back(std::move(durations));

  // Only result labels seen so far appear, one series each per operating system.
  MetricFamily polls =
      family("kest_polls_total", "Device polls by how they ended.", MetricType::Counter);
  for (const auto& [key, n] : polls_) {
    polls.metric.push_back(
        counter({{"os", key.first}, {"result", key.second}}, static_cast<double>(n)));
  }
  if (!polls.metric.empty()) out.push_back(std::move(polls));

  // Always written, so the series exists at 0 before any login.
  out.push_back(
      family("kest_ssh_logins_total", "SSH sessions opened and logged in.", MetricType::Counter));
  out.back().metric.push_back(counter({}, static_cast<double>(ssh_logins_)));

  MetricFamily wmi =
      family("kest_wmi_calls_total", "wmic and net calls by how they ended.", MetricType::Counter);
  for (const auto& [result, n] : wmi_calls_) {
    wmi.metric.push_back(counter({{"result", result}}, static_cast<double>(n)));
  }
  if (!wmi.metric.empty()) out.push_back(std::move(wmi));

  // The live figures read before the lock go out as they are, 0 when their callback is not set.
  out.push_back(family("kest_store_errors_total", "Store calls that failed.", MetricType::Counter));
  out.back().metric.push_back(counter({}, static_cast<double>(store_errors)));
  out.push_back(family("kest_queue_depth", "Device jobs waiting for a worker.", MetricType::Gauge));
  out.back().metric.push_back(gauge({}, queue_depth));
  out.push_back(family("kest_workers", "Size of the worker pool.", MetricType::Gauge));
  out.back().metric.push_back(gauge({}, workers));
  out.push_back(family("kest_build_info", "The daemon's release (always 1).", MetricType::Gauge));
  out.back().metric.push_back(gauge({{"version", KEST_VERSION}}, 1));
  out.push_back(family("kest_paused", "1 while polling is paused (kestctl pause), else 0.",
                       MetricType::Gauge));
  // kest_paused is always written; the since-timestamp family appears only while paused.
  out.back().metric.push_back(gauge({}, paused_since_s_ ? 1 : 0));
  if (paused_since_s_) {
    out.push_back(family("kest_paused_since_timestamp_seconds",
                         "When polling was paused, as this daemon first saw it.",
                         MetricType::Gauge));
    out.back().metric.push_back(gauge({}, *paused_since_s_));
  }
  // Absent until the first pass_ended call.
  if (last_pass_s_) {
    out.push_back(family("kest_pass_duration_seconds",
                         "How long the last completed pass took, from its start to its last job's "
                         "end.",
                         MetricType::Gauge));
    out.back().metric.push_back(gauge({}, *last_pass_s_));
  }
  out.push_back(family("kest_pass_overruns_total",
                       "Passes that took longer than the poll interval.", MetricType::Counter));
  out.back().metric.push_back(counter({}, static_cast<double>(overruns_)));
  out.push_back(family("kest_devices_skipped_total",
                       "Devices a pass passed over because their previous job had not ended.",
                       MetricType::Counter));
  out.back().metric.push_back(counter({}, static_cast<double>(skipped_)));
  return out;
}

namespace {

// Fields of /proc/self/stat after the command name.
std::vector<std::string> stat_fields() {
  // comm is in parentheses and may itself hold spaces or ')', so the split starts after the last
  // ')'. f[0] is then proc(5) field 3 (state). A missing file or an empty line gives no fields.
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  const std::size_t close = line.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(line.substr(close + 1));
  std::string f;
  while (rest >> f) fields.push_back(f);
  return fields;
}

// Reads the first word of each line, and skips the rest of any line that is not "btime" (up to 1
// MiB). btime is the boot time in Unix seconds.
std::optional<double> boot_time_s() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      double v = 0;
      if (in >> v) return v;
      return std::nullopt;
    }
    in.ignore(1 << 20, '\n');
  }
  return std::nullopt;
}

}  // namespace

// Each family is written only when its figures could be read. field(n) maps proc(5) field n to f[n
// - 3], so utime (14) is f[11]. CPU seconds are (utime + stime) / CLK_TCK. The start time is btime
// plus starttime / CLK_TCK. rss is in pages, times the page size.
std::vector<MetricFamily> process_families() {
  std::vector<MetricFamily> out;
  const std::vector<std::string> f = stat_fields();
  const long ticks = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  // Field numbers of proc(5) minus 3 (pid and comm are not in `f`).
  auto field = [&](std::size_t n) -> std::optional<double> {
    if (n < 3 || n - 3 >= f.size()) return std::nullopt;
    return parse_figure(f[n - 3]);
  };
  const auto utime = field(14);
  const auto stime = field(15);
  if (utime && stime && ticks > 0) {
    out.push_back(family("process_cpu_seconds_total",
                         "Total user and system CPU time spent in seconds.", MetricType::Counter));
    out.back().metric.push_back(counter({}, (*utime + *stime) / static_cast<double>(ticks)));
  }
  const auto start = field(22);
  const auto boot = boot_time_s();
  if (start && boot && ticks > 0) {
    out.push_back(family("process_start_time_seconds",
                         "Start time of the process since unix epoch in seconds.",
                         MetricType::Gauge));
    out.back().metric.push_back(gauge({}, *boot + *start / static_cast<double>(ticks)));
  }
  if (const auto vsize = field(23)) {
    out.push_back(
        family("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge));
    out.back().metric.push_back(gauge({}, *vsize));
  }
  if (const auto rss = field(24); rss && page > 0) {
    out.push_back(family("process_resident_memory_bytes", "Resident memory size in bytes.",
                         MetricType::Gauge));
    out.back().metric.push_back(gauge({}, *rss * static_cast<double>(page)));
  }
  std::error_code ec;
  int fds = 0;
  // Counts the entries of the descriptor directory. An error at any step drops the family instead
  // of reporting a partial count.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++fds;
  }
  if (!ec) {
    out.push_back(
        family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge));
    out.back().metric.push_back(gauge({}, fds));
  }
  // The line reads "Max open files <soft> <hard> <units>", and the soft limit is exported.
  // "unlimited" does not parse, so it gives no family.
  std::ifstream limits("/proc/self/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream words(line.substr(std::string("Max open files").size()));
    std::string soft;
    words >> soft;
    if (auto v = parse_figure(soft)) {
      out.push_back(
          family("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge));
      out.back().metric.push_back(gauge({}, *v));
    }
  }
  return out;
}

}  // namespace kest::metrics
