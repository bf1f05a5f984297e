// The settings: one table of every setting in the store's kestcfg table,
// with its default, its range and its parser. The daemon's readers parse
// with it, kestctl validates, prints defaults and lists with it, and a test
// holds the README's settings table to it. Settings are a closed set: a
// section and key that are not in the table are no setting.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class Database;

namespace kest::settings {

enum class Kind {
  kWhole,    // a whole number from min to max
  kChoice,   // one of `choices`
  kAddress,  // an IP address, stored in its canonical form (empty: the default)
  kPath,     // an absolute path (empty: the default)
  kProgram,  // a program name or absolute path (checked by the WMI library)
  kListen,   // ADDRESS:PORT (checked by the metrics library; empty: none)
  kDaemon,   // written by the daemon only
};

struct Setting {
  const char* section;
  const char* key;
  Kind kind;
  long min = 0;  // kWhole
  long max = 0;
  std::vector<const char*> choices;  // kChoice
  // The default as the README's settings table states it.
  const char* documented_default;
};

// Every setting, in the README's order.
const std::vector<Setting>& all();
// The setting `section`/`key`, or null when there is none.
const Setting* find(std::string_view section, std::string_view key);
// "section/key" of the known setting nearest to `section`/`key` (a typo
// of one), or "" when none is near.
std::string nearest(std::string_view section, std::string_view key);

// A whole number as every reader and kestctl take it: decimal digits only
// (no sign, blank or fraction), from min to max; anything else is none.
std::optional<long> parse_whole(std::string_view text, long min, long max);
// The documented default of a kWhole setting whose default is a number;
// 0 for one whose default follows from other settings.
long default_whole(const Setting& s);
// The stored value of a kWhole setting, parsed; none when it is unset,
// unreadable or not valid (the reader then uses its default).
std::optional<long> whole(Database& db, const char* section, const char* key);

// A stored value that a reader did not take: it counts as unset, and the
// reader uses its default.
struct Ignored {
  const Setting* setting;
  std::string value;  // as stored
  std::string why;    // "not a whole number from 1 to 86400"
};

// The line that says it: `kestresourcemon/pollintv is "1e300", not a whole
// number from 1 to 86400; ignored, using the default (15)`. The value is
// shown escaped (kest::admin::visible) and cut after 40 bytes.
std::string ignored_line(const Ignored& ignored);

// One reading of settings from the store (the daemon's, once per pass),
// every value through the table. A value stored in a form its setting does
// not accept counts as unset (the reader uses its default) and is noted in
// ignored(), never taken as another value. Not thread-safe; `db` must
// outlive it.
class Reading {
 public:
  explicit Reading(Database& db) : db_(db) {}
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;

  // A kWhole setting's value, as whole() takes it; none when it is unset,
  // ignored or could not be read.
  std::optional<long> whole(const char* section, const char* key);
  // The stored text of a setting of another kind (an address in its
  // canonical form); none when it is unset, ignored or could not be read.
  // `problem` says what is wrong with a text ("" when nothing, else "not
  // ..."); without it check() decides, and kProgram, kListen and kDaemon
  // texts, which check() leaves to their owners, are taken as they are.
  std::optional<std::string> text(
      const char* section, const char* key,
      const std::function<std::string(const std::string&)>& problem = {});

  // The settings read so far, ignored ones included, and the ignored values.
  const std::vector<const Setting*>& read() const { return read_; }
  const std::vector<Ignored>& ignored() const { return ignored_; }

 private:
  Database& db_;
  std::vector<const Setting*> read_;
  std::vector<Ignored> ignored_;
};

// Says the values readings ignored, each once: a setting that keeps the same
// bad value pass after pass is said at the first only; a different bad value
// is said again, and so is a bad value stored again after the setting read
// valid or unset. Thread-safe.
class IgnoredValues {
 public:
  using Say = std::function<void(const std::string& line)>;
  // `say` gets one ignored_line() per value to say.
  explicit IgnoredValues(Say say) : say_(std::move(say)) {}
  IgnoredValues(const IgnoredValues&) = delete;
  IgnoredValues& operator=(const IgnoredValues&) = delete;

  // After a reading whose store answered (one that failed part-way would
  // make settings look unset and have them said again): says its ignored
  // values that were not said last for their setting, and forgets the
  // settings it read fine.
  void report(const Reading& reading);

 private:
  Say say_;
  std::mutex mu_;
  std::map<std::string, std::string> said_;  // "section/key" -> value last said; guarded by mu_
};

// "" when `value` may be stored for `s`; the problem otherwise. An address
// is turned into its canonical form in `value`. kProgram and kListen values
// are checked by their owners (kestctl asks them), not here.
std::string check(const Setting& s, std::string& value);
// The value the daemon uses when `s` is not stored, as kestctl prints it:
// computed for the settings whose default follows from others (lease,
// store connections, appliance address, SSH directory).
std::string effective_default(Database& db, const Setting& s);

}  // namespace kest::settings
