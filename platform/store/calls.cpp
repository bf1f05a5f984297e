// The daemon's store calls, each one prepared statement with bound values.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>

#include "contracts/kest_utils.h"
#include "store_internal.h"

using namespace kest::store;

namespace {

// Inserts (guid, texts..., ts) into a statistics table.
bool insert_row(Database& db, const char* sql, const std::string& key,
                std::initializer_list<const std::string*> texts) {
  // Binds the device key at ?1, each text in order from ?2, then the store's stamp at the next
  // free position. With three texts, the key goes to ?1, the texts to ?2..?4 and the stamp to ?5.
  // Single bind results are not checked; the result of run decides.
  Stmt st = db.statement(sql);
  if (!st) return false;
  int pos = 1;
  st.text(pos++, key);
  for (const std::string* t : texts) st.text(pos++, *t);
  st.integer(pos, db.stamp());
  return st.run();
}

// The key is the only bound value, at ?1.
bool delete_rows(Database& db, const char* sql, const std::string& key) {
  return exec_texts(db, sql, {&key});
}

// What a write of the job's device stored, for the commit listener: `note`
// adds it to the handle's pending JobCommit. A write outside a transaction
// has committed already: handed on at once.
template <class Note>
void stored(Database& db, const std::string& key, Note note) {
  // Nothing is noted outside a job, when no commit listener is set, or when the write is for a
  // device other than the job's own.
  JobCommit* pending = job_stored(db);
  if (pending == nullptr || pending->guid != key) return;
  note(*pending);
  // Inside a transaction the note stays on the handle's pending record and is not handed on here.
  if (!db.in_transaction()) job_stored_committed(db);
}

// A statistics table's rows as JobCommit carries them.
bool figures_table(const char* table) {
  // Only these seven tables reach the listener. Writes to any other table, such as topprocess or
  // meminfo, are never noted, even by the delete helpers.
  for (const char* t : {"cpustat", "memstat", "networkstat", "partitioninfo", "diskstat",
                        "sensor_data", "diskfree"}) {
    if (std::strcmp(t, table) == 0) return true;
  }
  return false;
}

// Passes `ok` through unchanged. The row is noted only after a successful write, and it is moved
// into the pending record.
bool stored_rows(Database& db, bool ok, const std::string& key, const char* table,
                 std::vector<std::string> row) {
  if (ok && figures_table(table)) {
    stored(db, key, [&](JobCommit& j) { j.tables[table].rows.push_back(std::move(row)); });
  }
  return ok;
}

// Marks the table as replaced, so the listener learns that the device's earlier rows were deleted.
bool stored_replace(Database& db, bool ok, const std::string& key, const char* table) {
  if (ok && figures_table(table)) {
    stored(db, key, [&](JobCommit& j) { j.tables[table].replaced = true; });
  }
  return ok;
}

// False when the statement cannot be prepared, `out` is null, or no row matches; `out` is then
// left untouched. The 64-bit column value is narrowed to int.
bool read_int(Database& db, const char* sql, const std::string& key, int* out) {
  Stmt st = db.statement(sql);
  if (!st || out == nullptr) return false;
  if (!st.text(1, key).row()) return false;
  *out = static_cast<int>(st.int_at(0));
  return true;
}

// The first column of the first row, as text.
bool read_text(Database& db, const char* sql, std::initializer_list<const std::string*> args,
               std::string& out) {
  // Binds `args` at ?1, ?2… in order. When no row matches it returns false and leaves `out`
  // unchanged.
  Stmt st = db.statement(sql);
  if (!st) return false;
  int pos = 1;
  for (const std::string* a : args) st.text(pos++, *a);
  if (!st.row()) return false;
  out = st.text_at(0);
  return true;
}

// The first column of every row, as text; false when reading failed.
bool read_texts(Database& db, const char* sql, std::initializer_list<const std::string*> args,
                std::vector<std::string>& out) {
  // Appends to `out` without clearing it first. No matching rows still yields true, as long as the
  // statement ran to its end.
  Stmt st = db.statement(sql);
  if (!st) return false;
  int pos = 1;
  for (const std::string* a : args) st.text(pos++, *a);
  while (st.row()) out.push_back(st.text_at(0));
  return st.done();
}

}  // namespace

// False when the (section, key) pair has no row; `value` is then left as it was.
bool getdb_kestcfg(Database& db, const std::string& section, const std::string& key,
                   std::string& value) {
  return read_text(db, "SELECT value FROM kestcfg WHERE section = ?1 AND key = ?2",
                   {&section, &key}, value);
}

bool insertdb_kestcfg(Database& db, const std::string& section, const std::string& key,
                      const std::string& value) {
  // Keeps a single row per (section, key): writing the same pair again overwrites its value.
  return exec_texts(db,
                    "INSERT INTO kestcfg(section, key, value) VALUES (?1, ?2, ?3) "
                    "ON CONFLICT(section, key) DO UPDATE SET value = excluded.value",
                    {&section, &key, &value});
}

// Devices created at the same moment keep their insertion order through rowid. Results are
// appended to `list`.
bool getdb_guid(Database& db, std::vector<std::string>& list) {
  return read_texts(db, "SELECT guid FROM devices ORDER BY created, rowid", {}, list);
}

// The run state is the "runstate" key inside the given section.
bool getdb_daemon_status(Database& db, std::string section, std::string& status) {
  return getdb_kestcfg(db, section, "runstate", status);
}

bool getdb_ignore(Database& db, const std::string& key, int* ignore) {
  return read_int(db, "SELECT ignore FROM devices WHERE guid = ?1", key, ignore);
}

bool getdb_conn_status(Database& db, const std::string& key, int* conn) {
  return read_int(db, "SELECT conn_status FROM devices WHERE guid = ?1", key, conn);
}

bool getdb_guidtoip(Database& db, const std::string& key, std::string& ip) {
  return read_text(db, "SELECT ip FROM devices WHERE guid = ?1", {&key}, ip);
}

// Only keeps the address; db_get_host_info does the lookup.
db_hostdata::db_hostdata(std::string ip) : lookup_ip_(std::move(ip)) {}

