#include <syslog.h>

#include <map>
#include <string>
#include <vector>

#include "kest_admin.h"
#include "store_internal.h"

namespace kest::store {

namespace {

// Version 1. Every per-device table refers to devices(guid) and goes with
// the device. Statistics rows carry ts, the time stored (ms since epoch).
const char* const kSchemaV1 = R"SQL(
CREATE TABLE kestcfg(
  section TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL,
  PRIMARY KEY(section, key));
CREATE TABLE devices(
  guid TEXT PRIMARY KEY, ip TEXT NOT NULL UNIQUE, os_name TEXT NOT NULL,
  hostname TEXT NOT NULL DEFAULT '', mac_address TEXT NOT NULL DEFAULT '',
  vendor TEXT NOT NULL DEFAULT '',
  ignore INTEGER NOT NULL DEFAULT 0, conn_status INTEGER NOT NULL DEFAULT 0,
  created INTEGER NOT NULL);
CREATE TABLE device_users(
  guid TEXT NOT NULL REFERENCES devices(guid) ON DELETE CASCADE,
  position INTEGER NOT NULL, domain TEXT NOT NULL DEFAULT '', username TEXT NOT NULL,
  password BLOB, PRIMARY KEY(guid, position));
CREATE TABLE process_monitor(
  id INTEGER PRIMARY KEY, guid TEXT NOT NULL REFERENCES devices(guid) ON DELETE CASCADE,
  pid TEXT NOT NULL, name TEXT NOT NULL, liveness TEXT NOT NULL);
CREATE INDEX process_monitor_guid ON process_monitor(guid);
CREATE TABLE services(
  guid TEXT NOT NULL REFERENCES devices(guid) ON DELETE CASCADE, name TEXT NOT NULL,
  status INTEGER, ts INTEGER, PRIMARY KEY(guid, name));
CREATE TABLE processhealth(
  guid TEXT NOT NULL REFERENCES devices(guid) ON DELETE CASCADE,
  pid TEXT, name TEXT, cpu TEXT, mem TEXT, liveness TEXT, ts INTEGER NOT NULL);
CREATE TABLE cpustat(guid TEXT NOT NULL REFERENCES devices(guid) ON DELETE CASCADE,
  cpu TEXT, load TEXT, temperature TEXT, ts INTEGER NOT NULL);
CREATE TABLE memstat(guid TEXT NOT NULL REFERENCES devices(guid) ON DELETE CASCADE,
  used_percent TEXT, total_mb TEXT, free_mb TEXT, ts INTEGER NOT NULL);
CREATE TABLE diskstat(guid TEXT NOT NULL REFERENCES devices(guid) ON DELETE CASCADE,
  device TEXT, reads TEXT, writes TEXT, used_percent TEXT, temperature TEXT,
  ts INTEGER NOT NULL);
CREATE TABLE networkstat(guid TEXT NOT NULL REFERENCES devices(guid) ON DELETE CASCADE,
  interface TEXT, utilisation TEXT, sent_bytes TEXT, received_bytes TEXT, ts INTEGER NOT NULL);
CREATE TABLE partitioninfo(guid TEXT NOT NULL REFERENCES devices(guid) ON DELETE CASCADE,
  disk TEXT, partition TEXT, used_percent TEXT, ts INTEGER NOT NULL);
CREATE TABLE sensor_data(guid TEXT NOT NULL REFERENCES devices(guid) ON DELETE CASCADE,
  kind INTEGER, measure INTEGER, value TEXT, ts INTEGER NOT NULL);
CREATE TABLE vmstat(guid TEXT NOT NULL REFERENCES devices(guid) ON DELETE CASCADE,
  processor_queue INTEGER, c2 INTEGER, virtual_used INTEGER, available_bytes INTEGER,
  c5 INTEGER, cache_bytes INTEGER, c7 INTEGER, c8 INTEGER, pages_input INTEGER,
  pages_output INTEGER, file_read_bytes INTEGER, file_write_bytes INTEGER,
  interrupts INTEGER, context_switches INTEGER, ts INTEGER NOT NULL);
CREATE TABLE topprocess(guid TEXT NOT NULL REFERENCES devices(guid) ON DELETE CASCADE,
  pid TEXT, name TEXT, parent_pid TEXT, priority TEXT, f5 TEXT, pagefile_bytes TEXT,
  cpu TEXT, elapsed TEXT, ts INTEGER NOT NULL);
CREATE TABLE devicestat(guid TEXT NOT NULL REFERENCES devices(guid) ON DELETE CASCADE,
  device_id TEXT, transfers TEXT, read_bytes TEXT, write_bytes TEXT, avg_read_bytes TEXT,
  avg_write_bytes TEXT, ts INTEGER NOT NULL);
CREATE TABLE mpstat(guid TEXT NOT NULL REFERENCES devices(guid) ON DELETE CASCADE,
  processor TEXT, user_time TEXT, f3 TEXT, processor_time TEXT, f5 TEXT,
  interrupt_time TEXT, f7 TEXT, idle_time TEXT, interrupts TEXT, ts INTEGER NOT NULL);
CREATE TABLE diskfree(guid TEXT NOT NULL REFERENCES devices(guid) ON DELETE CASCADE,
  name TEXT, free INTEGER, total INTEGER, mount TEXT, ts INTEGER NOT NULL);
CREATE TABLE directoryusage(guid TEXT NOT NULL REFERENCES devices(guid) ON DELETE CASCADE,
  name TEXT, used_bytes INTEGER, ts INTEGER NOT NULL);
CREATE TABLE meminfo(guid TEXT NOT NULL REFERENCES devices(guid) ON DELETE CASCADE,
  f1 TEXT, f2 TEXT, f3 TEXT, f4 TEXT, f5 TEXT, f6 TEXT, f7 TEXT, f8 TEXT);
CREATE TABLE cpuinfo(guid TEXT NOT NULL REFERENCES devices(guid) ON DELETE CASCADE,
  f1 TEXT, f2 TEXT, f3 TEXT, f4 TEXT, f5 TEXT, f6 TEXT, f7 TEXT, f8 TEXT, f9 TEXT, f10 TEXT);
CREATE TABLE pciinfo(guid TEXT NOT NULL REFERENCES devices(guid) ON DELETE CASCADE,
  a TEXT, b TEXT, c TEXT);
CREATE TABLE usbinfo(guid TEXT NOT NULL REFERENCES devices(guid) ON DELETE CASCADE,
  a TEXT, b TEXT, c TEXT);
CREATE TABLE dmiinfo(guid TEXT NOT NULL REFERENCES devices(guid) ON DELETE CASCADE,
  a TEXT, b TEXT);
CREATE TABLE packages(guid TEXT NOT NULL REFERENCES devices(guid) ON DELETE CASCADE,
  name TEXT, flag INTEGER);
CREATE INDEX cpustat_guid ON cpustat(guid);
CREATE INDEX memstat_guid ON memstat(guid);
CREATE INDEX diskstat_guid ON diskstat(guid, ts);
CREATE INDEX networkstat_guid ON networkstat(guid);
CREATE INDEX partitioninfo_guid ON partitioninfo(guid);
CREATE INDEX topprocess_guid ON topprocess(guid);
CREATE INDEX sensor_data_guid ON sensor_data(guid, ts);
CREATE INDEX vmstat_guid ON vmstat(guid, ts);
CREATE INDEX processhealth_guid ON processhealth(guid, ts);
CREATE INDEX devicestat_guid ON devicestat(guid, ts);
CREATE INDEX mpstat_guid ON mpstat(guid, ts);
CREATE INDEX diskfree_guid ON diskfree(guid, ts);
CREATE INDEX directoryusage_guid ON directoryusage(guid, ts);
CREATE INDEX sensor_data_ts ON sensor_data(ts);
CREATE INDEX vmstat_ts ON vmstat(ts);
CREATE INDEX processhealth_ts ON processhealth(ts);
CREATE INDEX devicestat_ts ON devicestat(ts);
CREATE INDEX mpstat_ts ON mpstat(ts);
CREATE INDEX diskfree_ts ON diskfree(ts);
CREATE INDEX directoryusage_ts ON directoryusage(ts);
CREATE INDEX diskstat_ts ON diskstat(ts);
-- A new store schedules at once; "pause" suspends the scheduler.
INSERT INTO kestcfg(section, key, value) VALUES ('kestresourcemon', 'runstate', 'run');
)SQL";

// Version 2: figures that only the daemon writes and kestctl reads. Rows
// are keyed by device ("" for the daemon itself) and name; ts is when the
// figure was last set (ms since epoch).
const char* const kSchemaV2 = R"SQL(
CREATE TABLE daemon_state(
  guid TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL, ts INTEGER NOT NULL,
  PRIMARY KEY(guid, key));
)SQL";

