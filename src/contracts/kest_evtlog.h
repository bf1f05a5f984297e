// Event gateway and debug output. Both go to the system log; debug output
// also goes to standard error when the daemon runs in the foreground.
#pragma once

#include <cstdint>

// Sends one event. Arguments 4 to 7 are passed through unchanged.
int send_evtlog(const char* text, const char* source, std::int32_t timestamp, std::int32_t a,
                std::int32_t b, std::int32_t c, std::int32_t d);

// printf-style debug line at `level`.
int IDBG_LINUXAPP_DbgOut(std::int32_t level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Where debug output also goes to standard error (the daemon's foreground mode).
void kest_debug_to_stderr(bool on);