bool db_hostdata::db_get_host_info() {
  // Opens its own store handle. The query has no ORDER BY, so when several devices share the
  // address the engine picks the row. On false, every field keeps its old value.
  Database db;
  Stmt st = db.statement(
      "SELECT guid, ip, hostname, mac_address, vendor, os_name, name FROM devices WHERE ip = ?1");
  if (!st || !st.text(1, lookup_ip_).row()) return false;
  device_guid = st.text_at(0);
  ip_address = st.text_at(1);
  hostname = st.text_at(2);
  mac_address = st.text_at(3);
  vendor = st.text_at(4);
  os_name = st.text_at(5);
  name = st.text_at(6);
  return true;
}

bool setdb_device_hostname(Database& db, const std::string& guid, const std::string& hostname) {
  // Fills the hostname only while it is still empty; a hostname that is already set is kept.
  return exec_texts(db, "UPDATE devices SET hostname = ?2 WHERE guid = ?1 AND hostname = ''",
                    {&guid, &hostname});
}

// Builds three parallel lists with one entry per device_users row of the device at this address,
// in `position` order.
db_deviceusers::db_deviceusers(std::string ip) {
  Database db;
  Stmt st = db.statement(
      "SELECT u.domain, u.username, u.password FROM device_users u JOIN devices d "
      "ON d.guid = u.guid WHERE d.ip = ?1 ORDER BY u.position");
  if (!st) return;
  st.text(1, ip);
  while (st.row()) {
    // An empty blob means the account has no password. It is stored as an empty string without
    // calling open_secret.
    std::string sealed = st.blob_at(2);
    std::string plain;
    // A password that cannot be decrypted (key file lost) breaks the
    // parallel lists, so the device is skipped rather than polled with a
    // wrong password.
    if (!sealed.empty() && !open_secret(db.path(), sealed, plain)) continue;
    // The sealed bytes are wiped before the row is taken, since they are no longer needed.
    kest_wipe(sealed);
    domain_names.push_back(st.text_at(0));
    usernames.push_back(st.text_at(1));
    passwords.push_back(std::move(plain));
    kest_wipe(plain);  // what the move left behind
  }
}

namespace {
// Replaces element 0, or adds it when the list is empty. Any later entries are left as they are.
void set_first(std::vector<std::string>& v, std::string s) {
  if (v.empty()) {
    v.push_back(std::move(s));
  } else {
    v[0] = std::move(s);
  }
}
}  // namespace

// Every password is wiped before the vectors free their buffers.
db_deviceusers::~db_deviceusers() {
  for (std::string& p : passwords) kest_wipe(p);
}

void db_deviceusers::set_username(std::string s) { set_first(usernames, std::move(s)); }
void db_deviceusers::set_password(std::string s) {
  // The old first password is wiped before it is overwritten, so its bytes are not left behind in
  // memory that gets freed.
  if (!passwords.empty()) kest_wipe(passwords[0]);
  set_first(passwords, std::move(s));
}
void db_deviceusers::set_domain_name(std::string s) { set_first(domain_names, std::move(s)); }

std::string get_current_device_ip() {
  // Read at most every 30 s: every job asks.
  // Kept per store: a process that opens another store (tests do) must not
  // see the address read from the last one.
  static std::mutex mu;
  static std::string cached;
  static std::string cached_store;
  static std::chrono::steady_clock::time_point when;
  static bool have = false;
  std::lock_guard<std::mutex> lock(mu);
  auto now = std::chrono::steady_clock::now();
  // The store path is compared on each call, so a cached address is reused only for the same
  // store.
  const std::string store = kest_store_path();
  if (have && store == cached_store && now - when < std::chrono::seconds(30)) return cached;
  std::string ip;
  {
    Database db;
    // The configured "appliance"/"ip" value takes precedence. The interfaces are scanned only when
    // that value is missing or empty.
    getdb_kestcfg(db, "appliance", "ip", ip);
  }
  if (ip.empty()) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
      for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        // Only IPv4 addresses on interfaces that are not loopback count; the first one found wins.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        if ((a->ifa_flags & IFF_LOOPBACK) != 0) continue;
        // INET_ADDRSTRLEN leaves room for a dotted quad and its NUL.
        char buf[INET_ADDRSTRLEN] = {};
        auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) != nullptr) {
          ip = buf;
          break;
        }
      }
      freeifaddrs(list);
    }
  }
  // An empty result is cached too. When neither source yields an address, the lookup is tried
  // again only after 30 s.
  cached = ip;
  cached_store = store;
  when = now;
  have = true;
  return cached;
}

