// Data-store access: the calls the daemon makes on the appliance's store.
//
// Every call takes the calling thread's own Database handle; a handle is
// never shared between threads. Results of the insert/delete/set calls are
// true on success, but the daemon relies only on their effect. Nothing here
// throws. Every statement is prepared with bound parameters.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct JobCommit;
class Database;

namespace kest::store {
struct PooledConnection;
class Connection;
class Stmt;
// The store layer's side of JobCommit (see JobFence).
JobCommit* job_stored(Database& db);
void job_stored_committed(Database& db);
void job_stored_dropped(Database& db);
}  // namespace kest::store

// A handle on the store (SQLite file named by KEST_STORE, else
// /var/lib/kest/kest.db). Constructing one takes a connection from the
// process's pool for that path (opening one when none is free and the
// bound allows: the schema is created or migrated then, once per
// connection); destroying it gives the connection back, open and with its
// prepared statements, after rolling back a transaction left open. When all
// connections are taken the constructor waits up to the busy timeout for
// one; then the handle is not ok(), error() is "store busy: no free
// connection" and last_busy() is true. A thread that already holds a
// store connection never waits for a second one (see
// kest_store_pool_set_size). A handle that failed to open answers every
// call with false / no rows; ok() and error() say why.
//
// On a thread that called kest_store_hold_between_calls(false) (the
// daemon's workers), a handle takes its connection at its first call
// instead, and kest_store_release_idle() gives back the connections of all
// the thread's handles that are not in a transaction; their next call
// takes one again. A worker calls it before every remote step, so a device
// that answers slowly holds no store connection while it is waited for.
class Database {
 public:
  static constexpr int kDefaultBusyMs = 30000;

  explicit Database(int busy_timeout_ms = kDefaultBusyMs);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Begins a write transaction: on SQLite it takes the write lock at once,
  // waiting for a writer that holds it (bounded by the busy timeout,
  // retried while it keeps failing busy up to twice that time).
  bool db_begin_tx();
  // COMMIT; also prunes add-only rows past their retention now and then.
  bool db_commit();
  bool db_rollback();

  // True while the handle holds a connection or may take one at its next
  // call (a released handle).
  bool ok() const { return conn_ != nullptr || released_; }
  const std::string& error() const { return error_; }
  // The store as it may be shown: a connection URI without its password.
  std::string path() const;
  // True when the last failure was the store being busy (locked, a lock
  // time-out): "store busy".
  bool last_busy() const { return last_busy_; }

  // Gives the connection back unless a transaction is open (see above).
  void release();
  bool in_transaction() const { return in_tx_; }
  // Rows changed by the last write: kept across the commit of a write that
  // a job fence wrapped in a transaction of its own.
  void keep_changes(long long n) { kept_changes_ = n; }
  // True while the handle holds a pooled connection.
  bool holds_connection() const { return pooled_ != nullptr; }

  // The connection held, of whichever engine (taken again when released);
  // null when none can be had (error() says why).
  kest::store::Connection* connection();
  // A prepared statement of the connection for one use; one that cannot be
  // prepared is false (error() says why).
  kest::store::Stmt statement(const char* sql);
  // Rows changed by the last statement that changed any.
  long long changes() const;
  // True when the last failure was a unique constraint (a duplicate row).
  bool last_was_duplicate() const;
  // Notes the connection's last failure as this handle's (error(),
  // last_busy()) and counts it as a store failure.
  void note_error(const char* what);
  // Time stamp for rows stored now: one stamp for a whole transaction, so
  // the rows of one pass share it.
  std::int64_t stamp() const;

 private:
  void open();
  bool confirm_fence();
  // Takes a connection again after release(); false when none can be had.
  bool retake();
  void maybe_prune();

