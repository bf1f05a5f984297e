#include "core/jobs.h"

#include <atomic>
#include <chrono>
#include <cstdio>

#include "Zadirozarev.h"
#include "collect/exit_flag.h"
#include "collect/os_zadirozarev.h"
#include "collect/shared.h"
#include "contracts/kest_wmic.h"
#include "core/result_writer.h"
#include "kest_admin.h"
#include "metrics/metrics.h"

bool InFlightDevices::try_add(const std::string& id, std::uint64_t pass) {
  std::lock_guard<std::mutex> lock(mu_);
  return ids_.emplace(id, pass).second;
}

std::uint64_t InFlightDevices::remove(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = ids_.find(id);
  if (it == ids_.end()) return 0;
  const std::uint64_t pass = it->second;
  ids_.erase(it);
  return pass;
}

bool InFlightDevices::contains(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  return ids_.count(id) != 0;
}

std::int64_t PassTracker::steady_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::uint64_t PassTracker::begin(std::int64_t started_ms, int interval_s) {
  const std::int64_t now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  const std::uint64_t pass = next_++;
  Open& open = open_[pass];
  open.start = now;
  open.figures.started_ms = started_ms;
  open.figures.interval_s = interval_s;
  return pass;
}

std::optional<PassFigures> PassTracker::queued_all(std::uint64_t pass, int polled, int skipped) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = open_.find(pass);
  if (it == open_.end()) return std::nullopt;
  it->second.figures.polled = polled;
  it->second.figures.skipped = skipped;
  it->second.all_queued = true;
  return complete_if_done(it);
}

std::optional<PassFigures> PassTracker::job_ended(std::uint64_t pass) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = open_.find(pass);
  if (it == open_.end()) return std::nullopt;
  ++it->second.ended;
  return complete_if_done(it);
}

std::size_t PassTracker::open_passes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_.size();
}

std::optional<PassFigures> PassTracker::complete_if_done(
    std::unordered_map<std::uint64_t, Open>::iterator it) {
  const Open& open = it->second;
  if (!open.all_queued || open.ended < open.figures.polled) return std::nullopt;
  PassFigures done = open.figures;
  done.duration_ms = clock_() - open.start;
  if (done.duration_ms < 0) done.duration_ms = 0;
  open_.erase(it);
  return done;
}

std::optional<FailureStreaks::Line> FailureStreaks::poll_ended(const std::string& guid,
                                                               const std::string& label,
                                                               PollFailure failure,
                                                               const std::string& text) {
  using kest::journal::Priority;
  const std::string device = "kestresourcemon: device " + label + ": ";
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = failing_.find(guid);
  if (failure == PollFailure::kNone) {
    if (it == failing_.end()) return std::nullopt;
    const Streak ended = it->second;
    failing_.erase(it);
    return Line{device + "polls again after " + std::to_string(ended.polls) + " failed poll" +
                    (ended.polls == 1 ? "" : "s") + " (" + ended.text + ")",
                Priority::kNotice};
  }
  if (it == failing_.end()) {
    failing_[guid] = Streak{failure, text, 1};
    return Line{device + text + " (first failed poll)", Priority::kWarning};
  }
  Streak& streak = it->second;
  ++streak.polls;
  const bool changed = streak.failure != failure;
  const std::string before = streak.text;
  streak.failure = failure;
  streak.text = text;
  if (!changed) return std::nullopt;
  return Line{
      device + text + " (failed poll " + std::to_string(streak.polls) + ", was " + before + ")",
      Priority::kWarning};
}

bool FailureStreaks::failing(const std::string& guid) const {
  std::lock_guard<std::mutex> lock(mu_);
  return failing_.count(guid) != 0;
}

FailureStreaks& failure_streaks() {
  static auto* streaks = new FailureStreaks();  // never destroyed: workers may outlive main
  return *streaks;
}

std::string pass_overrun_message(const PassFigures& pass) {
  char text[256];
  std::snprintf(text, sizeof text,
                "kestresourcemon: the pass of %d device%s took %.1f s, longer than the poll "
                "interval of %d s; %d device%s passed over",
                pass.polled, pass.polled == 1 ? "" : "s",
                static_cast<double>(pass.duration_ms) / 1000.0, pass.interval_s, pass.skipped,
                pass.skipped == 1 ? " was" : "s were");
  return text;
}

namespace {

std::string g_lease_poller;  // written before the threads start, read-only after
}  // namespace

std::atomic<std::int64_t> g_lease_ms{45000};

void set_lease_poller(std::string poller) { g_lease_poller = std::move(poller); }
void set_lease_ms(std::int64_t ms) { g_lease_ms.store(ms); }

bool renew_for_job(Database& db, const std::string& guid) {
  if (g_lease_poller.empty()) return true;
  const std::int64_t now = kest_store_now_ms();
  return renew_lease(db, guid, g_lease_poller, now + g_lease_ms.load()) != 0;
}
const std::string& lease_poller() { return g_lease_poller; }

bool may_store(Database& db, const std::string& guid, const std::string& ip) {
  if (job_may_act(db)) return true;
  say_lines("Device " + device_label(ip) + " (" + guid +
                ") is polled by another poller now; this job stores nothing\n",
            kest::journal::Priority::kNotice);
  return false;
}

void report_pass(Database& db, const PassFigures& pass) {
  if (exit_flag.load() != 0) return;
  record_pass(db, pass.started_ms, pass.duration_ms, pass.polled, pass.skipped, pass.interval_s);
  if (auto* m = kest::metrics::active()) {
    m->pass_ended(static_cast<double>(pass.duration_ms) / 1000.0, pass.skipped, pass.overran());
  }
  if (!pass.overran()) return;
  const std::string line = pass_overrun_message(pass);
  warn_line(line);
}

