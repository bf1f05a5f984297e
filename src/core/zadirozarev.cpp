#include "Zadirozarev.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>

#include "collect/exit_flag.h"
#include "collect/os_zadirozarev.h"
#include "collect/shared.h"
#include "contracts/kest_evtlog.h"
#include "contracts/kest_ssh.h"
#include "contracts/kest_utils.h"
#include "contracts/kest_wmic.h"
#include "core/collector_factory.h"
#include "core/jobs.h"
#include "core/pass_settings.h"
#include "kest_settings.h"
#include "metrics/metrics.h"

namespace {
std::atomic<Zadirozarev*> instance_ptr{nullptr};
QRT_Mutex instance_lock;
std::atomic<CollectorFactory*> factory_ptr{nullptr};

std::int32_t now32() { return static_cast<std::int32_t>(std::time(nullptr)); }

}  // namespace

unsigned Zadirozarev::configured_worker_count() {
  Database own;
  std::string value;
  if (!getdb_kestcfg(own, kDaemonSection, kWorkersKey, value)) return kWorkerCount;
  if (auto count = parse_worker_count(value)) return *count;
  char line[256];
  std::snprintf(line, sizeof line,
                "kestresourcemon: %s/%s is \"%s\", not a whole number from 1 to %u; using %u",
                kDaemonSection, kWorkersKey, printable(value, 40).c_str(), kMaxWorkerCount,
                kWorkerCount);
  warn_line(line);
  return kWorkerCount;
}

Zadirozarev::Zadirozarev()
    : QRT_MessageQueue(kQueueCapacity),
      manager(this),
      worker(this),
      worker_pool(configured_worker_count(), &worker) {
  set_status_on();
}

Zadirozarev::~Zadirozarev() = default;

Zadirozarev* Zadirozarev::instance() {
  Zadirozarev* p = instance_ptr.load(std::memory_order_acquire);
  if (p == nullptr) {
    instance_lock.lock();
    p = instance_ptr.load(std::memory_order_relaxed);
    if (p == nullptr) {
      p = new Zadirozarev();
      instance_ptr.store(p, std::memory_order_release);
    }
    instance_lock.unlock();
  }
  return p;
}

void Zadirozarev::destroy() {
  instance_lock.lock();
  Zadirozarev* p = instance_ptr.exchange(nullptr);
  instance_lock.unlock();
  if (p == nullptr) return;
  IDBG_LINUXAPP_DbgOut(4, "[%s:%d]Zadirozarev shutdown", "./include/Zadirozarev", 1130);
  // Workers leave dequeue once the queue is closed; a job in progress ends
  // at its next remote step (the stop interrupts the ones under way). Only
  // when every worker is done is "off" stored.
  p->close();
  p->worker_pool.join();
  p->set_status_off();
  delete p;
}

std::size_t Zadirozarev::queued_jobs() {
  // Under the lock: destroy() takes it before it frees the object.
  instance_lock.lock();
  Zadirozarev* p = instance_ptr.load();
  const std::size_t n = p != nullptr ? p->size() : 0;
  instance_lock.unlock();
  return n;
}

std::size_t Zadirozarev::worker_count() {
  instance_lock.lock();
  Zadirozarev* p = instance_ptr.load();
  const std::size_t n = p != nullptr ? p->worker_pool.size() : 0;
  instance_lock.unlock();
  return n;
}

void Zadirozarev::set_collector_factory(CollectorFactory* factory) { factory_ptr.store(factory); }

CollectorFactory& Zadirozarev::collector_factory() {
  CollectorFactory* f = factory_ptr.load();
  return f != nullptr ? *f : default_collector_factory();
}

void Zadirozarev::run() {
  manager_task.start(&manager, false);
  manager_task.stop();
}

int Zadirozarev::poll_interval() {
  return static_cast<int>(
      kest::settings::whole(db, kDaemonSection, kPollIntervalKey).value_or(kDefaultPollInterval));
}

std::vector<std::string> Zadirozarev::device_guids() {
  std::vector<std::string> list;
  getdb_guid(db, list);
  return list;
}

void Zadirozarev::set_status_on() {
  insertdb_kestcfg(db, kDaemonSection, kStatusKey, kStatusOn);
  record_poller_status(db, true);
  send_evtlog("", "kest", now32(), 7, 5, 0, 5);
}

void Zadirozarev::set_status_off() {
  // Its devices go to the other pollers at once; the daemon counts as
  // "off" only when no other poller is alive. This poller's "off" is stored
  // before the others are counted: of pollers that stop together, the last
  // to count sees every other one off.
  const std::string& poller = lease_poller();
  if (!poller.empty()) release_leases(db, poller);
  record_poller_status(db, false);
  const bool others =
      !poller.empty() && live_pollers(db, poller, kest_store_now_ms(), kPollerFreshMs) > 1;
  if (!others) insertdb_kestcfg(db, kDaemonSection, kStatusKey, kStatusOff);
  send_evtlog("", "kest", now32(), 7, 5, 1, 5);
  fdelete_pid(pid_file);
}

