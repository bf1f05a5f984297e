/*
 * Admin operations on the store: checking device input, registering devices with their first
 * login, finding devices by identifier, address, name or identifier prefix, editing watch lists,
 * and reading daemon, poller and latest-stat rows. Input is checked by device_input_problem or
 * device_name_problem before any write, and addresses are stored in the text canonical_ip
 * produces, so lookups and duplicate checks compare one form. Writes of more than one statement
 * run between db_begin_tx and db_commit and roll back when any step fails; passwords are sealed
 * before the transaction opens and the sealed copy is wiped afterwards. Readers return empty or
 * default results when a statement cannot be prepared.
 */
#include <arpa/inet.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "kest_admin.h"
#include "store_internal.h"

namespace kest::admin {

using namespace kest::store;

namespace {

// Random 128 bits with the version nibble forced to 4 and the top two bits of byte 8 to binary 10,
// printed as 36 lowercase characters in 8-4-4-4-12 groups; device_name_problem refuses names of
// exactly this shape.
std::string new_guid() {
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  // 36 characters plus the terminating zero.
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

// Fixed queries per kind: the row kinds and their "latest" rule. Replaced
// kinds hold only the last pass; add-only kinds show the last pass's batch
// (one stamp per transaction), or the latest row per process / disk.
struct KindQuery {
  const char* kind;
  const char* sql;
};

// Each statement binds the device guid once as ?1 and reuses it in its subquery; kinds matched on
// max(ts) return the whole latest batch, those matched on max(rowid) per key return one row per
// device or per pid and name, and vmstat returns only its newest row. latest_rows turns a ts
// column into stored_at.
const KindQuery kKinds[] = {
    {"cpustat", "SELECT cpu, load, temperature, ts FROM cpustat WHERE guid = ?1 ORDER BY rowid"},
    {"memstat",
     "SELECT used_percent, total_mb, free_mb, ts FROM memstat WHERE guid = ?1 ORDER BY rowid"},
    {"diskstat",
     "SELECT device, reads, writes, used_percent, temperature, ts FROM diskstat WHERE rowid IN "
     "(SELECT max(rowid) FROM diskstat WHERE guid = ?1 GROUP BY device) ORDER BY rowid"},
    {"networkstat",
     "SELECT interface, utilisation, sent_bytes, received_bytes, ts FROM networkstat "
     "WHERE guid = ?1 ORDER BY rowid"},
    {"partitioninfo",
     "SELECT disk, partition, used_percent, ts FROM partitioninfo WHERE guid = ?1 ORDER BY rowid"},
    {"sensor_data",
     "SELECT kind, measure, value, ts FROM sensor_data WHERE guid = ?1 AND ts = "
     "(SELECT max(ts) FROM sensor_data WHERE guid = ?1) ORDER BY rowid"},
    {"vmstat",
     "SELECT processor_queue, c2, virtual_used, available_bytes, c5, cache_bytes, c7, c8, "
     "pages_input, pages_output, file_read_bytes, file_write_bytes, interrupts, "
     "context_switches, ts FROM vmstat WHERE guid = ?1 ORDER BY rowid DESC LIMIT 1"},
    {"topprocess",
     "SELECT pid, name, parent_pid, priority, f5, pagefile_bytes, cpu, elapsed, ts FROM "
     "topprocess WHERE guid = ?1 ORDER BY rowid"},
    {"devicestat",
     "SELECT device_id, transfers, read_bytes, write_bytes, avg_read_bytes, avg_write_bytes, ts "
     "FROM devicestat WHERE guid = ?1 AND ts = (SELECT max(ts) FROM devicestat WHERE guid = ?1) "
     "ORDER BY rowid"},
    {"mpstat",
     "SELECT processor, user_time, f3, processor_time, f5, interrupt_time, f7, idle_time, "
     "interrupts, ts FROM mpstat WHERE guid = ?1 AND ts = (SELECT max(ts) FROM mpstat "
     "WHERE guid = ?1) ORDER BY rowid"},
    {"diskfree",
     "SELECT name, free, total, mount, fstype, ts FROM diskfree WHERE guid = ?1 AND ts = "
     "(SELECT max(ts) FROM diskfree WHERE guid = ?1) ORDER BY rowid"},
    {"directoryusage",
     "SELECT name, used_bytes, ts FROM directoryusage WHERE guid = ?1 AND ts = "
     "(SELECT max(ts) FROM directoryusage WHERE guid = ?1) ORDER BY rowid"},
    {"processhealth",
     "SELECT pid, name, cpu, mem, liveness, ts FROM processhealth WHERE rowid IN "
     "(SELECT max(rowid) FROM processhealth WHERE guid = ?1 GROUP BY pid, name) ORDER BY rowid"},
    {"services",
     "SELECT name, coalesce(CAST(status AS TEXT), '') AS status, ts FROM services "
     "WHERE guid = ?1 ORDER BY rowid"},
    {"processmonitor",
     "SELECT pid, name, liveness, match_on AS matches FROM process_monitor WHERE guid = ?1 "
     "ORDER BY id"},
};

}  // namespace

// Kind names in table order, built once on first call; the function-local static is initialised
// thread-safely and the reference stays valid for the whole program.
const std::vector<std::string>& stat_kinds() {
  static const std::vector<std::string> kinds = [] {
    std::vector<std::string> v;
    for (const auto& k : kKinds) v.push_back(k.kind);
    return v;
  }();
  return kinds;
}

// Milliseconds since the epoch to UTC text at whole seconds: 1000 ms and 1999 ms both give second
// 1, the fraction is dropped.
std::string iso_time(std::int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool valid_ip(const std::string& ip) {
  std::string ignored;
  return canonical_ip(ip, ignored);
}

// Accepts IPv4 or IPv6 text and writes back what inet_ntop prints for it, so differently written
// forms of one address compare equal; canonical is written only on success.
bool canonical_ip(const std::string& ip, std::string& canonical) {
  // inet_pton reads up to the first zero byte; whatever follows it would
  // be stored with the address.
  if (ip.find('\0') != std::string::npos) return false;
  unsigned char buf[16];
  char text[INET6_ADDRSTRLEN] = {};
  // The 96-bit prefix of an IPv4-mapped IPv6 address: such an address is printed as plain IPv4, so
  // it matches the same device registered by its IPv4 form.
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (inet_pton(AF_INET, ip.c_str(), buf) == 1) {
    if (inet_ntop(AF_INET, buf, text, sizeof text) == nullptr) return false;
  } else if (inet_pton(AF_INET6, ip.c_str(), buf) == 1) {
    const bool mapped = std::memcmp(buf, kMapped, sizeof kMapped) == 0;
    if (inet_ntop(mapped ? AF_INET : AF_INET6, mapped ? buf + 12 : buf, text, sizeof text) ==
        nullptr) {
      return false;
    }
  } else {
    return false;
  }
  canonical = text;
  return true;
}

// Decodes one UTF-8 sequence at i, which must be below s.size(), storing the code point and
// returning its byte count, or 0 for any ill-formed sequence with cp left unchanged. Example: E2
// 82 AC gives len 3, start value 0xE2 & 0x0f = 0x02, then 0x82, then 0x20AC, and returns 3.
std::size_t utf8_decode(std::string_view s, std::size_t i, char32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  // Lead byte: length and the range its first continuation byte must be in
  // (excludes overlong forms, surrogates and code points past U+10FFFF).
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  // A sequence cut off at the end of s; since i is below the size, the subtraction cannot wrap.
  if (s.size() - i < len) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  // Keeps the payload bits of the lead byte: 5 for len 2, 4 for len 3, 3 for len 4.
  char32_t v = b0 & (0xff >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    // Later continuation bytes need only the plain 0x80..0xbf range; the first one was already
    // checked against the narrowed range.
    if (b < 0x80 || b > 0xbf) return 0;
    v = (v << 6) | (b & 0x3f);
  }
  cp = v;
  return len;
}

// True for C0 controls, DEL and C1 controls, whether C1 comes as a proper two-byte sequence or as
// a single invalid byte in 0x80..0x9f; other invalid bytes are stepped over one at a time and do
// not count.
bool has_control_char(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = utf8_decode(text, i, cp);
    if (len == 0) {
      cp = static_cast<unsigned char>(text[i]);  // a lone byte: C1 when 0x80..0x9f
      len = 1;
    }
    if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f)) return true;
    i += len;
  }
  return false;
}

