/*
 * Finds out whether standard output and standard error go to the systemd journal and writes text
 * to them. The check matches JOURNAL_STREAM's "device:inode" against each descriptor's fstat
 * result. Journal-bound text gets a "<priority>" prefix on each line. Both flags stay false until
 * detect() has run. A per-thread repeat scope lowers failure_priority from warning to debug.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "contracts/kest_journal.h"

namespace kest::journal {

namespace {

std::once_flag detected;
std::atomic<bool> out_journal{false};
std::atomic<bool> err_journal{false};
// Per thread, set and restored only by RepeatScope.
thread_local bool repeat_scope = false;

// The whole of `text` must be decimal digits: an empty string, a sign or any trailing byte makes
// it false.
bool parse_number(std::string_view text, unsigned long long& value) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

void write_to(std::FILE* stream, std::string_view text, Priority priority, bool journal) {
  const std::string whole = render(text, priority, journal);
  // stdio locks the stream for each call: one fwrite is never split by
  // another thread's output.
  std::fwrite(whole.data(), 1, whole.size(), stream);
  std::fflush(stream);
}

}  // namespace

void detect() {
  std::call_once(detected, [] {
    const char* value = std::getenv("JOURNAL_STREAM");
    // With no JOURNAL_STREAM both streams stay plain; call_once makes later changes to the
    // environment go unseen.
    if (value == nullptr) return;
    out_journal.store(names_stream(value, STDOUT_FILENO));
    err_journal.store(names_stream(value, STDERR_FILENO));
  });
}

bool stdout_is_journal() { return out_journal.load(); }
bool stderr_is_journal() { return err_journal.load(); }

void write_stdout(std::string_view text, Priority priority) {
  write_to(stdout, text, priority, stdout_is_journal());
}

void write_stderr(std::string_view text, Priority priority) {
  write_to(stderr, text, priority, stderr_is_journal());
}

bool names_stream(std::string_view journal_stream, int fd) {
  const std::size_t colon = journal_stream.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (!parse_number(journal_stream.substr(0, colon), device) ||
      !parse_number(journal_stream.substr(colon + 1), inode)) {
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

// Example: "a\n\nb" at priority 4 becomes "<4>a\n<4>b\n". Empty lines are dropped and the last
// line gains a line end.
std::string render(std::string_view text, Priority priority, bool journal) {
  if (!journal) return std::string(text);
  const std::string prefix = "<" + std::to_string(static_cast<int>(priority)) + ">";
  std::string out;
  out.reserve(text.size() + 16);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (!line.empty()) {
      out += prefix;
      out += line;
      out += '\n';
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// Debug inside a RepeatScope(true) on this thread, warning everywhere else.
Priority failure_priority() { return repeat_scope ? Priority::kDebug : Priority::kWarning; }

// The outer value is saved and put back by the destructor, so nested scopes unwind in order.
RepeatScope::RepeatScope(bool repeat) : outer_(repeat_scope) { repeat_scope = repeat; }
RepeatScope::~RepeatScope() { repeat_scope = outer_; }

}  // namespace kest::journal
