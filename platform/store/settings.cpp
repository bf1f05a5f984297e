/*
 * Defines the table of known settings and the rules for reading them from kestcfg. find looks a
 * setting up by section and key, nearest suggests the closest known name for a misspelt one, and
 * parse_whole and check validate a value against its Setting's kind. A Reading records every
 * setting it reads and every stored value it had to ignore; IgnoredValues::report turns those into
 * messages, saying each bad value once until it changes or is corrected. effective_default gives
 * the value in force when a setting is unset, deriving some from other settings.
 */
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "contracts/kest_store.h"
#include "kest_admin.h"
#include "kest_settings.h"
#include "store_internal.h"

namespace kest::settings {

namespace {

// Edit distance of two short texts (names of settings).
std::size_t distance(std::string_view a, std::string_view b) {
  // One row of the edit-distance table is enough: diagonal carries the previous row's entry at j -
  // 1. Example: "port" and "ports" are 1 apart.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // The three candidates are a deletion, an insertion, and a substitution (free when the
      // characters match).
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// What a setting that check() checks takes: "a whole number from 1 to
// 86400", "accept-new or strict", "an IP address", "an absolute path".
std::string requirement(const Setting& s) {
  switch (s.kind) {
    case Kind::kWhole:
      return "a whole number from " + std::to_string(s.min) + " to " + std::to_string(s.max);
    case Kind::kChoice: {
      std::string list;
      for (std::size_t i = 0; i < s.choices.size(); ++i) {
        // Choices are joined as "a, b or c". A single choice shows alone because the i == 0 test
        // comes first.
        list += (i == 0                      ? ""
                 : i + 1 == s.choices.size() ? " or "
                                             : ", ") +
                std::string(s.choices[i]);
      }
      return list;
    }
    case Kind::kAddress:
      return "an IP address";
    case Kind::kPath:
      return "an absolute path";
    default:
      return "a value for it";
  }
}

// How many bytes of a stored value a message shows.
constexpr std::size_t kShownValue = 40;

}  // namespace

// The table is built once on first use. Each row is: section, key, kind, min, max, choices,
// documented default. A documented default that is not a number (e.g. "3 × pollintv") makes
// default_whole return 0, so effective_default works out those cases first.
const std::vector<Setting>& all() {
  static const std::vector<Setting> table = {
      {"kestresourcemon", "pollintv", Kind::kWhole, 1, 86400, {}, "15"},
      {"kestresourcemon", "runstate", Kind::kChoice, 0, 0, {"run", "pause"}, "run"},
      {"kestresourcemon", "workers", Kind::kWhole, 1, 1000, {}, "10"},
      {"kestresourcemon", "lease_seconds", Kind::kWhole, 1, 86400, {}, "3 × pollintv"},
      {"kestresourcemon", "status", Kind::kDaemon, 0, 0, {}, "—"},
      {"appliance", "ip", Kind::kAddress, 0, 0, {}, "first non-loopback IPv4"},
      {"ssh", "port", Kind::kWhole, 1, 65535, {}, "22"},
      {"ssh", "dir", Kind::kPath, 0, 0, {}, "`ssh/` beside the store"},
      {"ssh", "hostkeys", Kind::kChoice, 0, 0, {"accept-new", "strict"}, "accept-new"},
      {"ssh", "connect_timeout", Kind::kWhole, 1, 3600, {}, "10"},
      {"ssh", "command_timeout", Kind::kWhole, 1, 86400, {}, "60"},
      {"wmi", "timeout", Kind::kWhole, 1, 86400, {}, "60"},
      {"wmi", "client", Kind::kProgram, 0, 0, {}, "(empty)"},
      {"wmi", "helpers", Kind::kWhole, 1, 1000, {}, "kestresourcemon/workers"},
      {"wmi", "services", Kind::kChoice, 0, 0, {"impacket", "net"}, "impacket"},
      {"store", "connections", Kind::kWhole, 4, 64, {}, "min(workers, 16) + 3"},
      {"store", "retention_hours", Kind::kWhole, 1, 24 * 366, {}, "24"},
      {"metrics", "listen", Kind::kListen, 0, 0, {}, "unset (no endpoint)"},
  };
  return table;
}

// Linear search; an unknown name returns nullptr.
const Setting* find(std::string_view section, std::string_view key) {
  for (const Setting& s : all()) {
    if (section == s.section && key == s.key) return &s;
  }
  return nullptr;
}

// An empty result means no known setting is near enough.
std::string nearest(std::string_view section, std::string_view key) {
  // Near: the section off by a typo at most, and the key off by one, or
  // one key the beginning or a part of the other (pollinterval, timeout).
  std::string best;
  std::size_t best_score = SIZE_MAX;
  for (const Setting& s : all()) {
    const std::size_t in_section = distance(section, s.section);
    const std::string_view known = s.key;
    const std::size_t in_key = distance(key, known);
    std::size_t prefix = 0;
    while (prefix < key.size() && prefix < known.size() && key[prefix] == known[prefix]) ++prefix;
    const bool part = key.size() >= 4 && (known.find(key) != std::string_view::npos ||
                                          key.find(known) != std::string_view::npos);
    // Example: "kestresourcemon/pollinterval" is 4 edits from pollintv but shares a 7-character
    // prefix, so it is kept with score 4. "ssh/timeout" is a part of both connect_timeout and
    // command_timeout; the two tie, and the strict < below keeps the earlier table entry.
    if (in_section > 2 || (in_key > 2 && prefix < 4 && !part)) continue;
    const std::size_t score = in_section + in_key;
    if (score < best_score) {
      best_score = score;
      best = std::string(s.section) + "/" + s.key;
    }
  }
  return best;
}

// Only plain digits are accepted, so "-5", "+5" and " 15" fail, while "015" reads as 15. A value
// too large for long fails in from_chars, and one outside [min, max] (e.g. "86401" for pollintv)
// fails the range check.
std::optional<long> parse_whole(std::string_view text, long min, long max) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

long default_whole(const Setting& s) {
  return parse_whole(s.documented_default, s.min, s.max).value_or(0);
}

// Returns nullopt for an unknown name, a non-whole setting, an unset value, or a bad value, and
// records nothing. Reading::whole is the variant that reports bad values.
std::optional<long> whole(Database& db, const char* section, const char* key) {
  const Setting* s = find(section, key);
  std::string text;
  if (s == nullptr || s->kind != Kind::kWhole || !getdb_kestcfg(db, section, key, text)) {
    return std::nullopt;
  }
  return parse_whole(text, s->min, s->max);
}

// An empty return means the value is accepted. For addresses, value is replaced by its canonical
// form. An empty address or path is accepted and means the default. Choices must match exactly,
// including case.
std::string check(const Setting& s, std::string& value) {
  const std::string name = std::string(s.section) + "/" + s.key;
  switch (s.kind) {
    case Kind::kWhole:
      if (!parse_whole(value, s.min, s.max)) return name + " must be " + requirement(s);
      return "";
    case Kind::kChoice:
      if (std::find(s.choices.begin(), s.choices.end(), value) != s.choices.end()) return "";
      return name + " must be " + requirement(s);
    case Kind::kAddress: {
      if (value.empty()) return "";
      std::string canonical;
      if (kest::admin::has_control_char(value) || !kest::admin::canonical_ip(value, canonical)) {
        return name + " must be an IP address";
      }
      value = canonical;
      return "";
    }
    case Kind::kPath:
      // The daemon may run in another directory than kestctl; a relative
      // path would name another place for each of them.
      if (!value.empty() && value.front() != '/') {
        return name + " must be an absolute path (or empty for the default): " + value;
      }
      return "";
    case Kind::kProgram:
    case Kind::kListen:
      return "";
    case Kind::kDaemon:
      return name + " is written only by the daemon";
  }
  return "";
}

// Example: `ssh/port is "x", not a whole number from 1 to 65535; ignored, using the default (22)`.
// The value is cut to kShownValue bytes, and a default already starting with '(' such as "(empty)"
// is not wrapped again.
std::string ignored_line(const Ignored& ignored) {
  const Setting& s = *ignored.setting;
  const std::string_view value = ignored.value;
  std::string shown = kest::admin::visible(value.substr(0, kShownValue));
  if (value.size() > kShownValue) shown += "...";
  const std::string_view fallback = s.documented_default;
  return std::string(s.section) + "/" + s.key + " is \"" + shown + "\", " + ignored.why +
         "; ignored, using the default " +
         (!fallback.empty() && fallback.front() == '(' ? std::string(fallback)
                                                       : "(" + std::string(fallback) + ")");
}

std::optional<long> Reading::whole(const char* section, const char* key) {
  const Setting* s = find(section, key);
  if (s == nullptr || s->kind != Kind::kWhole) return std::nullopt;
  // The setting is recorded even when unset, so report can clear an earlier complaint once the
  // value is removed.
  read_.push_back(s);
  std::string text;
  if (!getdb_kestcfg(db_, section, key, text)) return std::nullopt;
  if (std::optional<long> value = parse_whole(text, s->min, s->max)) return value;
  ignored_.push_back({s, text, "not " + requirement(*s)});
  return std::nullopt;
}

std::optional<std::string> Reading::text(
    const char* section, const char* key,
    const std::function<std::string(const std::string&)>& problem) {
  const Setting* s = find(section, key);
  if (s == nullptr) return std::nullopt;
  read_.push_back(s);
  std::string text;
  if (!getdb_kestcfg(db_, section, key, text)) return std::nullopt;
  std::string why;
  // A caller's problem check replaces check(), and its empty answer returns the raw text
  // unchanged. Program, listen and daemon kinds with no problem check are returned unchecked.
  if (problem) {
    why = problem(text);
  } else if (s->kind != Kind::kProgram && s->kind != Kind::kListen && s->kind != Kind::kDaemon) {
    // check() also puts an address in its canonical form.
    std::string checked = text;
    if (check(*s, checked).empty()) return checked;
    why = "not " + requirement(*s);
  }
  if (why.empty()) return text;
  ignored_.push_back({s, text, std::move(why)});
  return std::nullopt;
}

// said_ is shared by every reading that reports here, so the mutex guards it. A setting read fine
// clears its entry, so a later return to the same bad value is said again; the same bad value read
// twice in a row is said once.
void IgnoredValues::report(const Reading& reading) {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Setting* s : reading.read()) {
      const std::string name = std::string(s->section) + "/" + s->key;
      const auto bad = std::find_if(reading.ignored().begin(), reading.ignored().end(),
                                    [&](const Ignored& i) { return i.setting == s; });
      if (bad == reading.ignored().end()) {
        said_.erase(name);
        continue;
      }
      const auto said = said_.find(name);
      if (said != said_.end() && said->second == bad->value) continue;
      said_[name] = bad->value;
      lines.push_back(ignored_line(*bad));
    }
  }
  // Said outside the lock: `say` may take its time (syslog).
  for (const std::string& line : lines) say_(line);
}

// Example: with pollintv unset or invalid, value_of falls back to the default 15, so lease_seconds
// is "45". value_of dereferences find's result, so it may only be given keys in the table.
std::string effective_default(Database& db, const Setting& s) {
  const std::string name = std::string(s.section) + "/" + s.key;
  const auto value_of = [&](const char* key) {
    return whole(db, "kestresourcemon", key).value_or(default_whole(*find("kestresourcemon", key)));
  };
  if (name == "kestresourcemon/lease_seconds") return std::to_string(3 * value_of("pollintv"));
  if (name == "store/connections") {
    return std::to_string(kest::store::default_connection_bound(value_of("workers")));
  }
  if (name == "appliance/ip") return get_current_device_ip();
  if (name == "ssh/dir") {
    std::string dir, aux;
    kest_get_ssh_dir_path(dir, aux);
    return dir;
  }
  // Other whole and choice settings give their documented text; other kinds give an empty string.
  switch (s.kind) {
    case Kind::kWhole:
    case Kind::kChoice:
      return s.documented_default;
    default:
      return "";
  }
}

}  // namespace kest::settings