// Returns an empty string when the input is acceptable, otherwise the first problem found; a null
// password means none is being set, so the password rules are skipped.
std::string device_input_problem(const std::string& ip, const std::string& user,
                                 const std::string& domain, const std::string* password) {
  // Control characters are checked before the address parse so the message names the real cause.
  if (has_control_char(ip)) return "the address must not contain control characters: " + ip;
  if (!valid_ip(ip)) return "not an IP address: " + ip;
  if (has_control_char(user)) return "the user name must not contain control characters: " + user;
  if (has_control_char(domain)) return "the domain must not contain control characters: " + domain;
  if (password != nullptr) {
    // The password itself is never part of a message.
    if (password->find('\0') != std::string::npos) {
      return "the password contains a zero byte; it would be cut there (nothing was stored)";
    }
    if (has_control_char(*password)) {
      return "the password must not contain control characters (tab, escape and the like)";
    }
    if (user.empty()) {
      return "a password needs a user name: with an empty user the daemon logs in as itself "
             "with its key, and the password would be dropped";
    }
  }
  // Checked with or without a password: a domain alone is lost just the same when there is no
  // user.
  if (user.empty() && !domain.empty()) {
    return "a domain needs a user name: with an empty user the domain would be dropped";
  }
  return "";
}

namespace {
// C0, DEL and C1 controls plus the Unicode bidirectional marks, embeddings, overrides and
// isolates, which could reorder or hide the surrounding text when printed.
bool shown_escaped(char32_t cp) {
  return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f) || cp == 0x061c || cp == 0x200e ||
         cp == 0x200f || (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}
}  // namespace