// Defines deletedb_<table>, which removes every row of the device and then notes the table as
// replaced. For example, KEST_DELETE(cpustat) runs "DELETE FROM cpustat WHERE guid = ?1". For
// tables outside figures_table, such as topprocess or dmiinfo, the note step does nothing.
#define KEST_DELETE(kind)                                                          \
  bool deletedb_##kind(Database& db, const std::string& key) {                     \
    const bool ok = delete_rows(db, "DELETE FROM " #kind " WHERE guid = ?1", key); \
    return stored_replace(db, ok, key, #kind);                                     \
  }
KEST_DELETE(topprocess)
KEST_DELETE(cpustat)
KEST_DELETE(memstat)
KEST_DELETE(diskstat)
KEST_DELETE(networkstat)
KEST_DELETE(partitioninfo)
KEST_DELETE(meminfo)
KEST_DELETE(cpuinfo)
KEST_DELETE(pciinfo)
KEST_DELETE(usbinfo)
KEST_DELETE(dmiinfo)
#undef KEST_DELETE

bool insertdb_diskfree(Database& db, const std::string& key, const std::string& name,
                       std::uint64_t free_bytes, std::uint64_t total_bytes,
                       const std::string& mount, const std::string& fstype) {
  // Bound directly rather than through insert_row, because two columns are integers.
  Stmt st = db.statement(
      "INSERT INTO diskfree(guid, name, free, total, mount, fstype, ts) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!st) return false;
  // Store integers are signed 64-bit; no filesystem holds 2^63 bytes.
  const bool ok = st.text(1, key)
                      .text(2, name)
                      .integer(3, static_cast<std::int64_t>(free_bytes))
                      .integer(4, static_cast<std::int64_t>(total_bytes))
                      .text(5, mount)
                      .text(6, fstype)
                      .integer(7, db.stamp())
                      .run();
  // The listener's row carries the unsigned values as decimal text, taken from the arguments
  // rather than from the signed casts.
  return stored_rows(
      db, ok, key, "diskfree",
      {name, std::to_string(free_bytes), std::to_string(total_bytes), mount, fstype});
}

bool insertdb_directoryusage(Database& db, const std::string& key, const std::string& name,
                             std::uint64_t used_bytes) {
  // directoryusage is not a figures table, so this write is never noted for the listener.
  Stmt st = db.statement(
      "INSERT INTO directoryusage(guid, name, used_bytes, ts) VALUES (?1, ?2, ?3, ?4)");
  if (!st) return false;
  // Store integers are signed 64-bit; byte counts above 2^63 do not occur.
  return st.text(1, key)
      .text(2, name)
      .integer(3, static_cast<std::int64_t>(used_bytes))
      .integer(4, db.stamp())
      .run();
}

bool insertdb_topprocess(Database& db, const std::string& key, const std::string& f1,
                         const std::string& f2, const std::string& f3, const std::string& f4,
                         const std::string& f5, const std::string& f6, const std::string& f7,
                         const std::string& f8) {
  // The eight texts fill ?2..?9 in argument order and the stamp fills ?10. This write is not noted
  // for the listener.
  return insert_row(db,
                    "INSERT INTO topprocess(guid, pid, name, parent_pid, priority, f5, "
                    "pagefile_bytes, cpu, elapsed, ts) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)",
                    key, {&f1, &f2, &f3, &f4, &f5, &f6, &f7, &f8});
}

bool insertdb_devicestat(Database& db, const std::string& key, const std::string& f1,
                         const std::string& f2, const std::string& f3, const std::string& f4,
                         const std::string& f5, const std::string& f6) {
  // The six texts fill ?2..?7 and the stamp fills ?8.
  return insert_row(db,
                    "INSERT INTO devicestat(guid, device_id, transfers, read_bytes, write_bytes, "
                    "avg_read_bytes, avg_write_bytes, ts) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)",
                    key, {&f1, &f2, &f3, &f4, &f5, &f6});
}

bool insertdb_mpstat(Database& db, const std::string& key, const std::string& f1,
                     const std::string& f2, const std::string& f3, const std::string& f4,
                     const std::string& f5, const std::string& f6, const std::string& f7,
                     const std::string& f8, const std::string& f9) {
  // The nine texts fill ?2..?10 and the stamp fills ?11.
  return insert_row(db,
                    "INSERT INTO mpstat(guid, processor, user_time, f3, processor_time, f5, "
                    "interrupt_time, f7, idle_time, interrupts, ts) "
                    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)",
                    key, {&f1, &f2, &f3, &f4, &f5, &f6, &f7, &f8, &f9});
}

bool insertdb_vmstat(Database& db, const std::string& key, const std::uint64_t (&counters)[14]) {
  // Every counter is an integer column, so insert_row, which binds only texts, is not used here.
  Stmt st = db.statement(
      "INSERT INTO vmstat(guid, processor_queue, c2, virtual_used, available_bytes, c5, "
      "cache_bytes, c7, c8, pages_input, pages_output, file_read_bytes, file_write_bytes, "
      "interrupts, context_switches, ts) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)");
  if (!st) return false;
  st.text(1, key);
  // counters[0] goes to ?2 and counters[13] to ?15, in array order, leaving ?16 for the stamp.
  for (int i = 0; i < 14; ++i) st.integer(i + 2, static_cast<std::int64_t>(counters[i]));
  return st.integer(16, db.stamp()).run();
}

bool insertdb_cpustat(Database& db, const std::string& key, const std::string& cpu,
                      const std::string& load, const std::string& temperature) {
  const bool ok = insert_row(
      db, "INSERT INTO cpustat(guid, cpu, load, temperature, ts) VALUES (?1,?2,?3,?4,?5)", key,
      {&cpu, &load, &temperature});
  // The listener's row lists the values in the same order as the table's columns.
  return stored_rows(db, ok, key, "cpustat", {cpu, load, temperature});
}

bool insertdb_sensor_data(Database& db, const std::string& key, int& kind, int& measure,
                          const std::string& value) {
  // `kind` and `measure` are taken by reference but only read. The listener receives them as
  // decimal text.
  Stmt st = db.statement(
      "INSERT INTO sensor_data(guid, kind, measure, value, ts) VALUES (?1,?2,?3,?4,?5)");
  if (!st) return false;
  const bool ok = st.text(1, key)
                      .integer(2, kind)
                      .integer(3, measure)
                      .text(4, value)
                      .integer(5, db.stamp())
                      .run();
  return stored_rows(db, ok, key, "sensor_data",
                     {std::to_string(kind), std::to_string(measure), value});
}

bool insertdb_memstat(Database& db, const std::string& key, const std::string& used_percent,
                      const std::string& total_mb, const std::string& free_mb) {
  // The listener's row follows the column order: used_percent, total_mb, free_mb.
  const bool ok = insert_row(
      db, "INSERT INTO memstat(guid, used_percent, total_mb, free_mb, ts) VALUES (?1,?2,?3,?4,?5)",
      key, {&used_percent, &total_mb, &free_mb});
  return stored_rows(db, ok, key, "memstat", {used_percent, total_mb, free_mb});
}

bool insertdb_diskstat(Database& db, const std::string& key, const std::string& device,
                       const std::string& reads, const std::string& writes,
                       const std::string& used_percent, const std::string& temperature) {
  // The listener's row follows the column order, starting with the device name.
  const bool ok =
      insert_row(db,
                 "INSERT INTO diskstat(guid, device, reads, writes, used_percent, temperature, "
                 "ts) VALUES (?1,?2,?3,?4,?5,?6,?7)",
                 key, {&device, &reads, &writes, &used_percent, &temperature});
  return stored_rows(db, ok, key, "diskstat", {device, reads, writes, used_percent, temperature});
}

bool insertdb_networkstat(Database& db, const std::string& key, const std::string& interface,
                          const std::string& utilisation, const std::string& sent_bytes,
                          const std::string& received_bytes) {
  // The listener's row follows the column order, starting with the interface name.
  const bool ok = insert_row(db,
                             "INSERT INTO networkstat(guid, interface, utilisation, sent_bytes, "
                             "received_bytes, ts) VALUES (?1,?2,?3,?4,?5,?6)",
                             key, {&interface, &utilisation, &sent_bytes, &received_bytes});
  return stored_rows(db, ok, key, "networkstat",
                     {interface, utilisation, sent_bytes, received_bytes});
}

bool insertdb_partitioninfo(Database& db, const std::string& key, const std::string& disk,
                            const std::string& partition, const std::string& used_percent) {
  // The listener's row follows the column order: disk, partition, used_percent.
  const bool ok = insert_row(
      db,
      "INSERT INTO partitioninfo(guid, disk, partition, used_percent, ts) VALUES (?1,?2,?3,?4,?5)",
      key, {&disk, &partition, &used_percent});
  return stored_rows(db, ok, key, "partitioninfo", {disk, partition, used_percent});
}

namespace {
bool insert_plain(Database& db, const char* sql, const std::string& key,
                  const std::vector<const std::string*>& texts) {
  // Works like insert_row but binds no stamp, for tables without a ts column.
  Stmt st = db.statement(sql);
  if (!st) return false;
  int pos = 1;
  st.text(pos++, key);
  for (const std::string* t : texts) st.text(pos++, *t);
  return st.run();
}
std::vector<const std::string*> padded(const std::vector<std::string>& v, std::size_t n) {
  // Always returns exactly `n` pointers. Missing entries point to a static empty string and
  // entries beyond `n` are dropped. For example, 5 values with n = 8 give 5 pointers into `v` and
  // 3 to kEmpty. The pointers into `v` are valid only while `v` lives.
  static const std::string kEmpty;
  std::vector<const std::string*> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(i < v.size() ? &v[i] : &kEmpty);
  return out;
}
}  // namespace

bool insertdb_meminfo(Database& db, const std::string& key, const std::vector<std::string>& f8) {
  // Always fills eight columns, whatever the length of `f8`.
  return insert_plain(db,
                      "INSERT INTO meminfo(guid, f1, f2, f3, f4, f5, f6, f7, f8) "
                      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)",
                      key, padded(f8, 8));
}

