/*
 * Maps poll failures to the texts stored as a device's poll status and back, writes operator lines
 * to standard output, syslog and standard error, and keeps a collector's outcome. note_partial
 * gathers details that failure_text appends after "partial: ". The destructor wipes the password
 * when the job's collector is deleted.
 */
#include "collect/os_zadirozarev.h"

#include <syslog.h>

#include <algorithm>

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
    case PollFailure::kNoUser:
      return "no user";
    case PollFailure::kNoClient:
      return "no wmi client";
  }
  return "";
}

PollFailure poll_failure_from_text(std::string_view text) {
  // kPartial is left out of the loop because its stored text may carry details ("partial: service
  // not found"); any non-empty text that matches no name falls to kPartial below.
  for (PollFailure f :
       {PollFailure::kUnreachable, PollFailure::kLoginRefused, PollFailure::kHostKeyMismatch,
        PollFailure::kTimeout, PollFailure::kNoUser, PollFailure::kNoClient}) {
    if (text == poll_failure_text(f)) return f;
  }
  return text.empty() ? PollFailure::kNone : PollFailure::kPartial;
}

void say_lines(std::string_view text, kest::journal::Priority priority) {
  kest::journal::write_stdout(text, priority);
}

void warn_line(const std::string& line, kest::journal::Priority priority) {
  syslog(static_cast<int>(priority), "%s", line.c_str());
  kest::journal::write_stderr(line + "\n", priority);
}

OSZadirozarev::~OSZadirozarev() { kest_wipe(password); }

void OSZadirozarev::note_partial(const std::string& detail) {
  note_partial();
  // A linear search keeps each detail once, in the order first noted; noting a detail again
  // changes nothing.
  if (std::find(partial_details_.begin(), partial_details_.end(), detail) ==
      partial_details_.end()) {
    partial_details_.push_back(detail);
  }
}

std::string OSZadirozarev::failure_text() const {
  std::string text = poll_failure_text(failure_);
  if (failure_ != PollFailure::kPartial || partial_details_.empty()) return text;
  text += ": ";
  for (std::size_t i = 0; i < partial_details_.size(); ++i) {
    if (i > 0) text += ", ";
    text += partial_details_[i];
  }
  return text;
}