  // The pooled connection this handle holds (null when not ok()): used by
  // this handle's thread alone until the destructor gives it back.
  kest::store::PooledConnection* pooled_ = nullptr;
  kest::store::Connection* conn_ = nullptr;  // pooled_'s connection, or null
  std::string path_;
  std::string error_;
  bool last_busy_ = false;
  bool in_tx_ = false;
  long long kept_changes_ = -1;  // see keep_changes; -1: none kept
  bool released_ = false;        // holds none now; takes one at the next call
  bool registered_ = false;      // in its thread's list for kest_store_release_idle
  std::int64_t tx_ts_ = 0;
  int busy_ms_;
  // What this handle's writes of a job stored and not yet committed (see
  // JobFence); handed on at the commit, dropped at a rollback.
  std::unique_ptr<JobCommit> stored_;

  friend JobCommit* kest::store::job_stored(Database& db);
  friend void kest::store::job_stored_committed(Database& db);
  friend void kest::store::job_stored_dropped(Database& db);
};

// Fencing of a device job's writes, in one place. While a JobFence lives on
// a thread, every store write made on that thread, through any Database
// handle (the result writer's transaction, the process and service
// monitors' own handles, the poll status), is bound to the lease of the
// job's device:
//  - db_begin_tx() confirms, inside the new transaction, that no other
//    poller holds the device's lease; on PostgreSQL it locks the lease row
//    (FOR UPDATE), so a take-over waits for the transaction or wins before
//    it. When another poller holds it, the transaction is rolled back and
//    db_begin_tx() fails with error() "the device's lease is held by another
//    poller";
//  - a write outside a transaction runs in a transaction of its own that is
//    confirmed the same way; so once the lease is lost, no write of the job
//    changes anything.
// A fence with an empty poller (a single poller, no leases) checks nothing.
// Fences do not nest; the object belongs to the thread that made it.
//
// The fence is also where a job's stored figures are handed on: what the
// job's writes stored reaches the commit listener (see below) right after
// the commit that stored it, and nothing of a write or transaction that
// failed, was rolled back or was refused by the fence.
class JobFence {
 public:
  JobFence(std::string guid, std::string poller);
  ~JobFence();
  JobFence(const JobFence&) = delete;
  JobFence& operator=(const JobFence&) = delete;
  // The job's device as the listener names it, once looked up (`name`:
  // what the device is called, "" for none); the job's duration is counted
  // from here.
  void describe(std::string ip, std::string os, std::string name = "");
};

// What one commit of a device job stored, as the store layer hands it on.
struct JobCommit {
  std::string guid;    // the job's device
  std::string ip, os;  // as JobFence::describe gave them ("" before)
  std::string name;    // likewise
  double seconds = 0;  // since describe(), at the commit
  // Statistics rows by table ("cpustat", "memstat", "networkstat",
  // "partitioninfo", "diskstat", "sensor_data"): the values of each row
  // inserted, as stored, in column order after the device; `replaced` when
  // the device's earlier rows of the table were deleted first.
  struct Table {
    bool replaced = false;
    std::vector<std::vector<std::string>> rows;
  };
  std::map<std::string, Table> tables;
  // Watched processes by their watched name, in the order stored: `up` with
  // the pid and, from a health row, top's (or WMI's) CPU and memory.
  struct Process {
    std::string name;
    bool up = false;
    std::string pid, cpu, mem;
  };
  std::vector<Process> processes;
  std::vector<std::pair<std::string, bool>> services;  // name, running
  // The poll status (record_poll_status), when it was stored.
  bool polled = false;
  bool success = false;
  std::string failure;

  bool empty() const { return tables.empty() && processes.empty() && services.empty() && !polled; }
};
// The one listener (the daemon's metrics; none: nothing is handed on). Set
// before the workers start and cleared after they stop; called on the
// job's thread, right after the commit.
void kest_store_set_commit_listener(std::function<void(const JobCommit&)> listener);
// For a side effect on a device (a service start), asked just before it:
// true unless a JobFence lives on this thread and another poller now holds
// its device's lease (or the lease cannot be read).
bool job_may_act(Database& db);

// Whether the calling thread's handles hold their connection from
// construction to destruction (true, the default) or only while in use
// (false: lazy, and given back by kest_store_release_idle). Affects handles
// made afterwards on this thread.
void kest_store_hold_between_calls(bool hold);
// Gives back the connections of the calling thread's handles made while
// hold was false, except those in a transaction.
void kest_store_release_idle();