namespace {

// The devices this poller polls in this pass: its share of them, by lease
// (with one poller, all of them). When the store cannot take the claim (a
// full disk), polling goes on with the devices of the last claim that
// worked, as long as they are registered. Scheduler thread only.
std::vector<std::string> claim_share(Database& db, const std::vector<std::string>& devices,
                                     std::int64_t lease_ms) {
  static std::vector<std::string> last_held;
  const std::string& poller = lease_poller();
  if (poller.empty()) return devices;
  const std::int64_t now = kest_store_now_ms();
  const auto live =
      static_cast<std::size_t>(std::max(1, live_pollers(db, poller, now, kPollerFreshMs)));
  const std::size_t share = (devices.size() + live - 1) / live;
  std::vector<std::string> held;
  if (claim_devices(db, poller, devices, share, now, lease_ms, held)) {
    last_held = held;
    return held;
  }
  std::vector<std::string> still;
  for (const std::string& id : last_held) {
    if (std::find(devices.begin(), devices.end(), id) != devices.end()) still.push_back(id);
  }
  return still;
}

}  // namespace

void Manager::execute() {
  std::vector<std::string> devices;
  Database own;
  std::string run_state = kRunStatePause;
  // On a shared store, pollers that start together wait one heartbeat so
  // that each sees the others before its first claim: the first pass is
  // then shared evenly instead of going to whoever claims first.
  if (kest_store_is_server() && !lease_poller().empty()) QRT_SLEEP(kHeartbeatSeconds);
  PassSettings settings;
  while (exit_flag.load() == 0) {
    Zadirozarev* z = Zadirozarev::instance();
    // One read of the settings per pass, handed to the libraries and the
    // jobs: every job of the pass works with the same ones. When the store
    // cannot be read, the last settings read stay in force.
    {
      Database fresh(2000);
      if (std::optional<PassSettings> read = read_pass_settings(fresh)) settings = *read;
    }
    apply(settings, Zadirozarev::worker_count());
    const int interval = settings.poll_interval_s;
    getdb_daemon_status(own, kDaemonSection, run_state);
    store_failures_new_pass();
    if (auto* m = kest::metrics::active(); m != nullptr) {
      m->run_state(
          run_state == kRunStatePause,
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
              .count());
    }
    if (run_state != kRunStatePause) {
      // The pass is timed from here until its last job ends (PassTracker);
      // the scheduler does not wait for that.
      const std::uint64_t pass = owner->passes.begin(wall_ms(), interval);
      devices.clear();
      devices = z->device_guids();
      prune_daemon_state(own);
      devices = claim_share(own, devices, settings.lease_ms);
      const PassResult result = enqueue_pass(own, devices, *owner, owner->in_flight, pass);
      // The endpoint shows the devices this poller polls: one ignored,
      // removed or polled by another poller now goes with this pass.
      if (auto* m = kest::metrics::active(); m != nullptr && exit_flag.load() == 0) {
        m->keep_devices(result.polled);
      }
      if (auto done = owner->passes.queued_all(pass, result.queued,
                                               static_cast<int>(result.skipped.size()))) {
        report_pass(own, *done);
      }
    }
    QRT_SLEEP(interval);
  }
}

void Heartbeat::execute() {
  // A short busy wait: a heartbeat that cannot be written now is written at
  // the next beat.
  Database db(2000);
  while (exit_flag.load() == 0) {
    record_heartbeat(db);
    QRT_SLEEP(kHeartbeatSeconds);
  }
}

void Worker::execute() {
  // Named so that the pool can be told apart in ps -L, top -H and /proc.
  pthread_setname_np(pthread_self(), "kest-worker");
  // A worker's handles hold a store connection only between remote steps,
  // so the pool needs far fewer connections than there are workers.
  kest_store_hold_between_calls(false);
  Database db;
  while (auto message = owner->wait_dequeue()) {
    // Nothing thrown by a job may end the worker thread.
    try {
      run_device_job(db, *message, Zadirozarev::collector_factory());
    } catch (const std::exception& e) {
      IDBG_LINUXAPP_DbgOut(2, "job for device %s failed: %s", message->c_str(), e.what());
    } catch (...) {
      IDBG_LINUXAPP_DbgOut(2, "job for device %s failed", message->c_str());
    }
    const std::uint64_t pass = owner->in_flight.remove(*message);
    if (auto done = owner->passes.job_ended(pass)) report_pass(db, *done);
    kest_store_release_idle();  // nothing held while waiting for the next job
  }
}

void SignalHandler::execute() {
  sigset_t set;
  int sig = 0;
  while (true) {
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    if (sigwait(&set, &sig) == 0 && (sig == SIGTERM || sig == SIGINT)) break;
  }
  say_lines("sighandler sending quit message...\n", kest::journal::Priority::kInfo);
  owner->stop_requested.store(true);
  exit_flag.store(1);
  qrt_wake_sleepers();
  // Remote steps under way end now instead of at their time-outs.
  ssh_interrupt_all();
  wmi_interrupt_all();
  // Closing the queue, rather than queueing a quit message, keeps any text
  // from ever being taken for a device identifier.
  owner->close();
}