std::string visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char code[16];
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t len = utf8_decode(text, i, cp);
    if (len == 0) {
      std::snprintf(code, sizeof code, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += code;
      ++i;
      continue;
    }
    if (!shown_escaped(cp)) {
      out.append(text.substr(i, len));
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else {
      std::snprintf(code, sizeof code, cp < 0x80 ? "\\x%02x" : "\\u%04x",
                    static_cast<unsigned>(cp));
      out += code;
    }
    i += len;
  }
  return out;
}

// Does nothing when the database has no open connection.
void forbid_daemon_state_writes(Database& db) {
  if (kest::store::Connection* c = db.connection()) c->guard_daemon_state();
}

// Validates, then stores the device under a new guid and its canonical address and, when user is
// non-empty, its first login at position 0, all in one transaction; guid is set only on success.
// Without has_password the password parameter stays unbound, which SQLite stores as NULL.
bool add_device(Database& db, const std::string& ip, const std::string& os_name,
                const std::string& user, const std::string& domain, const std::string& password,
                bool has_password, std::string& guid, std::string& error) {
  error = device_input_problem(ip, user, domain, has_password ? &password : nullptr);
  if (!error.empty()) return false;
  // Cannot fail here: device_input_problem has already accepted the address through valid_ip.
  std::string address;
  canonical_ip(ip, address);
  if (!db.ok()) {
    error = db.error();
    return false;
  }
  std::string sealed;
  // Sealing happens before the transaction opens, so a missing key file leaves nothing to roll
  // back.
  if (has_password && !seal_secret(db.path(), password, sealed)) {
    error = "cannot encrypt the password (key file " + kest_key_path() + ")";
    return false;
  }
  if (!db.db_begin_tx()) {
    error = db.last_busy() ? "store busy" : db.error();
    return false;
  }
  std::string id = new_guid();
  bool ok = false;
  {
    Stmt st =
        db.statement("INSERT INTO devices(guid, ip, os_name, created) VALUES (?1, ?2, ?3, ?4)");
    ok = st && st.text(1, id).text(2, address).text(3, os_name).integer(4, now_ms()).run();
    if (!ok) {
      // A second registration of the same address, even written differently, lands here; the
      // message also shows the given text when it differs from the stored form.
      error = db.last_was_duplicate()
                  ? "a device with address " + address + " is already registered" +
                        (address == ip ? "" : " (given as " + ip + ")")
                  : db.error();
    }
  }
  if (ok && !user.empty()) {
    Stmt st = db.statement(
        "INSERT INTO device_users(guid, position, domain, username, password) "
        "VALUES (?1, 0, ?2, ?3, ?4)");
    ok = static_cast<bool>(st);
    if (ok) {
      st.text(1, id).text(2, domain).text(3, user);
      if (has_password) st.blob(4, sealed);
      ok = st.run();
      if (!ok) error = db.error();
    }
  }
  // Wipes the sealed password copy on every path past this point, before any return.
  sodium_memzero(sealed.data(), sealed.size());
  if (!ok) {
    // Undoes the device row too when the login insert fails, so no device is left without the
    // login it was given.
    db.db_rollback();
    return false;
  }
  if (!db.db_commit()) {
    error = db.last_busy() ? "store busy" : db.error();
    return false;
  }
  guid = id;
  return true;
}