// Version 4: which poller polls which device (several pollers on one
// store); a lease runs until `expires` (ms since epoch).
const char* const kSchemaV4 = R"SQL(
CREATE TABLE device_leases(
  guid TEXT PRIMARY KEY REFERENCES devices(guid) ON DELETE CASCADE,
  poller TEXT NOT NULL, expires INTEGER NOT NULL);
CREATE INDEX device_leases_poller ON device_leases(poller);
)SQL";

// Version 5: each filesystem row says its type; a device may carry a name
// of the operator's (empty: the host's own, kept in hostname); a watched
// process is found by its command name ('name') or by its full command
// line ('args').
const char* const kSchemaV5 = R"SQL(
ALTER TABLE diskfree ADD COLUMN fstype TEXT NOT NULL DEFAULT '';
ALTER TABLE devices ADD COLUMN name TEXT NOT NULL DEFAULT '';
ALTER TABLE process_monitor ADD COLUMN match_on TEXT NOT NULL DEFAULT 'name';
)SQL";

// Version 3: every address in one canonical form (kest::admin::canonical_ip),
// so that one host cannot stand in the devices table twice under two
// spellings; the appliance/ip setting likewise. Two rows whose addresses
// become the same are both kept as they were (neither loses its rows or
// credentials) and the clash goes to syslog; text that is no address is
// left alone. Runs inside create_schema's transaction.
bool canonicalise_addresses(sqlite3* db, std::string& error) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes at bind time, so the binding does not depend on v
  // outliving the step. The explicit length keeps any embedded NUL.
  const auto bind_text = [](sqlite3_stmt* st, int pos, const std::string& v) {
    sqlite3_bind_text(st, pos, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  };
  // A NULL column reads as an empty string. The length comes from sqlite3_column_bytes, called
  // after sqlite3_column_text, so the text is taken whole rather than cut at the first NUL.
  const auto text = [](sqlite3_stmt* st, int col) {
    const unsigned char* t = sqlite3_column_text(st, col);
    return t == nullptr ? std::string()
                        : std::string(reinterpret_cast<const char*>(t),
                                      static_cast<std::size_t>(sqlite3_column_bytes(st, col)));
  };
  // canonical equals ip when canonical_ip rejects the text, so such a row is counted but never
  // rewritten.
  struct Device {
    std::string guid, ip, canonical;
  };
  std::vector<Device> devices;
  // Every row is counted, including rows already in canonical form. A count of 1 therefore means
  // no other row holds that form, so the UPDATE below cannot break the UNIQUE constraint on
  // devices.ip.
  std::map<std::string, int> uses;  // canonical form -> rows that have it
  sqlite3_stmt* st = nullptr;
  // All rows are read and counted before any UPDATE, so each decision sees the full set of
  // clashes. No SELECT is being stepped while the same table is changed.
  if (sqlite3_prepare_v2(db, "SELECT guid, ip FROM devices ORDER BY rowid", -1, &st, nullptr) !=
      SQLITE_OK) {
    error = sqlite3_errmsg(db);
    return false;
  }
  int rc;
  // rc keeps the last step's result, so a loop that ends on an error rather than SQLITE_DONE is
  // reported after the statement is finalised.
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    Device d;
    d.guid = text(st, 0);
    d.ip = text(st, 1);
    if (!kest::admin::canonical_ip(d.ip, d.canonical)) d.canonical = d.ip;
    ++uses[d.canonical];
    devices.push_back(std::move(d));
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) {
    error = sqlite3_errmsg(db);
    return false;
  }
  if (sqlite3_prepare_v2(db, "UPDATE devices SET ip = ?2 WHERE guid = ?1", -1, &st, nullptr) !=
      SQLITE_OK) {
    error = sqlite3_errmsg(db);
    return false;
  }
  bool ok = true;
  for (const Device& d : devices) {
    // Rows already canonical, and text that is no address, need no write.
    if (d.canonical == d.ip) continue;
    // Example: device A stored as spelling X and device B already stored as the canonical form C
    // of X. uses[C] is 2, so A keeps X and is logged, and B is untouched. When both rows need
    // rewriting, each gets its own warning.
    if (uses[d.canonical] > 1) {
      syslog(LOG_WARNING,
             "kest store: device %s keeps its address \"%s\": another device has the same "
             "address %s; remove one of them",
             d.guid.c_str(), d.ip.c_str(), d.canonical.c_str());
      continue;
    }
    // Parameters are bound by number (?1 guid, ?2 ip), so the order of these two calls does not
    // matter.
    bind_text(st, 1, d.guid);
    bind_text(st, 2, d.canonical);
    ok = sqlite3_step(st) == SQLITE_DONE;
    // Resetting lets the one prepared UPDATE be reused for the next device. Each pass binds both
    // parameters again.
    sqlite3_reset(st);
    if (!ok) {
      error = sqlite3_errmsg(db);
      // Breaking, rather than returning, lets the statement be finalised below first. The caller
      // rolls back any rows already updated.
      break;
    }
  }
  sqlite3_finalize(st);
  if (!ok) return false;

  // The appliance/ip setting gets the same canonical form, but there is no clash check because it
  // is a single value.
  if (sqlite3_prepare_v2(db, "SELECT value FROM kestcfg WHERE section = 'appliance' AND key = 'ip'",
                         -1, &st, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
    return false;
  }
  std::string appliance, canonical;
  const bool have = sqlite3_step(st) == SQLITE_ROW;
  if (have) appliance = text(st, 0);
  sqlite3_finalize(st);
  // Nothing to do when the setting is absent, is not an address, or is already canonical. Each of
  // these counts as success.
  if (!have || !kest::admin::canonical_ip(appliance, canonical) || canonical == appliance) {
    return true;
  }
  if (sqlite3_prepare_v2(db,
                         "UPDATE kestcfg SET value = ?1 WHERE section = 'appliance' AND key = 'ip'",
                         -1, &st, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
    return false;
  }
  bind_text(st, 1, canonical);
  ok = sqlite3_step(st) == SQLITE_DONE;
  if (!ok) error = sqlite3_errmsg(db);
  sqlite3_finalize(st);
  return ok;
}

}  // namespace