bool insertdb_cpuinfo(Database& db, const std::string& key, const std::vector<std::string>& f10) {
  // Always fills ten columns, whatever the length of `f10`.
  return insert_plain(db,
                      "INSERT INTO cpuinfo(guid, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10) "
                      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)",
                      key, padded(f10, 10));
}

bool insertdb_pciinfo(Database& db, const std::string& key, const std::string& a,
                      const std::string& b, const std::string& c) {
  // Three texts at ?2..?4, with no stamp and no listener note.
  return insert_plain(db, "INSERT INTO pciinfo(guid, a, b, c) VALUES (?1,?2,?3,?4)", key,
                      {&a, &b, &c});
}

bool insertdb_usbinfo(Database& db, const std::string& key, const std::string& a,
                      const std::string& b, const std::string& c) {
  // Same shape as pciinfo.
  return insert_plain(db, "INSERT INTO usbinfo(guid, a, b, c) VALUES (?1,?2,?3,?4)", key,
                      {&a, &b, &c});
}

bool insertdb_dmiinfo(Database& db, const std::string& key, const std::string& a,
                      const std::string& b) {
  // Two texts at ?2..?3.
  return insert_plain(db, "INSERT INTO dmiinfo(guid, a, b) VALUES (?1,?2,?3)", key, {&a, &b});
}

bool insertdb_package(Database& db, const std::string& key, const std::string& name, bool flag) {
  Stmt st = db.statement("INSERT INTO packages(guid, name, flag) VALUES (?1,?2,?3)");
  if (!st) return false;
  // The flag is stored as 1 or 0.
  return st.text(1, key).text(2, name).integer(3, flag ? 1 : 0).run();
}

bool getdb_processmonitor(Database& db, const std::string& key,
                          std::vector<kest_process_monitor_t>& list) {
  // The comparison `match_on = 'args'` comes back as an integer and becomes the record's last
  // field: true only when the watch matches on arguments. Results are appended in id order.
  Stmt st = db.statement(
      "SELECT pid, name, liveness, match_on = 'args' FROM process_monitor "
      "WHERE guid = ?1 ORDER BY id");
  if (!st) return false;
  st.text(1, key);
  while (st.row()) list.push_back({st.text_at(0), st.text_at(1), st.text_at(2), st.int_at(3) != 0});
  return st.done();
}

bool updatedb_processid(Database& db, const std::string& key, const std::string& old_pid,
                        const std::string& name, const std::string& liveness,
                        const std::string& new_pid) {
  // One record only: two watched records may share a name and an old id.
  return exec_texts(db,
                    "UPDATE process_monitor SET pid = ?5, liveness = ?4 WHERE id = (SELECT id "
                    "FROM process_monitor WHERE guid = ?1 AND pid = ?2 AND name = ?3 "
                    "ORDER BY id LIMIT 1)",
                    {&key, &old_pid, &name, &liveness, &new_pid});
}

bool insertdb_processhealth(Database& db, const std::string& key, const std::string& pid,
                            const std::string& name, const std::string& cpu, const std::string& mem,
                            const std::string& liveness) {
  const bool ok = insert_row(db,
                             "INSERT INTO processhealth(guid, pid, name, cpu, mem, liveness, ts) "
                             "VALUES (?1,?2,?3,?4,?5,?6,?7)",
                             key, {&pid, &name, &cpu, &mem, &liveness});
  // When there is no pending record (outside a job, or with no listener), the watch lookup below
  // is skipped.
  if (!ok || job_stored(db) == nullptr) return ok;
  // The row names the process as the device printed it; the listener knows
  // it by the watched name, that of the watch with this pid.
  std::vector<std::string> watches;
  // A failed lookup is not checked; `watches` then stays empty and nothing is noted. Each watch
  // with this pid gets its own entry, so two watches on one pid give two entries.
  read_texts(db, "SELECT name FROM process_monitor WHERE guid = ?1 AND pid = ?2 ORDER BY id",
             {&key, &pid}, watches);
  stored(db, key, [&](JobCommit& j) {
    for (std::string& w : watches)
      j.processes.push_back({std::move(w), liveness == "1", pid, cpu, mem});
  });
  return ok;
}

bool setdb_processliveness(Database& db, const std::string& key, const std::string& pid,
                           const std::string& name, const std::string& liveness) {
  const bool ok =
      exec_texts(db,
                 "UPDATE process_monitor SET liveness = ?4 WHERE guid = ?1 AND pid = ?2 "
                 "AND name = ?3",
                 {&key, &pid, &name, &liveness});
  // The change is noted only when a record actually changed. The cpu and mem fields are left empty
  // because this call does not know them.
  if (ok && db.changes() > 0) {
    stored(db, key, [&](JobCommit& j) {
      j.processes.push_back({name, liveness == "1", pid, "", ""});
    });
  }
  return ok;
}

