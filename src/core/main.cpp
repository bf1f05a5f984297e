// kestresourcemon: polls the registered devices every poll interval and
// stores their resource use.
#include <getopt.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Zadirozarev.h"
#include "collect/os_zadirozarev.h"
#include "collect/shared.h"
#include "contracts/kest_evtlog.h"
#include "contracts/kest_journal.h"
#include "core/jobs.h"
#include "core/options.h"
#include "metrics/exporter.h"

namespace {

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

int refuse(const std::string& problem) {
  kest::journal::write_stderr("kestresourcemon: " + problem + "\n", kest::journal::Priority::kErr);
  return 1;
}

// The daemon's figures for the exporter. Never destroyed: workers may
// still report a job while the process ends.
kest::metrics::Metrics& daemon_metrics() {
  static auto* m = new kest::metrics::Metrics({
      .queue_depth = [] { return static_cast<int>(Zadirozarev::queued_jobs()); },
      .workers = [] { return static_cast<int>(Zadirozarev::worker_count()); },
      .store_errors = [] { return store_failures().count; },
      .devices = []() -> std::optional<std::set<std::string>> {
        Database db(1000);
        std::vector<std::string> ids;
        if (!getdb_guid(db, ids)) return std::nullopt;
        return std::set<std::string>(ids.begin(), ids.end());
      },
  });
  return *m;
}

// The /metrics endpoint when "metrics listen" is set. One message when it
// cannot listen; the daemon polls on without it.
std::unique_ptr<kest::metrics::Exporter> start_exporter() {
  std::string address;
  {
    Database db;
    if (!getdb_kestcfg(db, "metrics", "listen", address) || address.empty()) return nullptr;
  }
  auto exporter = std::make_unique<kest::metrics::Exporter>(address, daemon_metrics());
  if (exporter->listening()) return exporter;
  const std::string line =
      "kestresourcemon: metrics/listen: " + exporter->error() + "; no metrics endpoint";
  warn_line(line);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  parse_options(argc, argv);
  // Whether standard output and error are the journal, before any line is
  // written to them by the daemon's threads.
  kest::journal::detect();

  // Up to a thousand workers: glibc would give them up to eight malloc
  // arenas per core, each keeping the memory freed in it. Two bound that
  // (about 2 MB less at 100 workers) at no measurable cost in CPU; the
  // environment's MALLOC_ARENA_MAX still decides when set.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);

  // The process holds every device's password: no core dump of it, and no
  // other process of the same user may read its memory (ptrace, /proc).
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

  // The state must be the daemon user's own before anything is read from
  // it or created in it: the store's directory first (another user could
  // otherwise put a store and key of their own there), then the rest.
  if (std::string problem = kest_check_private_path(directory_of(kest_state_anchor()), true);
      !problem.empty()) {
    return refuse(problem);
  }
  // A store that cannot be opened is fatal at start, with its path named.
  {
    Database probe;
    if (!probe.ok()) return refuse(probe.error());
  }
  if (std::string problem = kest_check_state_files(); !problem.empty()) return refuse(problem);
  kest_debug_to_stderr(isatty(STDERR_FILENO) != 0);
  store_failures_to_stderr(true);

  // A peer that closes its connection must not kill the process.
  signal(SIGPIPE, SIG_IGN);
  // SIGTERM and SIGINT are blocked in every thread (the mask is inherited)
  // and taken by the signal thread alone.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Devices are taken by lease under this poller's name, so that several
  // pollers can share one store. A name is one live poller: a second one
  // under it would poll every device twice and store "off" for the first.
  const std::string poller = kest_poller_id();
  {
    Database db;
    // Leases and heartbeats are in the store's time from the start.
    kest_store_sync_clock(db);
    std::string holder;
    if (claim_poller_name(db, poller, kest_store_now_ms(), kPollerFreshMs, holder) == 0) {
      return refuse("poller name \"" + poller + "\" is held by a running poller (" + holder +
                    "); this one (" + kest_this_process() +
                    ") does not start: give it another name with KEST_POLLER");
    }
  }
  set_lease_poller(poller);
  Zadirozarev* daemon = Zadirozarev::instance();
  // Before the first pass (run() starts the scheduler), so that every job
  // is counted; without an endpoint nothing is kept.
  std::unique_ptr<kest::metrics::Exporter> exporter = start_exporter();
  if (exporter) {
    kest::metrics::set_active(&daemon_metrics());
    // What the jobs store reaches the endpoint at the commit that stores it.
    kest_store_set_commit_listener(
        [](const JobCommit& commit) { daemon_metrics().committed(commit); });
  }
  SignalHandler handler(daemon);
  QRT_Task signal_task;
  signal_task.start(&handler, false);
  Heartbeat heartbeat;
  QRT_Task heartbeat_task;
  heartbeat_task.start(&heartbeat, false);

  daemon->run();
  exporter.reset();  // no scrape while the workers are being stopped
  signal_task.stop();
  heartbeat_task.stop();
  Zadirozarev::instance();
  Zadirozarev::destroy();
  kest_store_set_commit_listener(nullptr);
  return 0;
}