namespace {

// SQLite DDL in PostgreSQL's types: 64-bit integers (millisecond times),
// BYTEA for sealed passwords, and a rowid in every table, which SQLite has
// of itself and the calls order by.
std::string pg_types(std::string ddl) {
  // After each replacement the search resumes past the inserted text, so text just written is
  // never scanned again.
  const auto replace_all = [&ddl](const std::string& from, const std::string& to) {
    for (std::size_t at = ddl.find(from); at != std::string::npos;
         at = ddl.find(from, at + to.size())) {
      ddl.replace(at, from.size(), to);
    }
  };
  // This must run before the " INTEGER" rule. Otherwise "id INTEGER PRIMARY KEY" would become a
  // plain BIGINT key with no generated values, where SQLite numbers such a column itself.
  replace_all("INTEGER PRIMARY KEY", "BIGSERIAL PRIMARY KEY");
  // The leading space limits the match to a column type, e.g. "ts INTEGER NOT NULL" becomes "ts
  // BIGINT NOT NULL".
  replace_all(" INTEGER", " BIGINT");
  replace_all(" BLOB", " BYTEA");
  // For each CREATE TABLE, the first ");" after it closes that table's column list, and the rowid
  // column goes just before it. Example: "PRIMARY KEY(section, key));" becomes "PRIMARY
  // KEY(section, key), rowid BIGSERIAL);". ALTER TABLE statements gain no rowid.
  for (std::size_t at = ddl.find("CREATE TABLE"); at != std::string::npos;
       at = ddl.find("CREATE TABLE", at + 1)) {
    const std::size_t end = ddl.find(");", at);
    if (end == std::string::npos) break;
    ddl.insert(end, ", rowid BIGSERIAL");
  }
  return ddl;
}

}  // namespace