// By device and pid: a health row carries the name the device printed
// (top's command name), which need not be the watched pattern.
bool deletedb_processhealth(Database& db, const std::string& key, const std::string& pid,
                            const std::string& /*name*/) {
  // `name` is ignored, so every health row of the device with this pid is removed.
  return exec_texts(db, "DELETE FROM processhealth WHERE guid = ?1 AND pid = ?2", {&key, &pid});
}

bool getdb_services_names(Database& db, const std::string& key, std::vector<std::string>& names) {
  // Names are appended in insertion order, without clearing `names`.
  return read_texts(db, "SELECT name FROM services WHERE guid = ?1 ORDER BY rowid", {&key}, names);
}

bool setdb_servicestatus(Database& db, const std::string& key, std::string& name, int status) {
  Stmt st = db.statement("UPDATE services SET status = ?3, ts = ?4 WHERE guid = ?1 AND name = ?2");
  if (!st) return false;
  // Status and time are set together. The listener hears only when a service row matched, and only
  // status 1 counts as running.
  const bool ok = st.text(1, key).text(2, name).integer(3, status).integer(4, db.stamp()).run();
  if (ok && db.changes() > 0) {
    stored(db, key, [&](JobCommit& j) { j.services.emplace_back(name, status == 1); });
  }
  return ok;
}

namespace {
// Sets the device's figure `name` to `value`, or adds 1 to it (`count`),
// with the time `at` (ms; 0: now).
bool set_state(Database& db, const std::string& key, const std::string& name,
               const std::string& value, bool count = false, std::int64_t at = 0) {
  // In count mode a new row starts at '1' and an existing one goes from its integer value to that
  // value plus one, stored as text (for example '4' becomes '5'). In count mode ?3 is never bound
  // and `value` is ignored.
  Stmt st = db.statement(
      count ? "INSERT INTO daemon_state(guid, key, value, ts) VALUES (?1, ?2, '1', ?4) "
              "ON CONFLICT(guid, key) DO UPDATE SET value = "
              "CAST(CAST(daemon_state.value AS INTEGER) + 1 AS TEXT), "
              "ts = excluded.ts"
            : "INSERT INTO daemon_state(guid, key, value, ts) VALUES (?1, ?2, ?3, ?4) "
              "ON CONFLICT(guid, key) DO UPDATE SET value = excluded.value, ts = excluded.ts");
  if (!st) return false;
  st.text(1, key).text(2, name);
  if (!count) st.text(3, value);
  // `at` = 0 stands for now; any other value is used as given.
  return st.integer(4, at != 0 ? at : now_ms()).run();
}
}  // namespace

bool record_poll_status(Database& db, const std::string& key, bool success,
                        const std::string& failure) {
  // Each write runs even after an earlier one failed, because set_state is called before `&& ok`
  // is checked.
  bool ok = true;
  if (success) ok = set_state(db, key, "last_success", "") && ok;
  if (!failure.empty()) ok = set_state(db, key, "last_failure", failure) && ok;
  // The poll is noted only when every write succeeded. A failed poll with no failure text writes
  // nothing but is still noted, with success false.
  if (ok) {
    stored(db, key, [&](JobCommit& j) {
      j.polled = true;
      j.success = success;
      j.failure = failure;
    });
  }
  return ok;
}

std::string kest_this_process() {
  char host[256] = {};
  // The size minus one keeps a NUL terminator. If the name cannot be read the host part is empty,
  // which gives " <pid>".
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(host) + " " + std::to_string(getpid());
}

bool record_heartbeat(Database& db) {
  // The failure counts are read before anything is written, so failures of this heartbeat's own
  // writes show up only in the next heartbeat.
  const StoreFailures failures = store_failures();
  kest_store_sync_clock(db);
  if (!db.db_begin_tx()) return false;
  const std::string beat = kest_this_process();
  const std::string poller = kPollerPrefix + kest_poller_id();
  // The guid "" holds the daemon-wide rows; the poller's own rows sit under its prefixed id. Every
  // write is attempted, and any failure rolls the whole set back.
  bool ok = set_state(db, "", "heartbeat", beat);
  ok = set_state(db, poller, "heartbeat", beat) && ok;
  ok = set_state(db, poller, "clock_offset_ms", std::to_string(kest_store_clock_offset_ms())) && ok;
  ok = set_state(db, "", "version", KEST_VERSION) && ok;
  ok = set_state(db, poller, "version", KEST_VERSION) && ok;
  if (failures.count > 0) {
    // Stamped with the time of the last failure, not of this heartbeat.
    ok = set_state(db, "", "store_failures", std::to_string(failures.count), false,
                   failures.last_ms) &&
         ok;
    ok = set_state(db, "", "last_store_failure", failures.last, false, failures.last_ms) && ok;
  }
  if (!ok) {
    db.db_rollback();
    return false;
  }
  return db.db_commit();
}

bool record_pass(Database& db, std::int64_t started_ms, std::int64_t duration_ms, int polled,
                 int skipped, int pollintv) {
  if (!db.db_begin_tx()) return false;
  bool ok = true;
  // The daemon-wide rows (the last pass of any poller) and this poller's own.
  for (const std::string& guid : {std::string(), kPollerPrefix + kest_poller_id()}) {
    ok = set_state(db, guid, "last_pass_ms", std::to_string(duration_ms), false, started_ms) && ok;
    ok = set_state(db, guid, "last_pass_polled", std::to_string(polled), false, started_ms) && ok;
    ok = set_state(db, guid, "last_pass_skipped", std::to_string(skipped), false, started_ms) && ok;
    ok = set_state(db, guid, "last_pass_pollintv", std::to_string(pollintv), false, started_ms) &&
         ok;
    // The interval is in seconds and is widened before multiplying. With pollintv 60, a 61000 ms
    // pass counts as an overrun: it records last_overrun_ms and adds one to "overruns".
    if (duration_ms > static_cast<std::int64_t>(pollintv) * 1000) {
      ok = set_state(db, guid, "last_overrun_ms", std::to_string(duration_ms), false, started_ms) &&
           ok;
      ok = set_state(db, guid, "overruns", "", true, started_ms) && ok;
    }
  }
  if (!ok) {
    db.db_rollback();
    return false;
  }
  return db.db_commit();
}

