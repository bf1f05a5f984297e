// One scheduler pass and one device job, apart from the threads that run
// them so that they can be driven directly.
#pragma once

#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "contracts/kest_store.h"
#include "contracts/qrt_thread.h"
#include "core/collector_factory.h"

class db_hostdata;
class db_deviceusers;

// Devices whose job is queued or running. The scheduler adds a device when
// it queues it and passes over one that is still here; the worker takes it
// out when the job ends. So a device that hangs holds one worker at most,
// however many passes go by. Thread safe.
class InFlightDevices {
 public:
  // False when `id` is in flight already; otherwise adds it.
  bool try_add(const std::string& id);
  void remove(const std::string& id);
  bool contains(const std::string& id) const;

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::string> ids_;  // guarded by mu_
};

struct PassResult {
  int queued = 0;
  // Devices passed over because their previous job had not ended.
  std::vector<std::string> skipped;
};

// Queues, in list order, every identifier whose ignore flag is 0, whose
// connection status is not 3 and that is not in flight, while exit_flag is
// 0. Each device passed over for being in flight is counted in the store
// (add_skipped_poll).
PassResult enqueue_pass(Database& db, const std::vector<std::string>& ids, QRT_MessageQueue& queue,
                        InFlightDevices& in_flight);

// One job: resolve the device, its host record and credentials, pick the
// collector by operating-system name, collect, store, run the monitors.
// A job that cannot resolve the device ends silently.
void run_device_job(Database& db, const std::string& id, CollectorFactory& factory);
void run_linux_job(Database& db, db_hostdata& host, db_deviceusers& users,
                   CollectorFactory& factory);
void run_windows_job(Database& db, db_hostdata& host, db_deviceusers& users,
                     CollectorFactory& factory);
