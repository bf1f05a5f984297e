// Pure text-to-record parsers for the output of the Linux command lines.
//
// Nothing here runs a command or touches the store: each function takes the
// text a device printed and returns records or words. The collector
// (linux_zadirozarev.h) runs the commands and feeds these functions.
//
// Shared text rules, applied by every function below:
//  - Only the first kWorkingBufferSize - 1 bytes of an output are seen (the
//    collector's working buffer is 10240 bytes including the terminating zero),
//    and the text ends at the first zero byte.
//  - Lines are split at '\n'; empty lines are dropped.
//  - A line that is exactly "--" separates the first sample from the second
//    in the two-sample command lines.
//  - Words are split on white space (as scanf "%s" reads them) and cut to the
//    length of the field they fill; a missing word reads "0" unless a
//    function says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collect/os_zadirozarev.h"

namespace kest::linux_text {

inline constexpr std::size_t kWorkingBufferSize = 10240;
inline constexpr std::string_view kSampleSeparator = "--";

// ---------------------------------------------------------------------------
// Shared text helpers.

// The part of `output` that the working buffer holds.
std::string_view working_text(std::string_view output);
// Non-empty lines of the working text.
std::vector<std::string> split_lines(std::string_view output);
// White-space separated words of one line.
std::vector<std::string> split_words(std::string_view line);
// Word `index` of `words` cut to `max_len` bytes, or `missing` when absent.
std::string word_at(const std::vector<std::string>& words, std::size_t index, std::size_t max_len,
                    std::string_view missing = "0");
// Number of lines before the "--" line, or of all lines when there is none.
std::size_t first_sample_size(const std::vector<std::string>& lines);

// `text` as one shell word: wrapped in single quotes, each embedded quote
// written as '\''. Whatever the text holds, the shell passes it unchanged as
// one argument and runs nothing from it.
std::string shell_quote(std::string_view text);
// True for a non-empty text made only of the digits 0-9.
bool is_all_digits(std::string_view text);

// ---------------------------------------------------------------------------
// Processor: two samples of the per-processor lines of /proc/stat.

// One record per processor whose load could be computed, in the order of
// the first sample: both samples must hold the same number of lines (else
// there is no record at all), and the processor's jiffy total must have
// grown without its idle time running backwards. A processor that fails
// this gets no record (rather than a made-up "0" load). `cpu` is the
// processor's position in the sample. Jiffy counters and their sums are
// 64-bit: per-processor totals pass 2^31 after some 250 days of uptime at
// 100 Hz.
std::vector<cpu_stat_t> parse_cpu_samples(std::string_view output);

// ---------------------------------------------------------------------------
// Memory: `free -m` columns, one number per line.

// The number on the first line, or nothing when the output has no line or
// that line is not one plain decimal number (an error message, garbage).
std::optional<double> first_line_number(std::string_view output);
// The memory record for `total_mb` megabytes of which `used_mb` are used by
// programs: used percent, total and free, each rounded to 3 decimals.
mem_stat_t memory_record(double total_mb, double used_mb);

// ---------------------------------------------------------------------------
// Storage.

// Removable disks: one record per output line "<device> <use>%": device
// (cut to 49 bytes), empty reads and writes, the use without its trailing
// '%' characters, temperature "0". Missing words read "0".
std::vector<disk_stat_t> parse_removable_disks(std::string_view output);

// Partition names, one per line, up to the first empty line. Carriage
// returns are removed; a name that is empty after that is left out.
std::vector<std::string> parse_partition_names(std::string_view output);

// The filesystem word (first word of the first line) of the size query's
// answer, or "" when there is none.
std::string df_filesystem(std::string_view output);
// True when df's answer is about the partition `name` itself: its
// filesystem is "/dev/<name>". When it is not (an unmounted partition is
// answered with the filesystem that holds /dev), the collector asks the
// device whether the two names are the same device (same_device_answer).
bool df_names_partition(std::string_view filesystem, std::string_view name);
// True when `filesystem` is a device path that may be another name of the
// partition (/dev/mapper/..., /dev/root, /dev/disk/...), so worth asking.
bool df_may_be_same_device(std::string_view filesystem);
// The answer of the same-device check: two lines, the major:minor of each
// name; true when both are there and equal.
bool same_device_answer(std::string_view output);

// Used percent of a partition from the first line "<filesystem> <size>
// <available>" of the size query: 100 - round_half_up(available / size * 100)
// as whole-number text. Nothing when there is no line, or when size is not a
// positive number or available is not a number (for example when old df
// wraps a long device name onto the next line): such a partition gets no
// record.
std::optional<std::string> df_used_percent(std::string_view output);

// The drive's serial number: the first word of the first line (cut to 31
// bytes), or nothing when there is no such word.
std::optional<std::string> parse_serial(std::string_view output);

// Filesystems: the answer of `df -P -T -l` (header line, then "<source>
// <type> <blocks> <used> <available> <capacity> <mount point>"). One record
// per local disk filesystem: source, available and total bytes (the
// header's "<N>-blocks" unit times the counts), the mount point (the rest
// of the line, blanks inside kept) and the type. Left out: lines of memory,
// pseudo, overlay, image and network filesystems (tmpfs, overlay,
// squashfs, iso9660, nfs, cifs, fuse.* but fuseblk, ...), lines whose
// counts are not whole numbers or whose size is 0, a mount point met
// before (the first line stays), and a last line that the working buffer
// cut. Without a readable header there is no record.
std::vector<disk_free_t> parse_filesystems(std::string_view output);
// True for a filesystem type that holds no disk's data (see above).
bool is_excluded_filesystem(std::string_view type);

// The host's own name from `uname -n`: the first line without surrounding
// blanks; "" when it is empty, longer than 253 bytes, or holds a blank or
// a control character.
std::string parse_hostname(std::string_view output);

// ---------------------------------------------------------------------------
// Network: two samples of "<interface> <received> <transmitted>" lines.

// One second-sample line, matched by interface name to record `index`.
struct network_step_t {
  std::size_t index = 0;
  std::string received = "0";
  std::string sent = "0";
};

struct network_samples_t {
  // First sample: interface name and the raw counters, utilisation "0".
  std::vector<network_stat_t> records;
  // Second-sample lines in output order whose interface is in the first
  // sample, at most one per record. An interface of the first sample with
  // no line here (it vanished) has no step, and so no row.
  std::vector<network_step_t> steps;
};

network_samples_t parse_network_samples(std::string_view output);
// Turns the raw first-sample counters of `record` into the bytes moved
// during the interval (second sample minus first), 3 decimals. False, and
// `record` unchanged, when a counter is not a number or went backwards
// (a counter reset or wrap): that interface gives no row this pass.
bool apply_network_step(network_stat_t& record, const network_step_t& step);
// The link speed in Mbit/s from the speed query's answer: its text when it
// starts with a positive integer; nothing otherwise ("Unknown!", "0"), for
// links that report no speed.
std::optional<std::string> link_speed(const std::string& output);
// Percent of the link's capacity that the record's sent and received bytes
// fill in one second, 2 decimals: (received + sent) / (speed * 1024 * 1024 /
// 800), where 1024 * 1024 / 8 is bytes per second per Mbit/s and the
// remaining factor 100 makes it a percentage.
std::string network_utilisation(const network_stat_t& record, const std::string& speed_text);

// ---------------------------------------------------------------------------
// Fallbacks for current hosts, whose answers the designed command lines do
// not give: interfaces named en*/wl*/ww*, printk time stamps in dmesg,
// serial numbers only root can read with hdparm, no ethtool.

// True when the first sample of a network answer has a line for an
// interface whose name begins with "eth" (veth* lines do not count: a
// container host's virtual links are not an Ethernet link).
bool has_ethernet_interface(std::string_view output);

// "<name> <value>" lines of a fallback that asks the device one thing per
// name (serial numbers, link speeds): name -> value, the first word after
// the name ("" when there is none). Only names in `asked` are taken.
std::map<std::string, std::string> parse_name_values(std::string_view output,
                                                     const std::vector<std::string>& asked);
// The same for answers of several words: name -> the rest of its line
// after the name and one blank.
std::map<std::string, std::string> parse_name_lines(std::string_view output,
                                                    const std::vector<std::string>& asked);

// ---------------------------------------------------------------------------
// Process and service monitors.

// Field sizes of the monitor's records, in bytes without the terminator.
inline constexpr std::size_t kPidWordMax = 15;
inline constexpr std::size_t kCommandWordMax = 111;

// One line "<pid> <cpu%> <mem%> <command>" of the health check.
struct process_health_t {
  std::string pid;
  std::string cpu;
  std::string mem;
  std::string command;
};

// One line "<pid> <command>" of the id search.
struct process_candidate_t {
  std::string pid;
  std::string command;
};

// One line "<pid> <command line>" of `ps -eo pid=,args=`.
struct process_args_t {
  std::string pid;
  std::string args;
  bool operator==(const process_args_t&) const = default;
};
// Every whole line (a last line without its line end was cut) whose first
// word is a number of at most 15 digits, with the rest of the line as the
// command line (surrounding blanks removed, blanks inside kept). The whole
// answer is read: it is not bound to the working buffer.
std::vector<process_args_t> parse_process_args(std::string_view output);

// Lines with fewer than four words, whose pid, CPU or memory word is longer
// than 15 bytes (no such value comes from top), or whose CPU or memory word
// is not a plain decimal number (a top with other columns), are skipped;
// the command name is cut to 111 bytes.
std::vector<process_health_t> parse_health_lines(std::string_view output);
// Lines with fewer than two words, or whose pid word is not a number of at
// most 15 digits, are skipped; the command name is cut to 111 bytes.
std::vector<process_candidate_t> parse_id_lines(std::string_view output);
// The number the service status check prints (`wc -l`); 0 for empty text.
int service_count(const std::string& output);

// True when the top layout check (the words 1, 9, 10 and 12 of top's
// seventh line) shows procps top's column header, "PID %CPU %MEM COMMAND":
// the layout the health check and the id search read. BusyBox's top, or a
// top configured with other fields, answers otherwise.
bool top_layout_matches(std::string_view output);

// ---------------------------------------------------------------------------
// Tools on the device.

// Where the device keeps one tool, as the tool probe found it.
struct tool_place_t {
  enum class Kind {
    kOnPath,   // found through the login's own PATH: used by its name
    kAt,       // only in /usr/sbin or /sbin: used by `path`
    kMissing,  // in neither
  };
  Kind kind = Kind::kOnPath;
  std::string path;
};

// The tool probe's answer, one line per tool: "<tool> =" (on the login's
// PATH), "<tool> <absolute path>" or "<tool> -" (not found). Lines of any
// other form, and paths that are not absolute or hold a byte outside
// [A-Za-z0-9/._+-], are left out: such a tool counts as not probed.
std::map<std::string, tool_place_t> parse_tool_probe(std::string_view output);

}  // namespace kest::linux_text