// Edits a device's first login: a null user, domain or password keeps the stored value, and the
// combined result is validated again as if entered fresh. Creates the login row when the device
// has none, and fails with a message when the guid is unknown.
bool set_device_login(Database& db, const std::string& guid, const std::string* user,
                      const std::string* domain, const std::string* password, std::string& error) {
  std::string ip, stored_user, stored_domain;
  bool has_row = false;
  {
    Stmt st = db.statement("SELECT ip FROM devices WHERE guid = ?1");
    if (!st || !st.text(1, guid).row()) {
      // An empty db.error() means the query ran but found no row, so the device is unknown.
      error = db.error().empty() ? "no device with identifier " + guid : db.error();
      return false;
    }
    ip = st.text_at(0);
  }
  {
    Stmt st = db.statement(
        "SELECT username, coalesce(domain, '') FROM device_users WHERE guid = ?1 AND position = 0");
    if (st && st.text(1, guid).row()) {
      has_row = true;
      stored_user = st.text_at(0);
      stored_domain = st.text_at(1);
    }
  }
  const std::string new_user = user != nullptr ? *user : stored_user;
  const std::string new_domain = domain != nullptr ? *domain : stored_domain;
  error = device_input_problem(ip, new_user, new_domain, password);
  // Unlike add_device, an empty user is refused outright, since it would create or keep a login
  // row without a user.
  if (error.empty() && new_user.empty()) error = "a login needs a user (--user)";
  if (!error.empty()) return false;
  std::string sealed;
  if (password != nullptr && !seal_secret(db.path(), *password, sealed)) {
    error = "cannot encrypt the password (key file " + kest_key_path() + ")";
    return false;
  }
  if (!db.db_begin_tx()) {
    error = db.last_busy() ? "store busy" : db.error();
    return false;
  }
  bool ok = false;
  // Without a new password the UPDATE leaves the stored sealed password untouched.
  if (has_row) {
    Stmt st = db.statement(
        password != nullptr ? "UPDATE device_users SET username = ?2, domain = ?3, password = ?4 "
                              "WHERE guid = ?1 AND position = 0"
                            : "UPDATE device_users SET username = ?2, domain = ?3 "
                              "WHERE guid = ?1 AND position = 0");
    if (st) {
      st.text(1, guid).text(2, new_user).text(3, new_domain);
      if (password != nullptr) st.blob(4, sealed);
      ok = st.run();
    }
  } else {
    Stmt st = db.statement(
        "INSERT INTO device_users(guid, position, domain, username, password) "
        "VALUES (?1, 0, ?2, ?3, ?4)");
    if (st) {
      st.text(1, guid).text(2, new_domain).text(3, new_user);
      if (password != nullptr) st.blob(4, sealed);
      ok = st.run();
    }
  }
  sodium_memzero(sealed.data(), sealed.size());
  if (!ok) {
    error = db.error();
    db.db_rollback();
    return false;
  }
  if (!db.db_commit()) {
    error = db.last_busy() ? "store busy" : db.error();
    return false;
  }
  return true;
}

// Devices in creation order with rowid breaking ties; the LEFT JOIN keeps devices without a login,
// whose username and domain come back empty.
std::vector<DeviceRow> list_devices(Database& db) {
  std::vector<DeviceRow> out;
  Stmt st = db.statement(
      "SELECT d.guid, d.ip, d.os_name, d.ignore, d.conn_status, "
      "coalesce(u.username, ''), coalesce(u.domain, ''), d.name, d.hostname FROM devices d "
      "LEFT JOIN device_users u ON u.guid = d.guid AND u.position = 0 "
      "ORDER BY d.created, d.rowid");
  if (!st) return out;
  while (st.row()) {
    DeviceRow r;
    r.guid = st.text_at(0);
    r.ip = st.text_at(1);
    r.os_name = st.text_at(2);
    r.ignore = static_cast<int>(st.int_at(3));
    r.conn_status = static_cast<int>(st.int_at(4));
    r.username = st.text_at(5);
    r.domain = st.text_at(6);
    r.name = st.text_at(7);
    r.hostname = st.text_at(8);
    out.push_back(std::move(r));
  }
  return out;
}

