// Command line of the daemon.
#pragma once

#include <cstdio>

// Parses -h/--help and -d/--nodaemon; -h prints the usage and exits 0, an
// unknown option prints the usage on standard error and exits 1.
void parse_options(int argc, char** argv);
// Writes the usage text to `stream` and exits with `status`.
[[noreturn]] void print_usage(std::FILE* stream, int status);