// Path of the store file: $KEST_STORE, or /var/lib/kest/kest.db. A
// KEST_STORE that starts with postgresql:// or postgres:// is instead a
// libpq connection URI of a PostgreSQL store.
std::string kest_store_path();
// True when the store is a PostgreSQL server rather than a file.
bool kest_store_is_server();

// The store's clock, in ms since the epoch. Leases, heartbeats, their
// freshness and every take-over decision use it, so that pollers whose
// clocks disagree still agree on them: on a PostgreSQL store it is the
// database server's clock (this host's, corrected by the offset last
// measured), on a SQLite file this host's.
std::int64_t kest_store_now_ms();
// Measures this host's clock against the store's (one round trip); false
// when the store could not be asked (the last offset stays). The daemon
// does it at start and with every heartbeat, kestctl when it opens the
// store.
bool kest_store_sync_clock(Database& db);
// This host's clock minus the store's, as last measured, in ms.
std::int64_t kest_store_clock_offset_ms();
// The key file that seals device passwords: <store>.key beside a store
// file; for a PostgreSQL store $KEST_KEY, or /var/lib/kest/kest.key. Every
// poller of one store needs the same key.
std::string kest_key_path();
// The file that stands for the daemon's state on this machine (whose
// directory holds ssh/ by default and must be private): the store file,
// or the key file of a PostgreSQL store.
std::string kest_state_anchor();

// The store's connection pool: one per store path, shared by all threads
// (guarded by one mutex inside the library). Its bound is how many
// connections of one store may be held at once by threads that hold none
// yet: the setting store/connections (4 to 64; larger values count as 64,
// smaller as 4), else min(kestresourcemon/workers (default 10), 16) + 3 —
// one for each of the daemon's handles that live as long as their thread
// (the daemon object's, the scheduler's, the heartbeat's), the rest shared
// by the workers, whose handles hold a connection only between remote
// steps. The settings are read when the pool of a path first needs a
// size. A thread that already holds a store connection (a call that opens
// its own handle while its caller holds one) gets another at once, beyond
// the bound, so nested handles never wait on themselves. At most twice the
// bound stay open between uses; the rest are closed when given back. Each
// connection's page cache is at most 512 KiB (PRAGMA cache_size), and the
// process's SQLite heap has a soft limit of 32 MiB (unless one was set):
// SQLite frees cache pages to stay under it.

// Sets the bound for every store path, overriding the settings (1 to 64;
// 0 goes back to the settings, read again at the next need). For the
// daemon at start and for tests.
void kest_store_pool_set_size(int connections);

// Figures of the pool of one store path (all 0 when it has none).
struct StorePoolStats {
  int bound = 0;         // 0 while not yet known
  int open = 0;          // connections open now, idle or held
  int idle = 0;          // open and not held
  int held = 0;          // held by handles
  int peak_open = 0;     // most open at once since the pool was made
  long long opened = 0;  // connections opened so far
};
StorePoolStats kest_store_pool_stats(const std::string& path);

// Closes every connection that no handle holds (of every path): for a
// store changed behind the pool's back (tests), and at exit.
void kest_store_pool_close_idle();

struct kest_process_monitor_t {
  std::string pid;
  std::string name;
  std::string liveness;
  // `name` is a pattern for the full command line (Linux: `ps -eo args`),
  // not for the command name.
  bool command_line = false;
};

// The host record of one device, looked up by address.
class db_hostdata {
 public:
  explicit db_hostdata(std::string ip);
  bool db_get_host_info();

  std::string device_guid;
  std::string ip_address;
  std::string hostname;
  std::string mac_address;
  std::string vendor;
  std::string os_name;
  std::string name;  // the operator's name of the device ("" when none)

 private:
  std::string lookup_ip_;
};

// Records what the host calls itself, read at its first poll: only while
// the stored hostname is empty (one the appliance stored stays).
bool setdb_device_hostname(Database& db, const std::string& guid, const std::string& hostname);

