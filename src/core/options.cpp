/*
 * Reads the daemon's command line with getopt_long and prints the fixed usage text, ending the
 * process with the status it is given.
 */
#include "core/options.h"

#include <getopt.h>

#include <cstdlib>

void print_usage(std::FILE* stream, int status) {
  std::fprintf(stream, "Usage: %s options \n", "kest_discovery");
  // The five lines are one 256-byte block, written without its zero byte.
  static const char kLines[] =
      " -h --help            Display this usage information.\n"
      " -d --nodaemon        Runs in debug mode.\n"
      " -v --verbose         Be verbose while running; can \n"
      "                      be specified multiple times to increase the \n"
      "                      diagnostic level.\n";
  static_assert(sizeof kLines - 1 == 256);
  std::fwrite(kLines, 1, sizeof kLines - 1, stream);
  std::fflush(stream);
  std::exit(status);
}

void parse_options(int argc, char** argv) {
  static const struct option kLong[] = {
      {"nodaemon", no_argument, nullptr, 'd'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  int c;
  // getopt_long returns -1 once the options are used up; an unknown option comes back as '?' and
  // reaches the default case.
  while ((c = getopt_long(argc, argv, "dh", kLong, nullptr)) != -1) {
    switch (c) {
      case 'd':
        break;
      // print_usage never returns, so this case does not fall through into the default one.
      case 'h':
        print_usage(stdout, 0);
      default:
        print_usage(stderr, 1);
    }
  }
}