bool add_skipped_poll(Database& db, const std::string& key) {
  // Both counters are always attempted, the device's first. False if either write failed.
  const bool device = set_state(db, key, "skipped", "", true);
  return set_state(db, "", "skipped", "", true) && device;
}

bool prune_daemon_state(Database& db) {
  // A poller's rows go together, once its heartbeat is a day old: its
  // "status" row is written once at start and must not go while it runs.
#define KEST_ORPHAN_STATE                                                                   \
  "guid <> '' AND guid NOT IN (SELECT guid FROM devices) AND (guid NOT LIKE 'poller:%' OR " \
  "guid NOT IN (SELECT b.guid FROM daemon_state b WHERE b.key = 'heartbeat' AND b.ts >= ?1))"
  // Looked for first: a read never waits for another writer, and there is
  // rarely anything to remove.
  bool orphans = false;
  {
    Stmt st =
        db.statement("SELECT count(*) FROM (SELECT 1 FROM daemon_state WHERE " KEST_ORPHAN_STATE
                     " LIMIT 1) AS orphan");
    if (!st) return false;
    // The cutoff ?1 is now minus kPollerSilentMs. Because of LIMIT 1 the count is 0 or 1. Rows
    // with the guid '' are never matched.
    orphans = st.integer(1, now_ms() - kPollerSilentMs).row() && st.int_at(0) != 0;
  }
  if (!orphans) return true;
  Stmt del = db.statement("DELETE FROM daemon_state WHERE " KEST_ORPHAN_STATE);
#undef KEST_ORPHAN_STATE
  // The cutoff is computed again here, just before the delete.
  return del && del.integer(1, now_ms() - kPollerSilentMs).run();
}

bool record_poller_status(Database& db, bool on) {
  // Written under the poller's own prefixed id; "off" makes other pollers treat its name as free.
  return set_state(db, kPollerPrefix + kest_poller_id(), "status", on ? "on" : "off");
}

std::string kest_poller_id() {
  // A non-empty KEST_POLLER wins. Otherwise the host name is used, and "localhost" when that is
  // unavailable or empty.
  const char* env = std::getenv("KEST_POLLER");
  if (env != nullptr && *env != '\0') return env;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "localhost";
  return host;
}

namespace {

// True when the process a heartbeat names ("<host> <pid>") may still run:
// always for another host; on this host, when that pid is a running
// kestresourcemon (a pid of a poller that crashed may have been reused).
bool may_run(const std::string& beat) {
  const std::string me = kest_this_process();
  const std::size_t space = beat.rfind(' ');
  // The host is everything before the last space; a beat with no space is taken whole as the host.
  const std::string host = space == std::string::npos ? beat : beat.substr(0, space);
  if (host != me.substr(0, me.rfind(' '))) return true;
  const std::string pid = space == std::string::npos ? "" : beat.substr(space + 1);
  // The pid must be all digits, which keeps the path inside /proc/<pid>. An empty or malformed pid
  // from this host counts as not running.
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return false;
  std::ifstream comm("/proc/" + pid + "/comm");
  std::string name;
  // For example, the beat "alpha 4242" read on host alpha counts as running only when
  // /proc/4242/comm holds exactly "kestresourcemon".
  return std::getline(comm, name) && name == "kestresourcemon";
}

}  // namespace

int claim_poller_name(Database& db, const std::string& poller, std::int64_t now_ms,
                      std::int64_t fresh_ms, std::string& holder) {
  // Returns 1 once the name is taken, 0 when a live holder keeps it (its beat is put in `holder`),
  // and -1 on a store error or after three lost races.
  const std::string guid = kPollerPrefix + poller;
  const std::string me = kest_this_process();
  // Read, decide, then take it only if the row is still as read: two
  // pollers starting together under one name cannot both take it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Stmt st = db.statement(
        "SELECT h.value, h.ts, COALESCE((SELECT s.value FROM daemon_state s WHERE s.guid = h.guid "
        "AND s.key = 'status'), '') FROM daemon_state h WHERE h.guid = ?1 AND h.key = "
        "'heartbeat'");
    if (!st) return -1;
    st.text(1, guid);
    const bool found = st.row();
    if (!found && !st.done()) return -1;
    const std::string beat = found ? st.text_at(0) : "";
    const std::int64_t ts = found ? st.int_at(1) : 0;
    const bool off = found && st.text_at(2) == "off";
    // The name stays with the holder only if all of these are true: a row exists, its status is
    // not "off", its heartbeat is newer than now − fresh_ms, the beat is not ours, and its process
    // may still run.
    if (found && !off && ts > now_ms - fresh_ms && beat != me && may_run(beat)) {
      holder = beat;
      return 0;
    }
    // The update applies only if the value and ts are still as read. The insert does nothing if
    // another poller inserted first. Either way, zero changed rows sends the loop round to read
    // again.
    Stmt take = db.statement(
        found ? "UPDATE daemon_state SET value = ?2, ts = ?3 WHERE guid = ?1 AND key = "
                "'heartbeat' AND value = ?4 AND ts = ?5"
              : "INSERT INTO daemon_state(guid, key, value, ts) VALUES (?1, 'heartbeat', ?2, ?3) "
                "ON CONFLICT(guid, key) DO NOTHING");
    if (!take) return -1;
    take.text(1, guid).text(2, me).integer(3, now_ms);
    if (found) take.text(4, beat).integer(5, ts);
    if (!take.run()) return -1;
    if (db.changes() > 0) return 1;
  }
  return -1;
}

int live_pollers(Database& db, const std::string& poller, std::int64_t now_ms,
                 std::int64_t fresh_ms) {
  // Counts the other pollers whose heartbeat is newer than now − fresh_ms and whose status is not
  // "off", plus one for this poller.
  const std::string me = kPollerPrefix + poller;
  Stmt st = db.statement(
      "SELECT count(*) FROM daemon_state h WHERE h.guid LIKE 'poller:%' AND h.guid <> ?1 "
      "AND h.key = 'heartbeat' AND h.ts > ?2 AND NOT EXISTS (SELECT 1 FROM daemon_state s "
      "WHERE s.guid = h.guid AND s.key = 'status' AND s.value = 'off')");
  // On a store error the answer is 1, as if this poller were alone.
  if (!st || !st.text(1, me).integer(2, now_ms - fresh_ms).row()) return 1;
  return 1 + static_cast<int>(st.int_at(0));
}

