// The per-device collector and the records it holds between collection and
// storage. A collector lives for one job of one device: constructed, one
// collect(), stored by the result writer, the two monitors, deleted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/kest_journal.h"

struct cpu_stat_t {
  std::string cpu = "0";
  std::string load = "0";
  std::string temperature = "0";
};

struct mem_stat_t {
  std::string used_percent = "0";
  std::string total_mb = "0";
  std::string free_mb = "0";
};

struct disk_stat_t {
  std::string device = "0";
  std::string reads = "0";
  std::string writes = "0";
  std::string used_percent = "0";
  std::string temperature = "0";
};

struct network_stat_t {
  std::string utilisation = "0";
  std::string sent_bytes = "0";
  std::string received_bytes = "0";
  std::string interface = "0";
};

struct partition_info_t {
  std::string disk = "0";
  std::string partition = "0";
  std::string used_percent = "0";
};

struct sensor_data_t {
  std::int32_t kind = 0;     // 0 processor, 1 system board
  std::int32_t measure = 0;  // 0 fan speed, 1 temperature
  std::string value;
};

// Byte counts of real directories exceed 32 bits: stored as 64-bit.
struct directory_usage_t {
  std::string name;
  std::uint64_t used_bytes = 0;
};

// One mounted local filesystem: its source, available and total bytes, its
// mount point and type. Sizes of real filesystems exceed 32 bits.
struct disk_free_t {
  std::string name;
  std::uint64_t free = 0;
  std::uint64_t total = 0;
  std::string mount;
  std::string fstype;

  bool operator==(const disk_free_t&) const = default;
};

struct top_process_t {
  std::string f1 = "0", f2, f3, f4 = "0", f5 = "0", f6, f7 = "0", f8;
};

struct device_stat_t {
  std::string f1, f2 = "0", f3 = "0", f4 = "0", f5 = "0", f6 = "0";
};

struct mp_stat_t {
  std::string f1, f2 = "0", f3 = "0", f4 = "0", f5 = "0", f6 = "0", f7 = "0", f8 = "0", f9 = "0";
};

// Fourteen counters; byte counts (virtual memory in use, available bytes,
// cache bytes, file I/O bytes) overflow 32 bits on real machines, so all are
// 64-bit. Position n of the record is counters[n - 1].
struct vm_stat_t {
  std::uint64_t counters[14] = {};
};

struct meminfo_t {
  std::string f[8] = {"0", "0", "0", "0", "0", "0", "0", "0"};
};
struct cpuinfo_t {
  std::string f[10];
};
struct inventory3_t {
  std::string a, b, c;
};
struct dmiinfo_t {
  std::string a, b;
};
struct package_t {
  std::string name;
  bool flag = false;
};

// Why a poll of a device fell short, as recorded for the device (kestctl
// shows it). The first four end the job at once: nothing more is sent to the
// device in this pass, and the device is tried again at the next.
enum class PollFailure {
  kNone,
  kUnreachable,      // no connection (refused, no route, connect time-out)
  kLoginRefused,     // connected, credentials refused
  kHostKeyMismatch,  // the host shows another key than the one pinned
  kTimeout,          // a remote command ran into its time-out
  kPartial,          // reached; some commands or queries failed, the rest stored
  kNoUser,           // a remote device without a stored user: not polled
  kNoClient,         // the WMI client program is missing on the appliance
};

// "unreachable", "login refused", "host key mismatch", "time-out", "partial",
// "no user", "no wmi client";
// "" for kNone.
const char* poll_failure_text(PollFailure failure);
// The failure a recorded poll status text names: kPartial for "partial"
// with or without details (and any text not named above), kNone for "".
PollFailure poll_failure_from_text(std::string_view text);

class OSZadirozarev {
 public:
  OSZadirozarev() = default;
  OSZadirozarev(const OSZadirozarev&) = delete;
  OSZadirozarev& operator=(const OSZadirozarev&) = delete;
  // Wipes the password: it lives as long as the job, no longer.
  virtual ~OSZadirozarev();

