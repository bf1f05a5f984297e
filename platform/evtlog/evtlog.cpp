/*
 * Sends the daemon's events and debug lines to syslog under the name kestresourcemon, and can copy
 * debug lines to standard error as well.
 */
#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "contracts/kest_evtlog.h"

namespace {
std::atomic<bool> to_stderr{false};
std::once_flag log_open;

void open_log() {
  // The first call from any thread opens the syslog connection; LOG_NDELAY opens it at once rather
  // than at the first message.
  std::call_once(log_open, [] { openlog("kestresourcemon", LOG_PID | LOG_NDELAY, LOG_DAEMON); });
}
}  // namespace

void kest_debug_to_stderr(bool on) { to_stderr.store(on); }

int send_evtlog(const char* text, const char* source, std::int32_t timestamp, std::int32_t a,
                std::int32_t b, std::int32_t c, std::int32_t d) {
  open_log();
  syslog(LOG_NOTICE, "event source=%s time=%d args=%d,%d,%d,%d text=%s", source ? source : "",
         timestamp, a, b, c, d, text ? text : "");
  return 0;
}

int IDBG_LINUXAPP_DbgOut(std::int32_t level, const char* format, ...) {
  open_log();
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  // A message longer than 1023 bytes is cut short.
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  // Levels up to 3 go out as warnings, and all higher levels as debug.
  syslog(level <= 3 ? LOG_WARNING : LOG_DEBUG, "%s", buf);
  if (to_stderr.load()) std::fprintf(stderr, "%s\n", buf);
  return 0;
}