namespace {

// `ids` as a JSON array of strings: the list a set-based statement reads
// as a table.
std::string json_array(const std::vector<std::string>& ids) {
  std::string out = "[";
  char code[8];
  for (const std::string& id : ids) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (const char ch : id) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += ch;
      } else if (c < 0x20) {
        std::snprintf(code, sizeof code, "\\u%04x", c);
        out += code;
      } else {
        out += ch;
      }
    }
    out += '"';
  }
  return out + "]";
}

// The claim of one pass in one statement, whatever the number of devices:
// of the devices listed (?1, in order), those `poller` (?2) holds first,
// then those whose lease is free or expired (before ?4), up to ?3 of them,
// are leased to it until ?5. Taking one that another poller took meanwhile
// changes nothing (the upsert's WHERE); the devices it got are returned.
// The two texts differ only in how the list becomes a table.
#define KEST_CLAIM_AFTER_WANTED                                                              \
  "candidates AS (SELECT w.guid, w.ord, CASE WHEN l.poller = ?2 THEN 0 ELSE 1 END AS later " \
  "FROM wanted w LEFT JOIN device_leases l ON l.guid = w.guid "                              \
  "WHERE l.guid IS NULL OR l.poller = ?2 OR l.expires < ?4), "                               \
  "chosen AS (SELECT guid FROM candidates ORDER BY later, ord LIMIT ?3) "                    \
  "INSERT INTO device_leases(guid, poller, expires) "                                        \
  "SELECT guid, CAST(?2 AS TEXT), CAST(?5 AS BIGINT) FROM chosen WHERE true "                \
  "ON CONFLICT(guid) DO UPDATE SET poller = excluded.poller, expires = excluded.expires "    \
  "WHERE device_leases.poller = excluded.poller OR device_leases.expires < ?4 "              \
  "RETURNING guid"
// json_each yields each element's zero-based index as `key`, and that index serves as the order.
constexpr const char* kClaimSqlite =
    "WITH wanted(guid, ord) AS (SELECT value, key FROM json_each(?1)), " KEST_CLAIM_AFTER_WANTED;
// WITH ORDINALITY numbers the elements from 1. Only the relative order is used.
constexpr const char* kClaimPostgresql =
    "WITH wanted(guid, ord) AS (SELECT value, ord FROM json_array_elements_text(CAST(?1 AS json)) "
    "WITH ORDINALITY AS w(value, ord)), " KEST_CLAIM_AFTER_WANTED;
#undef KEST_CLAIM_AFTER_WANTED
// Every other lease of the poller (?1) goes back: those beyond its share,
// and those of devices no longer listed (?2).
constexpr const char* kReleaseSqlite =
    "DELETE FROM device_leases WHERE poller = ?1 AND guid NOT IN (SELECT value FROM "
    "json_each(?2))";
// Same release as kReleaseSqlite, reading the list through json_array_elements_text.
constexpr const char* kReleasePostgresql =
    "DELETE FROM device_leases WHERE poller = ?1 AND guid NOT IN (SELECT "
    "json_array_elements_text(CAST(?2 AS json)))";

}  // namespace

bool claim_devices(Database& db, const std::string& poller, const std::vector<std::string>& ids,
                   std::size_t share, std::int64_t now_ms, std::int64_t lease_ms,
                   std::vector<std::string>& held) {
  // `held` is cleared first and filled only after a successful commit, so on any failure it stays
  // empty.
  held.clear();
  if (!db.db_begin_tx()) return false;
  const bool pg = db.connection() != nullptr &&
                  db.connection()->engine() == kest::store::Connection::Engine::kPostgresql;
  std::set<std::string> got;
  const std::string listed = json_array(ids);
  // SQLite runs one writer at a time: one statement sees every other
  // claim. On PostgreSQL pollers claim at once, and devices another poller
  // took while this statement ran are lost to it: the statement is run
  // again (each run sees the others' committed claims) while this poller
  // holds less than its share, a few times at most.
  const int attempts = pg ? 4 : 1;
  // For example, with a share of 3 where a first run on PostgreSQL returns only 2 devices, further
  // runs try again, up to four in all. On SQLite there is only the one run.
  for (int attempt = 0; attempt < attempts && got.size() < share; ++attempt) {
    Stmt st = db.statement(pg ? kClaimPostgresql : kClaimSqlite);
    if (!st) {
      db.db_rollback();
      return false;
    }
    st.text(1, listed)
        .text(2, poller)
        .integer(3, static_cast<std::int64_t>(std::min<std::size_t>(share, INT64_MAX)))
        .integer(4, now_ms)
        .integer(5, now_ms + lease_ms);
    while (st.row()) got.insert(st.text_at(0));
    if (!st.done()) {
      db.db_rollback();
      return false;
    }
  }
  std::vector<std::string> kept;
  // `kept` keeps the devices in the order of `ids`, not in the order the set returns them.
  for (const std::string& id : ids) {
    if (got.count(id) != 0) kept.push_back(id);
  }
  Stmt release = db.statement(pg ? kReleasePostgresql : kReleaseSqlite);
  // The release runs in the same transaction as the claim. When `kept` is empty the list is "[]",
  // and every lease of this poller is given back.
  if (!release || !release.text(1, poller).text(2, json_array(kept)).run()) {
    db.db_rollback();
    return false;
  }
  if (!db.db_commit()) return false;
  held = std::move(kept);
  return true;
}

int renew_lease(Database& db, const std::string& guid, const std::string& poller,
                std::int64_t until_ms) {
  // A renewal never shortens a lease: expires becomes the later of its current value and until_ms.
  // Returns 1 while the poller holds the row, 0 when it does not, and -1 on a store error.
  Stmt st = db.statement(
      "UPDATE device_leases SET expires = CASE WHEN expires > ?3 THEN expires ELSE ?3 END "
      "WHERE guid = ?1 AND poller = ?2");
  if (!st || !st.text(1, guid).text(2, poller).integer(3, until_ms).run()) return -1;
  return db.changes() > 0 ? 1 : 0;
}

bool release_leases(Database& db, const std::string& poller) {
  return exec_texts(db, "DELETE FROM device_leases WHERE poller = ?1", {&poller});
}