// Empty string when acceptable; the 64-byte limit counts bytes, not characters. resolve_device
// tries exact identifiers and addresses before names, so a name that parses as an address or has
// the 36-character identifier shape could be shadowed by those rules.
std::string device_name_problem(const std::string& name) {
  if (name.size() > 64) return "a device name has at most 64 bytes";
  if (has_control_char(name)) return "a device name must not contain control characters";
  std::string canonical;
  if (canonical_ip(name, canonical)) return "a device name must not be an address: " + name;
  const bool identifier_form =
      name.size() == 36 && std::all_of(name.begin(), name.end(), [](char c) {
        return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      });
  if (identifier_form) return "a device name must not have the form of an identifier: " + name;
  return "";
}

bool set_device_name(Database& db, const std::string& guid, const std::string& name,
                     std::string& error) {
  error = device_name_problem(name);
  if (!error.empty()) return false;
  if (!exec_texts(db, "UPDATE devices SET name = ?2 WHERE guid = ?1", {&guid, &name})) {
    error = db.error();
    return false;
  }
  // Zero changed rows means no device has this guid.
  if (db.changes() == 0) {
    error = "no device with identifier " + guid;
    return false;
  }
  return true;
}

// Tries, in order: an exact existing guid, the canonical form of an address, the shown name, and a
// guid prefix of at least 4 characters. The first rule with any match decides: one match resolves,
// several give an error listing each guid with its address, and a later rule never breaks the tie.
// Example: reference abcd matching two guid prefixes fails with "abcd" names 2 devices followed by
// both.
bool resolve_device(Database& db, const std::string& reference, std::string& guid,
                    std::string& error) {
  if (device_exists(db, reference)) {
    guid = reference;
    return true;
  }
  const std::vector<DeviceRow> rows = list_devices(db);
  std::string address;
  // A reference that is no address leaves address empty, which disables the address rule.
  if (!canonical_ip(reference, address)) address.clear();
  // A prefix needs at least 4 characters; shorter references resolve only through the other rules.
  const std::vector<std::function<bool(const DeviceRow&)>> rules = {
      [&](const DeviceRow& r) { return !address.empty() && r.ip == address; },
      [&](const DeviceRow& r) { return !reference.empty() && shown_name(r) == reference; },
      [&](const DeviceRow& r) { return reference.size() >= 4 && r.guid.rfind(reference, 0) == 0; },
  };
  for (const auto& rule : rules) {
    std::vector<const DeviceRow*> found;
    for (const DeviceRow& r : rows)
      if (rule(r)) found.push_back(&r);
    if (found.empty()) continue;
    if (found.size() == 1) {
      guid = found.front()->guid;
      return true;
    }
    error = "\"" + reference + "\" names " + std::to_string(found.size()) + " devices:";
    for (const DeviceRow* r : found) error += " " + r->guid + " (" + r->ip + ")";
    error += "; give the identifier";
    return false;
  }
  error = "no device with identifier, address or name " + reference;
  return false;
}

bool device_exists(Database& db, const std::string& guid) {
  Stmt st = db.statement("SELECT 1 FROM devices WHERE guid = ?1");
  return st && st.text(1, guid).row();
}

namespace {
// True only when the statement succeeded and touched at least one row, so removing or updating an
// unknown guid reports false.
bool changed_one(Database& db, bool ok) { return ok && db.changes() > 0; }
}  // namespace

bool remove_device(Database& db, const std::string& guid) {
  return changed_one(db, exec_texts(db, "DELETE FROM devices WHERE guid = ?1", {&guid}));
}

// The number is bound as text through exec_texts.
bool set_ignore(Database& db, const std::string& guid, int ignore) {
  const std::string v = std::to_string(ignore);
  return changed_one(db,
                     exec_texts(db, "UPDATE devices SET ignore = ?2 WHERE guid = ?1", {&guid, &v}));
}

bool set_conn_status(Database& db, const std::string& guid, int status) {
  const std::string v = std::to_string(status);
  return changed_one(
      db, exec_texts(db, "UPDATE devices SET conn_status = ?2 WHERE guid = ?1", {&guid, &v}));
}

