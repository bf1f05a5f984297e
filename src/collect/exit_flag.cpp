/*
 * Defines the process-wide stop flag; it starts at zero, meaning run.
 */
#include "collect/exit_flag.h"

std::atomic<std::int32_t> exit_flag{0};