// The stored credentials of one device, looked up by address. The lists are
// parallel; entry 0 is the one used. Passwords are decrypted on load.
class db_deviceusers {
 public:
  explicit db_deviceusers(std::string ip);
  // Wipes the decrypted passwords.
  ~db_deviceusers();
  db_deviceusers(const db_deviceusers&) = delete;
  db_deviceusers& operator=(const db_deviceusers&) = delete;
  void set_username(std::string s);
  void set_password(std::string s);
  void set_domain_name(std::string s);

  std::vector<std::string> domain_names;
  std::vector<std::string> usernames;
  std::vector<std::string> passwords;
};

using DbString = std::string;

bool getdb_kestcfg(Database& db, const std::string& section, const std::string& key,
                   std::string& value);
bool insertdb_kestcfg(Database& db, const std::string& section, const std::string& key,
                      const std::string& value);
bool getdb_guid(Database& db, std::vector<std::string>& list);
// The daemon's run state (kestresourcemon/runstate); untouched when none.
bool getdb_daemon_status(Database& db, std::string section, std::string& status);
bool getdb_ignore(Database& db, const std::string& key, int* ignore);
bool getdb_conn_status(Database& db, const std::string& key, int* conn);
bool getdb_guidtoip(Database& db, const std::string& key, std::string& ip);

// The appliance's own address: the appliance/ip setting, else this host's
// first non-loopback IPv4 address, else "".
std::string get_current_device_ip();

// Statistics rows. Kinds replaced per device: topprocess, cpustat, memstat,
// diskstat, networkstat, partitioninfo and the inventory kinds. Every row
// carries the time it was stored.
bool deletedb_topprocess(Database& db, const std::string& key);
bool deletedb_cpustat(Database& db, const std::string& key);
bool deletedb_memstat(Database& db, const std::string& key);
bool deletedb_diskstat(Database& db, const std::string& key);
bool deletedb_networkstat(Database& db, const std::string& key);
bool deletedb_partitioninfo(Database& db, const std::string& key);
bool deletedb_meminfo(Database& db, const std::string& key);
bool deletedb_cpuinfo(Database& db, const std::string& key);
bool deletedb_pciinfo(Database& db, const std::string& key);
bool deletedb_usbinfo(Database& db, const std::string& key);
bool deletedb_dmiinfo(Database& db, const std::string& key);

// One filesystem: its source (device), available and total bytes, mount
// point and type. Byte counts of real filesystems exceed 32 bits.
bool insertdb_diskfree(Database& db, const std::string& key, const std::string& name,
                       std::uint64_t free_bytes, std::uint64_t total_bytes,
                       const std::string& mount, const std::string& fstype = "");
bool insertdb_directoryusage(Database& db, const std::string& key, const std::string& name,
                             std::uint64_t used_bytes);
bool insertdb_topprocess(Database& db, const std::string& key, const std::string& f1,
                         const std::string& f2, const std::string& f3, const std::string& f4,
                         const std::string& f5, const std::string& f6, const std::string& f7,
                         const std::string& f8);
bool insertdb_devicestat(Database& db, const std::string& key, const std::string& f1,
                         const std::string& f2, const std::string& f3, const std::string& f4,
                         const std::string& f5, const std::string& f6);
bool insertdb_mpstat(Database& db, const std::string& key, const std::string& f1,
                     const std::string& f2, const std::string& f3, const std::string& f4,
                     const std::string& f5, const std::string& f6, const std::string& f7,
                     const std::string& f8, const std::string& f9);
bool insertdb_vmstat(Database& db, const std::string& key, const std::uint64_t (&counters)[14]);
bool insertdb_cpustat(Database& db, const std::string& key, const std::string& cpu,
                      const std::string& load, const std::string& temperature);
bool insertdb_sensor_data(Database& db, const std::string& key, int& kind, int& measure,
                          const std::string& value);
bool insertdb_memstat(Database& db, const std::string& key, const std::string& used_percent,
                      const std::string& total_mb, const std::string& free_mb);
bool insertdb_diskstat(Database& db, const std::string& key, const std::string& device,
                       const std::string& reads, const std::string& writes,
                       const std::string& used_percent, const std::string& temperature);
