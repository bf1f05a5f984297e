// The settings: one table of every setting in the store's kestcfg table,
// with its default, its range and its parser. The daemon's readers parse
// with it, kestctl validates, prints defaults and lists with it, and a test
// holds the README's settings table to it. Settings are a closed set: a
// section and key that are not in the table are no setting.
#pragma once

#include <optional>
#include <string>
#include <string_view>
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

// "" when `value` may be stored for `s`; the problem otherwise. An address
// is turned into its canonical form in `value`. kProgram and kListen values
// are checked by their owners (kestctl asks them), not here.
std::string check(const Setting& s, std::string& value);
// The value the daemon uses when `s` is not stored, as kestctl prints it:
// computed for the settings whose default follows from others (lease,
// store connections, appliance address, SSH directory).
std::string effective_default(Database& db, const Setting& s);

}  // namespace kest::settings