PassResult enqueue_pass(Database& db, const std::vector<std::string>& ids, QRT_MessageQueue& queue,
                        InFlightDevices& in_flight, std::uint64_t pass) {
  PassResult result;
  for (const auto& id : ids) {
    if (exit_flag.load() != 0) break;
    int ignore = 0;
    int conn = 0;
    getdb_ignore(db, id, &ignore);
    getdb_conn_status(db, id, &conn);
    if (ignore != 0 || conn == 3) continue;
    if (!in_flight.try_add(id, pass)) {
      result.skipped.push_back(id);
      result.polled.insert(id);
      add_skipped_poll(db, id);
      continue;
    }
    if (!queue.enqueue(id)) {  // closed: the daemon is stopping
      in_flight.remove(id);
      break;
    }
    ++result.queued;
    result.polled.insert(id);
  }
  return result;
}

namespace {

// Says how the poll of `guid` ended, when that starts, changes or ends a
// run of failed polls. Nothing when the daemon is stopping: a job cut short
// says nothing about its device.
void poll_ended(const std::string& guid, const std::string& ip, PollFailure failure,
                const std::string& text) {
  if (exit_flag.load() != 0) return;
  if (auto line = failure_streaks().poll_ended(guid, device_label(ip), failure, text)) {
    warn_line(line->text, line->priority);
  }
}

// After the collection cycle: the statistics are stored when the device was
// reached (each collector leaves a kind empty unless this pass collected it
// whole, so a failure keeps the stored rows of that kind); the monitors run
// unless the job was ended by a failure or a stop was asked for (a monitor
// cut short would take what it had no time to check for dead); last, the
// device's poll status is recorded.
void finish_job(Database& db, OSZadirozarev& collector) {
  if (!may_store(db, collector.device_guid, collector.ip_address)) return;
  if (collector.reached) write_statistics(db, collector);
  if (collector.known_hostname.empty() && !collector.reported_hostname.empty()) {
    setdb_device_hostname(db, collector.device_guid, collector.reported_hostname);
  }
  if (!collector.job_ended() && exit_flag.load() == 0) {
    collector.monitor_processes();
    collector.monitor_services();
  }
  // A job cut short by the stop says nothing about the device.
  if (exit_flag.load() != 0 && collector.failure() == PollFailure::kNone && !collector.reached) {
    return;
  }
  record_poll_status(db, collector.device_guid, collector.reached && !collector.job_ended(),
                     collector.failure_text());
  poll_ended(collector.device_guid, collector.ip_address, collector.failure(),
             collector.failure_text());
}

}  // namespace

void run_linux_job(Database& db, db_hostdata& host, db_deviceusers& users,
                   CollectorFactory& factory) {
  auto collector =
      factory.make_linux(host.device_guid, host.ip_address, users.usernames[0], users.passwords[0]);
  if (!collector) return;
  collector->known_hostname = host.hostname;
  collector->collect();
  finish_job(db, *collector);
}

// The cycle's own result is not what decides: each kind is stored when its
// own queries succeeded.
void run_windows_job(Database& db, db_hostdata& host, db_deviceusers& users,
                     CollectorFactory& factory) {
  // One WMI session for the whole job: one activation and one login to the
  // host, whatever the number of queries and service calls.
  WmiSession session;
  auto collector = factory.make_windows(host.device_guid, host.ip_address, users.domain_names[0],
                                        users.usernames[0], users.passwords[0]);
  if (!collector) return;
  collector->known_hostname = host.hostname;
  collector->collect();
  finish_job(db, *collector);
}

void run_device_job(Database& db, const std::string& id, CollectorFactory& factory) {
  if (!renew_for_job(db, id)) return;  // another poller took it meanwhile
  // From here every store write of the job, on any handle of this thread,
  // confirms the lease first, and what it stored reaches the metrics at
  // its commit (see JobFence).
  JobFence fence(id, g_lease_poller);
  std::string ip;
  if (!getdb_guidtoip(db, id, ip)) return;
  db_hostdata host(ip);
  if (!host.db_get_host_info()) return;
  const std::string& shown_name = kest::admin::shown_name(host.name, host.hostname);
  const DeviceNameScope named(host.ip_address, shown_name);
  db_deviceusers users(ip);
  // A device whose last poll failed: its failure was said when it began,
  // and what this job says about it again is not above debug.
  const kest::journal::RepeatScope repeat(failure_streaks().failing(id));
  const bool appliance = get_current_device_ip() == host.ip_address;
  if (appliance) {
    users.set_username("");
    users.set_password("");
    users.set_domain_name("");
  }
  // A remote device without a stored user is not polled, as designed; its
  // poll status says why, so that it is never silently left out. The
  // credential lists are parallel; a device whose lists are not is skipped
  // like one without credentials.
  const bool windows = host.os_name == kOsWindows;
  if ((!appliance && users.usernames.empty()) || users.passwords.empty() ||
      (windows && users.domain_names.empty())) {
    if (windows || host.os_name == kOsLinux) {
      fence.describe(host.ip_address, windows ? "windows" : "linux", shown_name);
      record_poll_status(db, id, false, poll_failure_text(PollFailure::kNoUser));
      poll_ended(id, host.ip_address, PollFailure::kNoUser,
                 poll_failure_text(PollFailure::kNoUser));
    }
    return;
  }
  if (windows) {
    fence.describe(host.ip_address, "windows", shown_name);
    run_windows_job(db, host, users, factory);
  } else if (host.os_name == kOsLinux) {
    fence.describe(host.ip_address, "linux", shown_name);
    run_linux_job(db, host, users, factory);
  }
}