// Adds a watch with pid and liveness '0' unless the device already watches that name; a duplicate
// is no error and returns true without changing match_on.
bool watch_process(Database& db, const std::string& guid, const std::string& name,
                   bool command_line) {
  // A new watch has no id yet: the next pass's id search gives it one.
  const std::string match_on = command_line ? "args" : "name";
  return exec_texts(db,
                    "INSERT INTO process_monitor(guid, pid, name, liveness, match_on) "
                    "SELECT ?1, '0', ?2, '0', ?3 WHERE NOT EXISTS (SELECT 1 FROM process_monitor "
                    "WHERE guid = ?1 AND name = ?2)",
                    {&guid, &name, &match_on});
}

// The health rows are deleted first because their subquery reads the watch's pid, which the second
// statement removes; pid '0' marks a watch with no id yet and is left out. Only the watch deletion
// decides the result.
bool unwatch_process(Database& db, const std::string& guid, const std::string& name) {
  // The health rows go with the watch: those under its name, and those
  // under its pid (rows carry the name the device printed).
  exec_texts(db,
             "DELETE FROM processhealth WHERE guid = ?1 AND (name = ?2 OR pid IN (SELECT pid FROM "
             "process_monitor WHERE guid = ?1 AND name = ?2 AND pid <> '0'))",
             {&guid, &name});
  return changed_one(db, exec_texts(db, "DELETE FROM process_monitor WHERE guid = ?1 AND name = ?2",
                                    {&guid, &name}));
}

// A conflicting row is kept unchanged and still counts as success.
bool watch_service(Database& db, const std::string& guid, const std::string& name) {
  return exec_texts(db, "INSERT INTO services(guid, name) VALUES (?1, ?2) ON CONFLICT DO NOTHING",
                    {&guid, &name});
}

bool unwatch_service(Database& db, const std::string& guid, const std::string& name) {
  return changed_one(
      db, exec_texts(db, "DELETE FROM services WHERE guid = ?1 AND name = ?2", {&guid, &name}));
}

// 0 also when the query cannot run.
int count_devices(Database& db) {
  Stmt st = db.statement("SELECT count(*) FROM devices");
  return st && st.row() ? static_cast<int>(st.int_at(0)) : 0;
}

// Missing keys leave their fields at their defaults; ts values are milliseconds turned into UTC
// text.
PollState poll_state(Database& db, const std::string& guid) {
  PollState state;
  Stmt st = db.statement("SELECT key, value, ts FROM daemon_state WHERE guid = ?1");
  if (!st) return state;
  st.text(1, guid);
  while (st.row()) {
    const std::string key = st.text_at(0);
    if (key == "last_success") {
      state.last_success = iso_time(st.int_at(2));
    } else if (key == "last_failure") {
      state.last_failure = st.text_at(1);
      state.last_failure_at = iso_time(st.int_at(2));
    } else if (key == "skipped") {
      state.skipped = st.int_at(1);
    }
  }
  return state;
}

// Daemon-wide values live under the empty guid.
long long skipped_polls(Database& db) { return poll_state(db, "").skipped; }

namespace {
// A decimal number, or 0 when `text` is none.
long long decimal(std::string_view text) {
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must parse: "12x", "" and out-of-range values all give 0.
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}
}  // namespace