  // One collection cycle: fills the statistics members. True when the cycle
  // succeeded.
  virtual bool collect() = 0;
  // Check the device's watched processes / services and store their state.
  virtual bool monitor_processes() = 0;
  virtual bool monitor_services() = 0;

  std::string username;
  std::string password;
  std::string device_guid;
  std::string ip_address;
  // What the host calls itself: as stored ("" until its first poll read
  // it), and as this job read it ("" when it did not). A job reads it
  // only while none is stored.
  std::string known_hostname;
  std::string reported_hostname;
  std::vector<disk_free_t> disk_free;
  std::vector<directory_usage_t> directory_usage;
  std::vector<top_process_t> top_processes;
  std::vector<device_stat_t> device_stats;
  vm_stat_t vm_stat;
  std::vector<mp_stat_t> mp_stats;
  std::vector<cpu_stat_t> cpu_stats;
  std::vector<mem_stat_t> mem_stats;
  std::vector<disk_stat_t> disk_stats;
  std::vector<network_stat_t> network_stats;
  std::vector<partition_info_t> partitions;
  std::vector<disk_stat_t> removable_disks;
  std::vector<sensor_data_t> sensors;
  // Inventory block: read by the inventory writer; no collector fills it.
  meminfo_t meminfo;
  std::vector<cpuinfo_t> cpuinfo;
  std::vector<inventory3_t> inventory3;
  std::vector<inventory3_t> pciinfo;
  std::vector<inventory3_t> usbinfo;
  std::vector<dmiinfo_t> dmiinfo;
  std::vector<package_t> packages;
  std::string ssh_dir_path;
  std::string ssh_aux_path;

  // Outcome of the job so far. Written by the collector's own operations,
  // read by the job after them (one thread).
  //
  // `reached`: the device answered in this pass (a login succeeded, or a
  // query was answered). Only then are statistics stored: a device that was
  // not reached leaves every stored kind as it was and gets no rows.
  bool reached = false;
  // The job was ended by a failure that makes further remote steps useless
  // (see PollFailure); every later command, query and monitor is skipped.
  bool job_ended() const { return ended_; }
  PollFailure failure() const { return failure_; }
  // Ends the job with `why`: the first reason that ended it stands, and a
  // stop (kNone) keeps what was noted before it.
  void end_job(PollFailure why) {
    if (!ended_ && why != PollFailure::kNone) failure_ = why;
    ended_ = true;
  }
  // A command or query failed but the job goes on; what it collected is kept.
  void note_partial() {
    if (failure_ == PollFailure::kNone) failure_ = PollFailure::kPartial;
  }
  // The same, saying what fell short ("service not found", "service cron
  // did not start: ..."): the poll status reads "partial: " and the details,
  // each once, in the order noted.
  void note_partial(const std::string& detail);
  // What the poll status records for this job: poll_failure_text of
  // failure(), with the details of a partial poll.
  std::string failure_text() const;

 private:
  bool ended_ = false;
  PollFailure failure_ = PollFailure::kNone;
  std::vector<std::string> partial_details_;
};

// The name of a disk or partition record that is stored: an unfilled
// default ("0"), an empty text or a single blank is no name.
inline bool is_stored_name(const std::string& name) {
  return !(name == "0" || name.empty() || name == " ");
}

// Writes `text` (one or more whole lines, each ending in '\n') to standard
// output with one write and flushes: lines of concurrent jobs never mix.
// When standard output is the journal, each line carries `priority`.
void say_lines(std::string_view text,
               kest::journal::Priority priority = kest::journal::Priority::kInfo);
// A line for the operator: `line` (no line end) to syslog and, as one whole
// line, to standard error, both at `priority` (the journal's prefix only
// when standard error is the journal).
void warn_line(const std::string& line,
               kest::journal::Priority priority = kest::journal::Priority::kWarning);
