// The daemon object: job queue between the scheduler and the workers, owner
// of the scheduler and worker thread bodies and of the pool of worker
// threads (ten unless the "workers" setting says otherwise), and holder of
// the store handle through which the daemon reports its own state. A
// process-wide singleton created on first use.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "contracts/kest_store.h"
#include "contracts/qrt_thread.h"
#include "core/jobs.h"

// Configuration names in the store's kestcfg table.
inline constexpr const char* kDaemonSection = "kestresourcemon";
inline constexpr const char* kStatusKey = "status";
inline constexpr const char* kPollIntervalKey = "pollintv";
inline constexpr const char* kStatusOn = "on";
inline constexpr const char* kStatusOff = "off";
inline constexpr const char* kRunStatePause = "pause";
inline constexpr int kDefaultPollInterval = 15;
inline constexpr unsigned kQueueCapacity = 50;
// The "workers" setting: threads in the pool, read once at start. The
// queue keeps its capacity whatever the pool's size.
inline constexpr const char* kWorkersKey = "workers";
// Seconds a poller's lease of a device runs (several pollers on one store);
// unset or not a positive number: three poll intervals.
inline constexpr const char* kLeaseKey = "lease_seconds";
inline constexpr unsigned kWorkerCount = 10;  // as designed, and the default
inline constexpr unsigned kMaxWorkerCount = 1000;

// The pool size a "workers" value asks for: a whole number (decimal digits
// only) from 1 to kMaxWorkerCount; nullopt for anything else.
std::optional<unsigned> parse_worker_count(const std::string& value);

// Operating-system names of the host records, compared exactly.
inline constexpr const char* kOsWindows = "Windows";
inline constexpr const char* kOsLinux = "GNU/Linux";

class Zadirozarev;
class CollectorFactory;

// Scheduler thread body: once per poll interval, queues every device that
// may be polled.
class Manager : public QRT_Threadable {
 public:
  explicit Manager(Zadirozarev* o) : owner(o) {}
  void execute() override;
  Zadirozarev* owner;
};

// Worker thread body, shared by the pool threads (named "kest-worker"):
// takes device identifiers from the queue and runs one job each, until the
// queue closes; the job that completes a pass reports it (report_pass).
class Worker : public QRT_Threadable {
 public:
  explicit Worker(Zadirozarev* o) : owner(o) {}
  void execute() override;
  Zadirozarev* owner;
};

// Waits for SIGTERM or SIGINT (blocked in every thread before the others
// start) and starts the orderly stop: exit_flag set, sleeps cut short, the
// queue closed so no worker takes a new job.
class SignalHandler : public QRT_Threadable {
 public:
  explicit SignalHandler(Zadirozarev* o) : owner(o) {}
  void execute() override;
  Zadirozarev* owner;
};

// Writes the daemon's heartbeat into the store every kHeartbeatSeconds,
// whatever the passes do, until the stop.
class Heartbeat : public QRT_Threadable {
 public:
  void execute() override;
};

class Zadirozarev : public QRT_MessageQueue {
 public:
  // The singleton, created on first use (stores "on", sends the start event).
  static Zadirozarev* instance();
  // Closes the queue, waits for the workers to finish their jobs, then
  // stores "off" (nothing is written after it), sends the stop event and
  // frees the object. No effect when there is no object.
  static void destroy();
  // Collectors come from this factory; tests set their own before the first
  // instance(). Not owned.
  static void set_collector_factory(CollectorFactory* factory);
  static CollectorFactory& collector_factory();
  // Jobs waiting in the queue and the size of the worker pool; 0 when there
  // is no object. Safe from any thread, also while destroy() runs.
  static std::size_t queued_jobs();
  static std::size_t worker_count();

  // Runs the Manager on manager_task and returns once it has returned.
  void run();
  // The "pollintv" setting; 15 when it is missing, not a number, or not
  // positive (a zero interval would make the scheduler spin).
  int poll_interval();
  std::vector<std::string> device_guids();
  void set_status_on();
  void set_status_off();

  std::atomic<bool> stop_requested{false};
  // Devices whose job is queued or running (see InFlightDevices).
  InFlightDevices in_flight;
  // Passes whose jobs have not all ended (see PassTracker).
  PassTracker passes;

 private:
  Zadirozarev();
  ~Zadirozarev() override;
  // The "workers" setting read from the store; kWorkerCount when it is
  // missing, and also when it is no valid count, which is said once on
  // standard error and in syslog.
  static unsigned configured_worker_count();

 public:
  Manager manager;
  Worker worker;
  QRT_TaskPool worker_pool;
  QRT_Task manager_task;
  Database db;
  std::string pid_file;
};
