// The daemon's lines on standard output and standard error, and their
// syslog priority when a stream is the journal.
//
// Under systemd both streams are usually connected to the journal, which
// names the stream it gave in JOURNAL_STREAM ("DEVICE:INODE" of the
// stream's socket). A stream found to be that one carries a "<N>" syslog
// priority prefix before every line, which journald takes for the line's
// priority and strips. Any other stream (a terminal, a file, a pipe)
// gets the text byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace kest::journal {

// The syslog priorities the daemon uses, with syslog's numbers (LOG_ERR ...
// LOG_DEBUG).
enum class Priority : int {
  kErr = 3,      // the daemon cannot do its work (refuses to start)
  kWarning = 4,  // a device or the store failed; a setting is unusable
  kNotice = 5,   // a change worth seeing: a device polls again, a new host key
  kInfo = 6,     // the daemon's own life: stopping
  kDebug = 7,    // what a healthy poll expects (a command that answers nothing)
};

// Looks once whether standard output and standard error are the journal.
// The daemon calls it at its start, before its threads; until it is called
// (and in programs that never call it) neither stream counts as the
// journal. Thread safe; later calls change nothing.
void detect();
bool stdout_is_journal();
bool stderr_is_journal();

// Writes `text` (one or more lines) to standard output / standard error
// with one write, and flushes: lines of concurrent jobs never mix. In the
// journal every line gets `priority` (see render).
void write_stdout(std::string_view text, Priority priority);
void write_stderr(std::string_view text, Priority priority);

// True when `journal_stream` (JOURNAL_STREAM's value, "DEVICE:INODE" in
// decimal) names the file `fd` is open on.
bool names_stream(std::string_view journal_stream, int fd);

// `text` as written to a stream: unchanged when `journal` is false;
// otherwise each line that is not empty as "<N>line\n" (a last line without
// its line end gets one: the journal keeps a line apart only at its end),
// empty lines left out.
std::string render(std::string_view text, Priority priority, bool journal);

// The priority of a line about a device's failure on the calling thread:
// kWarning, or kDebug inside a RepeatScope whose device's failure was said
// already (it is said again when it ends, not at every poll).
Priority failure_priority();

// For its life, on the calling thread (a job), whether the device's failure
// is a repeat: then failure_priority() is kDebug. Scopes nest.
class RepeatScope {
 public:
  explicit RepeatScope(bool repeat);
  ~RepeatScope();
  RepeatScope(const RepeatScope&) = delete;
  RepeatScope& operator=(const RepeatScope&) = delete;

 private:
  bool outer_;
};

}  // namespace kest::journal
