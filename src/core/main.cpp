// kestresourcemon: polls the registered devices every poll interval and
// stores their resource use.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "Zadirozarev.h"
#include "contracts/kest_evtlog.h"
#include "core/options.h"

int main(int argc, char** argv) {
  parse_options(argc, argv);

  // A store that cannot be opened is fatal at start, with its path named.
  {
    Database probe;
    if (!probe.ok()) {
      std::fprintf(stderr, "kestresourcemon: %s\n", probe.error().c_str());
      return 1;
    }
  }
  kest_debug_to_stderr(isatty(STDERR_FILENO) != 0);

  // A peer that closes its connection must not kill the process.
  signal(SIGPIPE, SIG_IGN);
  // SIGTERM and SIGINT are blocked in every thread (the mask is inherited)
  // and taken by the signal thread alone.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  Zadirozarev* daemon = Zadirozarev::instance();
  SignalHandler handler(daemon);
  QRT_Task signal_task;
  signal_task.start(&handler, false);

  daemon->run();
  signal_task.stop();
  Zadirozarev::instance();
  Zadirozarev::destroy();
  return 0;
}