// PostgreSQL's counterpart of kestctl's authorizer: a session that set
// kest.readonly_state (kestctl's) cannot change the daemon's own rows.
const char* const kPgStateGuard = R"SQL(
CREATE OR REPLACE FUNCTION kest_daemon_state_guard() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF current_setting('kest.readonly_state', true) = 'on' THEN
    RAISE EXCEPTION 'daemon_state is written only by the daemon';
  END IF;
  RETURN NULL;
END $$;
CREATE TRIGGER daemon_state_guard BEFORE INSERT OR UPDATE OR DELETE OR TRUNCATE
  ON daemon_state FOR EACH STATEMENT EXECUTE FUNCTION kest_daemon_state_guard();
)SQL";

// Builds the complete current schema for a new PostgreSQL store. Version 3 adds no DDL, only a
// data pass, so it has no text here. The guard is plpgsql and is appended without translation.
std::string pg_schema_ddl() {
  return pg_types(kSchemaV1) + pg_types(kSchemaV2) + pg_types(kSchemaV4) + pg_types(kSchemaV5) +
         kPgStateGuard;
}

// from is the stored version. For example, 3 yields the version 4 and 5 texts, 4 yields only the
// version 5 text, and 5 or more yields an empty string.
std::string pg_schema_upgrade(int from) {
  return (from < 4 ? pg_types(kSchemaV4) : "") + (from < 5 ? pg_types(kSchemaV5) : "");
}