bool insertdb_networkstat(Database& db, const std::string& key, const std::string& interface,
                          const std::string& utilisation, const std::string& sent_bytes,
                          const std::string& received_bytes);
bool insertdb_partitioninfo(Database& db, const std::string& key, const std::string& disk,
                            const std::string& partition, const std::string& used_percent);
bool insertdb_meminfo(Database& db, const std::string& key, const std::vector<std::string>& f8);
bool insertdb_cpuinfo(Database& db, const std::string& key, const std::vector<std::string>& f10);
bool insertdb_pciinfo(Database& db, const std::string& key, const std::string& a,
                      const std::string& b, const std::string& c);
bool insertdb_usbinfo(Database& db, const std::string& key, const std::string& a,
                      const std::string& b, const std::string& c);
bool insertdb_dmiinfo(Database& db, const std::string& key, const std::string& a,
                      const std::string& b);
bool insertdb_package(Database& db, const std::string& key, const std::string& name, bool flag);

// Watched processes and their health rows.
bool getdb_processmonitor(Database& db, const std::string& key,
                          std::vector<kest_process_monitor_t>& list);
bool updatedb_processid(Database& db, const std::string& key, const std::string& old_pid,
                        const std::string& name, const std::string& liveness,
                        const std::string& new_pid);
bool insertdb_processhealth(Database& db, const std::string& key, const std::string& pid,
                            const std::string& name, const std::string& cpu, const std::string& mem,
                            const std::string& liveness);
bool setdb_processliveness(Database& db, const std::string& key, const std::string& pid,
                           const std::string& name, const std::string& liveness);
// Removes every health row of the device's process `pid` (whatever name the
// rows carry); `name` is the watched name, kept for the call's shape.
bool deletedb_processhealth(Database& db, const std::string& key, const std::string& pid,
                            const std::string& name);

// Watched services: status 1 running, 0 stopped.
bool getdb_services_names(Database& db, const std::string& key, std::vector<std::string>& names);
bool setdb_servicestatus(Database& db, const std::string& key, std::string& name, int status);

// Figures that only the daemon writes (kestctl reads them, never writes):
// the daemon_state table, rows keyed by device and name, "" for the daemon.
//
// A device's poll: on `success` (the device was reached and the job was not
// ended by a failure) "last_success" is set to now; a non-empty `failure`
// ("unreachable", "login refused", "host key mismatch", "time-out",
// "partial") is kept as "last_failure" with the time it happened.
bool record_poll_status(Database& db, const std::string& key, bool success,
                        const std::string& failure);
// A pass found the device's previous job still queued or running: one more
// to the device's and to the daemon's "skipped" count.
bool add_skipped_poll(Database& db, const std::string& key);
// The daemon's heartbeat: "heartbeat" = "<host name> <pid>" with the time
// now, and the store-failure figures ("store_failures", the count, and
// "last_store_failure", the last one's text, each with its time), in one
// transaction. kestctl takes the daemon for running only while the
// heartbeat is fresh.
bool record_heartbeat(Database& db);
// "<host name> <pid>": this process as its heartbeat names it.
std::string kest_this_process();
inline constexpr int kHeartbeatSeconds = 5;
// A pass whose jobs have all ended: "last_pass_ms" (how long it took, from
// its start until its last job ended), "last_pass_polled" (jobs it queued),
// "last_pass_skipped" (devices it passed over) and "last_pass_pollintv"
// (the interval it was scheduled under), each stamped with `started_ms`,
// the time the pass started. When it took longer than the interval, also
// "last_overrun_ms" (its duration, same stamp) and one more to "overruns".
// The same rows go to the daemon (guid "") and to this process's poller
// (guid "poller:<id>"), in one transaction. Passes are recorded as they
// complete, so an overrunning pass is recorded after later, shorter ones.
bool record_pass(Database& db, std::int64_t started_ms, std::int64_t duration_ms, int polled,
                 int skipped, int pollintv);

// Removes the state rows of devices that are no longer registered, and of
// pollers silent for a day.
bool prune_daemon_state(Database& db);

