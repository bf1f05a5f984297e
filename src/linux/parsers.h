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

// One record per processor line of the first sample. A processor is
// computed only when both samples hold the same number of lines and its
// jiffy total grew; every other record stays ("0", "0", "0"). Jiffy counters
// and their sums are 64-bit: per-processor totals pass 2^31 after some
// 250 days of uptime at 100 Hz.
std::vector<cpu_stat_t> parse_cpu_samples(std::string_view output);

// ---------------------------------------------------------------------------
// Memory: `free -m` columns, one number per line.

// toDouble of the first line, or nothing when the output has no line.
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

// ---------------------------------------------------------------------------
// Network: two samples of "<interface> <received> <transmitted>" lines.

// One second-sample line, matched by position to record `index`.
struct network_step_t {
  std::size_t index = 0;
  std::string received = "0";
  std::string sent = "0";
};

struct network_samples_t {
  // First sample: interface name and the raw counters, utilisation "0".
  std::vector<network_stat_t> records;
  // Second-sample lines in output order, up to the first one that has no
  // record at its position.
  std::vector<network_step_t> steps;
};

network_samples_t parse_network_samples(std::string_view output);
// Turns the raw first-sample counters of `record` into the bytes moved
// during the interval (second sample minus first), 3 decimals.
void apply_network_step(network_stat_t& record, const network_step_t& step);
// The link speed in Mbit/s to use: the query's text, or "100" when the query
// failed or its text does not start with a positive integer ("Unknown!").
std::string link_speed_text(bool query_ok, const std::string& output);
// Percent of the link's capacity that the record's sent and received bytes
// fill in one second, 2 decimals: (received + sent) / (speed * 1024 * 1024 /
// 800), where 1024 * 1024 / 8 is bytes per second per Mbit/s and the
// remaining factor 100 makes it a percentage.
std::string network_utilisation(const network_stat_t& record, const std::string& speed_text);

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

// Lines with fewer than four words, or whose pid, CPU or memory word is
// longer than 15 bytes (no such value comes from top), are skipped; the
// command name is cut to 111 bytes.
std::vector<process_health_t> parse_health_lines(std::string_view output);
// Lines with fewer than two words, or whose pid word is not a number of at
// most 15 digits, are skipped; the command name is cut to 111 bytes.
std::vector<process_candidate_t> parse_id_lines(std::string_view output);
// The number the service status check prints (`wc -l`); 0 for empty text.
int service_count(const std::string& output);

}  // namespace kest::linux_text
