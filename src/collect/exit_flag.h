// The process-wide stop flag: non-zero means stop. Set by the signal thread
// on SIGTERM/SIGINT; read by the scheduler before each pass and each device,
// and by the collection cycles before each command or query.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<std::int32_t> exit_flag;