bool create_schema(sqlite3* db, std::string& error) {
  // sqlite3_exec runs every statement in a multi-statement text such as kSchemaV1. On failure, its
  // message is copied into error before being freed.
  auto exec = [&](const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      error = msg ? msg : "unknown error";
      sqlite3_free(msg);
      return false;
    }
    return true;
  };
  // On failure, error gets SQLite's message, and the statement is finalised on both paths.
  auto read_version = [&](int& version) {
    sqlite3_stmt* st = nullptr;
    bool ok = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK &&
              sqlite3_step(st) == SQLITE_ROW;
    if (ok) {
      version = sqlite3_column_int(st, 0);
    } else {
      error = sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    return ok;
  };
  // A current store needs no write lock to open.
  int version = 0;
  // When the version already matches, the function returns before taking any write lock.
  if (!read_version(version)) return false;
  if (version == kSchemaVersion) return true;
  // IMMEDIATE takes the write lock at once, so two processes opening an old store cannot both run
  // the upgrade.
  if (!exec("BEGIN IMMEDIATE")) return false;
  // The version is read again under the lock because another process may have upgraded the store
  // between the first read and BEGIN.
  if (!read_version(version)) {
    exec("ROLLBACK");
    return false;
  }
  bool ok = true;
  // A store written by a newer program is refused and left unchanged.
  if (version > kSchemaVersion) {
    error = "store schema version " + std::to_string(version) + " is newer than this program (" +
            std::to_string(kSchemaVersion) + ")";
    ok = false;
  } else {
    // Each step is guarded by the stored version, so a store at version 2 runs only the address
    // pass and versions 4 and 5. The first failure skips every later step.
    if (ok && version < 1) ok = exec(kSchemaV1);
    if (ok && version < 2) ok = exec(kSchemaV2);
    if (ok && version < 3) ok = canonicalise_addresses(db, error);
    if (ok && version < 4) ok = exec(kSchemaV4);
    if (ok && version < 5) ok = exec(kSchemaV5);
    // The new version is written in the same transaction, so a failed upgrade leaves the old
    // number alongside the old tables.
    if (ok) ok = exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
  }
  if (!ok) {
    // exec overwrites error if ROLLBACK itself fails, so the message of the step that failed is
    // saved and restored.
    std::string keep = error;
    exec("ROLLBACK");
    error = keep;
    return false;
  }
  return exec("COMMIT");
}

}  // namespace kest::store
