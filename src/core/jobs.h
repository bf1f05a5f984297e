// One scheduler pass and one device job, apart from the threads that run
// them so that they can be driven directly.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "collect/os_zadirozarev.h"
#include "contracts/kest_journal.h"
#include "contracts/kest_store.h"
#include "contracts/qrt_thread.h"
#include "core/collector_factory.h"

class db_hostdata;
class db_deviceusers;

// Devices whose job is queued or running. The scheduler adds a device when
// it queues it and passes over one that is still here; the worker takes it
// out when the job ends. So a device that hangs holds one worker at most,
// however many passes go by. Each device carries the number of the pass
// that queued it (PassTracker; 0 for none). Thread safe.
class InFlightDevices {
 public:
  // False when `id` is in flight already; otherwise adds it for `pass`.
  bool try_add(const std::string& id, std::uint64_t pass = 0);
  // Takes `id` out; returns the pass that queued it (0 when it was not in
  // flight or queued by no pass).
  std::uint64_t remove(const std::string& id);
  bool contains(const std::string& id) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::uint64_t> ids_;  // guarded by mu_
};

// What one pass took, handed out once every job it queued has ended.
struct PassFigures {
  std::int64_t started_ms = 0;   // wall clock at its start, ms since the epoch
  std::int64_t duration_ms = 0;  // from its start until its last job ended
  int polled = 0;                // jobs it queued
  int skipped = 0;               // devices it passed over (still in flight)
  int interval_s = 0;            // the poll interval it was scheduled under
  bool overran() const { return duration_ms > static_cast<std::int64_t>(interval_s) * 1000; }
};

// Passes whose jobs have not all ended. The scheduler begins a pass, tags
// each job it queues with the pass's number (InFlightDevices) and says when
// it has queued the last one; a worker says when each job ends. The call
// that completes a pass gets its figures, exactly once: the scheduler's
// queued_all() for a pass that queued nothing or whose jobs all ended while
// it was still queueing, otherwise the job_ended() of its last job. Nobody
// waits for a pass: one that overruns the interval is still open while the
// next begins. A pass whose queued jobs never end (the queue closed by a
// stop drops them) stays open. Thread safe.
class PassTracker {
 public:
  // Milliseconds on a monotonic clock; durations are measured with it.
  using Clock = std::function<std::int64_t()>;
  static std::int64_t steady_ms();

  explicit PassTracker(Clock clock = steady_ms) : clock_(std::move(clock)) {}
  // Begins a pass at wall time `started_ms` under `interval_s`; returns its
  // number (never 0).
  std::uint64_t begin(std::int64_t started_ms, int interval_s);
  // The scheduler has queued `polled` jobs for `pass` and passed over
  // `skipped` devices, and queues no more for it.
  std::optional<PassFigures> queued_all(std::uint64_t pass, int polled, int skipped);
  // One job of `pass` has ended. Nothing for pass 0 or an unknown pass.
  std::optional<PassFigures> job_ended(std::uint64_t pass);
  // Passes begun and not yet completed.
  std::size_t open_passes() const;

 private:
  struct Open {
    std::int64_t start = 0;  // clock_ at begin()
    PassFigures figures;
    int ended = 0;  // jobs of the pass that have ended
    bool all_queued = false;
  };
  // Hands out and forgets the pass at `it` when it is complete. mu_ held.
  std::optional<PassFigures> complete_if_done(std::unordered_map<std::uint64_t, Open>::iterator it);

  const Clock clock_;
  mutable std::mutex mu_;
  std::uint64_t next_ = 1;                        // guarded by mu_
  std::unordered_map<std::uint64_t, Open> open_;  // guarded by mu_
};

