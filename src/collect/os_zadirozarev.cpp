#include "collect/os_zadirozarev.h"

#include <cstdio>

#include "contracts/kest_utils.h"

const char* poll_failure_text(PollFailure failure) {
  switch (failure) {
    case PollFailure::kNone:
      return "";
    case PollFailure::kUnreachable:
      return "unreachable";
    case PollFailure::kLoginRefused:
      return "login refused";
    case PollFailure::kHostKeyMismatch:
      return "host key mismatch";
    case PollFailure::kTimeout:
      return "time-out";
    case PollFailure::kPartial:
      return "partial";
  }
  return "";
}

// stdio locks the stream for each call: one fwrite is never split by
// another thread's output.
void say_lines(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

OSZadirozarev::~OSZadirozarev() { kest_wipe(password); }