// --- Several pollers on one store -----------------------------------------
// Each device is polled by the poller that holds its lease (table
// device_leases: guid, poller, expires in ms). A poller's identity is
// $KEST_POLLER, else the host name.
std::string kest_poller_id();
// The poller's heartbeat: "heartbeat" of guid "poller:<id>" (also kept by
// record_heartbeat for this process's poller).
inline constexpr const char* kPollerPrefix = "poller:";
// This process's poller "on" (started) or "off" (stopped): "status" of
// guid "poller:<id>". Its passes are also stored there (record_pass).
bool record_poller_status(Database& db, bool on);
// Takes the poller name `poller` for this process (its heartbeat row):
// 1 when taken, 0 when a live poller holds it (`holder` is its "<host>
// <pid>"), -1 when the store failed. A name is held by a heartbeat younger
// than `fresh_ms` without an "off", from another host, or from a pid on
// this host that is a running kestresourcemon; a crashed poller's name is
// free at once.
int claim_poller_name(Database& db, const std::string& poller, std::int64_t now_ms,
                      std::int64_t fresh_ms, std::string& holder);
// Pollers whose heartbeat is younger than `fresh_ms` at `now_ms` and that
// have not said "off", this one counted whatever its rows say.
int live_pollers(Database& db, const std::string& poller, std::int64_t now_ms,
                 std::int64_t fresh_ms);
// One pass's claim, in one transaction: of `ids` (in order), `poller`
// renews the leases it holds, up to `share` of them (those beyond go
// back), then takes devices whose lease is free or expired until it holds
// `share`; every lease it holds then runs until now_ms + lease_ms. Returns
// the devices it holds, in the order of `ids`; an empty list and false
// when the store failed (then nothing changed).
bool claim_devices(Database& db, const std::string& poller, const std::vector<std::string>& ids,
                   std::size_t share, std::int64_t now_ms, std::int64_t lease_ms,
                   std::vector<std::string>& held);
// Extends `poller`'s lease of `guid` until `until_ms`: 1 when done, 0 when
// it holds none (another poller has the device), -1 when the store failed.
int renew_lease(Database& db, const std::string& guid, const std::string& poller,
                std::int64_t until_ms);
// Gives back every lease `poller` holds (a poller that stops).
bool release_leases(Database& db, const std::string& poller);
// True when another poller than `poller` holds an unexpired lease of
// `guid` at `now_ms`: then `poller`'s job of it must not store (fencing).
// False also when the store cannot say: a failing store stops no job.
bool leased_to_other(Database& db, const std::string& guid, const std::string& poller,
                     std::int64_t now_ms);
// True when `poller` holds an unexpired lease of `guid` at `now_ms` (for a
// job's write transaction: a poller that lost the device writes nothing).
bool holds_lease(Database& db, const std::string& guid, const std::string& poller,
                 std::int64_t now_ms);

// The daemon's state must belong to the user it runs as and be writable by
// that user alone. "" when `path` is fine (a missing path is fine: it is
// made private when created), else one line saying what is wrong: a
// symbolic link, another owner, group- or world-writable, or not a
// directory (`directory`) / regular file.
std::string kest_check_private_path(const std::string& path, bool directory);
// The same for the store's directory, the store, its key file, the SSH
// directory, its known_hosts and its login key id_dsa (those, not their
// parents); "" when all are fine, else the first problem.
std::string kest_check_state_files();

// Store failures: every failed statement, begin or commit is counted. With
// reporting on (the daemon), each kind of failure (its SQLite error code) is
// also said on standard error once per pass; syslog gets every one.
struct StoreFailures {
  long long count = 0;
  std::string last;          // what failed and why
  std::int64_t last_ms = 0;  // when (ms since the epoch)
};
StoreFailures store_failures();
void store_failures_to_stderr(bool on);
// Begins a new pass for the once-per-pass report.
void store_failures_new_pass();

// The SSH directory (ssh/dir setting, else "ssh" beside the store file) and
// an auxiliary path (the known_hosts file in it).
int kest_get_ssh_dir_path(std::string& dir, std::string& aux);