// Reads every key stored under guid and ignores unknown ones; malformed numbers read as 0, except
// clock_offset_ms, which keeps its previous value.
DaemonState daemon_state(Database& db, const std::string& guid) {
  DaemonState state;
  Stmt st = db.statement("SELECT key, value, ts FROM daemon_state WHERE guid = ?1");
  if (!st) return state;
  st.text(1, guid);
  while (st.row()) {
    const std::string key = st.text_at(0);
    const std::string value = st.text_at(1);
    const std::int64_t ts = st.int_at(2);
    if (key == "heartbeat") {
      // "<host name> <pid>"; host names hold no blank.
      state.heartbeat_ms = ts;
      // Splits at the last blank: "h 42" gives host h and pid 42; with no blank the whole value is
      // the host and pid is 0.
      const std::size_t blank = value.rfind(' ');
      state.heartbeat_host = value.substr(0, blank);
      state.heartbeat_pid =
          blank == std::string::npos ? 0 : decimal(std::string_view(value).substr(blank + 1));
      // Negative pids are kept as 0, which daemon_running treats as no pid.
      if (state.heartbeat_pid < 0) state.heartbeat_pid = 0;
    } else if (key == "store_failures") {
      state.store_failures = decimal(value);
      state.store_failures_ms = ts;
    } else if (key == "last_store_failure") {
      state.last_store_failure = value;
      state.last_store_failure_ms = ts;
    } else if (key == "skipped") {
      state.skipped = decimal(value);
    } else if (key == "last_pass_ms") {
      state.last_pass_duration_ms = decimal(value);
      state.last_pass_at_ms = ts;
    } else if (key == "last_pass_polled") {
      state.last_pass_polled = decimal(value);
    } else if (key == "last_pass_skipped") {
      state.last_pass_skipped = decimal(value);
    } else if (key == "last_pass_pollintv") {
      state.last_pass_pollintv = decimal(value);
    } else if (key == "overruns") {
      state.overruns = decimal(value);
    } else if (key == "last_overrun_ms") {
      state.last_overrun_duration_ms = decimal(value);
      state.last_overrun_at_ms = ts;
    } else if (key == "clock_offset_ms") {
      // Parsed here rather than through decimal so a malformed offset leaves the field untouched
      // instead of reading as 0; negative offsets are valid.
      long long offset = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), offset);
      if (ec == std::errc() && end == value.data() + value.size()) state.clock_offset_ms = offset;
    } else if (key == "status") {
      state.status = value;
    } else if (key == "version") {
      state.version = value;
    }
  }
  return state;
}

// One entry per poller heartbeat row, with the poller id taken from the guid after its first 7
// characters (SQLite substr counts from 1) and the number of its leases that expire after now_ms.
// Each poller's full state is read only after the list statement has returned all its rows.
std::vector<PollerState> pollers(Database& db, std::int64_t now_ms) {
  std::vector<PollerState> out;
  Stmt st = db.statement(
      "SELECT substr(s.guid, 8), s.value, s.ts, (SELECT count(*) FROM device_leases l "
      "WHERE l.poller = substr(s.guid, 8) AND l.expires > ?1) FROM daemon_state s "
      "WHERE s.guid LIKE 'poller:%' AND s.key = 'heartbeat' ORDER BY s.guid");
  if (!st) return out;
  st.integer(1, now_ms);
  while (st.row()) {
    PollerState p;
    p.id = st.text_at(0);
    p.heartbeat_host = st.text_at(1);
    p.heartbeat_ms = st.int_at(2);
    p.devices = st.int_at(3);
    out.push_back(std::move(p));
  }
  for (PollerState& p : out) p.state = daemon_state(db, kPollerPrefix + p.id);
  return out;
}

// Running means a positive heartbeat less than kHeartbeatFreshMs away from now in either
// direction; a heartbeat from another host is believed as is, one from this host also needs its
// pid alive. Example: a heartbeat exactly kHeartbeatFreshMs old gives false.
bool daemon_running(const DaemonState& state, std::int64_t now_ms, const std::string& this_host,
                    const std::function<bool(long long pid)>& pid_alive) {
  if (state.heartbeat_ms <= 0) return false;
  const std::int64_t age = now_ms - state.heartbeat_ms;
  // A heartbeat far ahead of the clock proves nothing either (the clock was
  // set back after the daemon died).
  if (age >= kHeartbeatFreshMs || age <= -kHeartbeatFreshMs) return false;
  if (state.heartbeat_host != this_host) return true;
  return state.heartbeat_pid > 0 && pid_alive(state.heartbeat_pid);
}

// Runs the fixed query of the named kind for one device; an unknown kind or a failed prepare gives
// an empty list. Each row maps column names to text, with ts renamed stored_at as UTC time, or an
// empty string when NULL.
std::vector<Row> latest_rows(Database& db, const std::string& guid, const std::string& kind) {
  std::vector<Row> out;
  for (const auto& k : kKinds) {
    if (kind != k.kind) continue;
    Stmt st = db.statement(k.sql);
    if (!st) return out;
    st.text(1, guid);
    while (st.row()) {
      Row r;
      const int n = st.columns();
      for (int c = 0; c < n; ++c) {
        const std::string name = st.name_at(c);
        if (name == "ts") {
          r["stored_at"] = st.null_at(c) ? "" : iso_time(st.int_at(c));
        } else {
          r[name] = st.text_at(c);
        }
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace kest::admin