bool leased_to_other(Database& db, const std::string& guid, const std::string& poller,
                     std::int64_t now_ms) {
  // Only a lease of another poller that has not yet expired counts. A store error reads as false.
  Stmt st =
      db.statement("SELECT 1 FROM device_leases WHERE guid = ?1 AND poller <> ?2 AND expires > ?3");
  return st && st.text(1, guid).text(2, poller).integer(3, now_ms).row();
}

bool holds_lease(Database& db, const std::string& guid, const std::string& poller,
                 std::int64_t now_ms) {
  // True only for this poller's lease that has not yet expired; a store error reads as false.
  Stmt st =
      db.statement("SELECT 1 FROM device_leases WHERE guid = ?1 AND poller = ?2 AND expires > ?3");
  return st && st.text(1, guid).text(2, poller).integer(3, now_ms).row();
}

int kest_get_ssh_dir_path(std::string& dir, std::string& aux) {
  Database db;
  std::string configured;
  // A non-empty configured ssh/dir wins. Otherwise the directory is placed next to the state
  // anchor: "/var/lib/kest/store.db" gives "/var/lib/kest/ssh", and an anchor with no slash gives
  // "./ssh".
  if (getdb_kestcfg(db, "ssh", "dir", configured) && !configured.empty()) {
    dir = configured;
  } else {
    const std::string store = kest_state_anchor();
    auto slash = store.find_last_of('/');
    dir = (slash == std::string::npos ? std::string(".") : store.substr(0, slash)) + "/ssh";
  }
  // Private to the daemon's user: it holds the login key and pinned host keys.
  mkdir(dir.c_str(), 0700);
  // The file of pinned host keys inside that directory. The function returns 0 in every case.
  aux = dir + "/known_hosts";
  return 0;
}

// ---------------------------------------------------------------------------
// Job fences, and what a job stored handed on at its commit.

namespace {
// The calling thread's job, while a JobFence lives on it.
struct JobState {
  // The device and poller that the fence checks on this thread.
  kest::store::FenceTarget fence;
  std::string ip, os, name;
  // Reset by describe, so the seconds reported to the listener count from that call.
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
};
thread_local JobState t_job;
thread_local bool t_in_job = false;
thread_local bool t_fenced = false;
// Indexed by FenceCheck, and all on at first. JobFence never resets them, so a setting carries
// over to later jobs on the same thread.
thread_local bool t_checks[3] = {true, true, true};

// The commit listener: set and cleared while no worker runs, read by every
// worker at each commit.
std::mutex g_listener_mu;
std::function<void(const JobCommit&)> g_listener;  // guarded by g_listener_mu
// Lets job_stored find out whether a listener is set without taking the mutex.
std::atomic<bool> g_listening{false};
}  // namespace

JobFence::JobFence(std::string guid, std::string poller) {
  // Clears whatever an earlier job on this thread left behind. An empty poller gives a job with no
  // fence, whose writes can still be noted.
  t_job = {};
  t_job.fence = {std::move(guid), std::move(poller)};
  t_in_job = true;
  t_fenced = !t_job.fence.poller.empty();
}

JobFence::~JobFence() {
  // Once the fence is gone, active_fence returns null and job_stored returns nothing.
  t_fenced = false;
  t_in_job = false;
  t_job = {};
}

void JobFence::describe(std::string ip, std::string os, std::string name) {
  t_job.ip = std::move(ip);
  t_job.os = std::move(os);
  t_job.name = std::move(name);
  t_job.began = std::chrono::steady_clock::now();
}

void kest_store_set_commit_listener(std::function<void(const JobCommit&)> listener) {
  std::lock_guard<std::mutex> lock(g_listener_mu);
  // An empty function turns noting off.
  g_listening.store(static_cast<bool>(listener));
  g_listener = std::move(listener);
}

namespace kest::store {

// The pointer refers to thread-local state and is valid only while the JobFence lives.
const FenceTarget* active_fence() { return t_fenced ? &t_job.fence : nullptr; }

bool fence_check_on(FenceCheck check) { return t_checks[static_cast<int>(check)]; }
void set_fence_check(FenceCheck check, bool on) { t_checks[static_cast<int>(check)] = on; }

bool fence_holds(Database& db, const FenceTarget& fence) {
  // FOR UPDATE: a poller taking the device over (claim_devices updates
  // this row) waits until this transaction ends, or has already committed.
  Stmt st =
      db.statement(db.connection() != nullptr && db.connection()->locks_rows()
                       ? "SELECT poller, expires FROM device_leases WHERE guid = ?1 FOR UPDATE"
                       : "SELECT poller, expires FROM device_leases WHERE guid = ?1");
  // A store error yields false. A device with no lease row counts as held.
  if (!st || !st.text(1, fence.guid).row()) return st && st.done();  // no lease: nobody else's
  // Held when the lease is this poller's, or when it has expired (expires ≤ now).
  return st.text_at(0) == fence.poller || st.int_at(1) <= now_ms();
}

JobCommit* job_stored(Database& db) {
  // One pending record per handle, made on first use for the job's device.
  if (!t_in_job || !g_listening.load()) return nullptr;
  if (!db.stored_) {
    db.stored_ = std::make_unique<JobCommit>();
    db.stored_->guid = t_job.fence.guid;
  }
  return db.stored_.get();
}

void job_stored_committed(Database& db) {
  // The record is moved off the handle first, so a second call finds nothing. Empty records, or
  // any outside a job, are dropped without being reported.
  std::unique_ptr<JobCommit> stored = std::move(db.stored_);
  if (!stored || stored->empty() || !t_in_job) return;
  stored->ip = t_job.ip;
  stored->os = t_job.os;
  stored->name = t_job.name;
  stored->seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t_job.began).count();
  // The listener is copied under the lock and called outside it, so a listener that runs long does
  // not hold the mutex.
  std::function<void(const JobCommit&)> listener;
  {
    std::lock_guard<std::mutex> lock(g_listener_mu);
    listener = g_listener;
  }
  if (listener) listener(*stored);
}

// Throws away whatever was noted since the last hand-off.
void job_stored_dropped(Database& db) { db.stored_.reset(); }

}  // namespace kest::store

bool job_may_act(Database& db) {
  const kest::store::FenceTarget* fence = kest::store::active_fence();
  // Acting is always allowed without a fence or with the before-action check off. Otherwise it
  // depends on the lease test.
  if (fence == nullptr || !fence_check_on(FenceCheck::kBeforeAction)) return true;
  return kest::store::fence_holds(db, *fence);
}