// Polls of a device that fail one after another. The failure is said once
// when it starts (at warning: "kestresourcemon: device 192.0.2.7:
// unreachable (first failed poll)"), again when its kind changes, and once
// when a poll succeeds again, with the count (at notice: "kestresourcemon:
// device 192.0.2.7: polls again after 12 failed polls (unreachable)").
// The polls in between are not said again above debug: the job of a device
// that is failing runs in a kest::journal::RepeatScope. Only failing
// devices are kept. Thread safe.
class FailureStreaks {
 public:
  struct Line {
    std::string text;  // without the line end
    kest::journal::Priority priority = kest::journal::Priority::kWarning;
  };
  // A poll of the device `guid` ended with `failure` (kNone: it succeeded),
  // whose poll status text is `text`; `label` names the device
  // (device_label). The line to say, if any.
  std::optional<Line> poll_ended(const std::string& guid, const std::string& label,
                                 PollFailure failure, const std::string& text);
  // Whether the last poll of `guid` failed.
  bool failing(const std::string& guid) const;

 private:
  struct Streak {
    PollFailure failure = PollFailure::kNone;
    std::string text;
    std::uint64_t polls = 0;  // failed polls in a row
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Streak> failing_;  // guarded by mu_
};
// The daemon's record, kept by the jobs.
FailureStreaks& failure_streaks();

// The line said when a pass overran its poll interval ("kestresourcemon:
// the pass of 3 devices took 23.4 s, longer than the poll interval of 15 s;
// 1 device was passed over"), without a newline.
std::string pass_overrun_message(const PassFigures& pass);
// Stores a completed pass's figures in daemon_state (record_pass) and, when
// it overran, says so once on standard error and in syslog. A pass that
// completes after a stop was asked for (its jobs cut short) is neither
// stored nor said.
void report_pass(Database& db, const PassFigures& pass);

// The poller this process polls as, once it takes devices by lease (the
// daemon sets it before its threads start); "" where jobs are driven
// without leases: then none is checked. A job of a device whose lease this
// poller no longer holds (another took it while the job ran) stores
// nothing and runs no monitor.
void set_lease_poller(std::string poller);
const std::string& lease_poller();
// Asked once after the collection cycle, to skip the monitors of a device
// that another poller took meanwhile (saying so): job_may_act. The job's
// writes are fenced whatever this says (JobFence, set by run_device_job).
bool may_store(Database& db, const std::string& guid, const std::string& ip);
// How long a lease runs (ms), as the last pass claimed them; a job renews
// its device's lease for that long when it starts, so that a job queued
// late in a long pass still holds it.
void set_lease_ms(std::int64_t ms);
// False when the job of `guid` is not to run: another poller has it (a
// store that fails to say does not stop polling).
bool renew_for_job(Database& db, const std::string& guid);
// A poller counts as alive while its heartbeat is this fresh.
inline constexpr std::int64_t kPollerFreshMs = 3LL * kHeartbeatSeconds * 1000;

struct PassResult {
  int queued = 0;
  // Devices passed over because their previous job had not ended.
  std::vector<std::string> skipped;
  // The devices this pass polls: those queued and those still in flight
  // (not the ignored ones, nor those left out by the stop).
  std::set<std::string> polled;
};

// Queues, in list order, every identifier whose ignore flag is 0, whose
// connection status is not 3 and that is not in flight, while exit_flag is
// 0. Each device passed over for being in flight is counted in the store
// (add_skipped_poll). Queued devices are tagged with `pass` in `in_flight`.
PassResult enqueue_pass(Database& db, const std::vector<std::string>& ids, QRT_MessageQueue& queue,
                        InFlightDevices& in_flight, std::uint64_t pass = 0);

// One job: resolve the device, its host record and credentials, pick the
// collector by operating-system name, collect, store, run the monitors.
// A job that cannot resolve the device ends silently.
void run_device_job(Database& db, const std::string& id, CollectorFactory& factory);
void run_linux_job(Database& db, db_hostdata& host, db_deviceusers& users,
                   CollectorFactory& factory);
void run_windows_job(Database& db, db_hostdata& host, db_deviceusers& users,
                     CollectorFactory& factory);
