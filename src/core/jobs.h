// One scheduler pass and one device job, apart from the threads that run
// them so that they can be driven directly.
#pragma once

#include <string>
#include <vector>

#include "contracts/kest_store.h"
#include "contracts/qrt_thread.h"
#include "core/collector_factory.h"

class db_hostdata;
class db_deviceusers;

// Queues, in list order, every identifier whose ignore flag is 0 and whose
// connection status is not 3, while exit_flag is 0. Returns how many.
int enqueue_pass(Database& db, const std::vector<std::string>& ids, QRT_MessageQueue& queue);

// One job: resolve the device, its host record and credentials, pick the
// collector by operating-system name, collect, store, run the monitors.
// A job that cannot resolve the device ends silently.
void run_device_job(Database& db, const std::string& id, CollectorFactory& factory);
void run_linux_job(Database& db, db_hostdata& host, db_deviceusers& users,
                   CollectorFactory& factory);
void run_windows_job(Database& db, db_hostdata& host, db_deviceusers& users,
                     CollectorFactory& factory);
