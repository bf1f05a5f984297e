/*
 * Turns the text printed by the Linux collector's shell commands into records: per-CPU load from
 * two counter samples, memory, removable-disk and filesystem usage, network counters and steps,
 * process lists, tool-probe answers and name/value lines. Most parsers pass the output through
 * working_text, which keeps only what fits the working buffer before any NUL, then through
 * split_lines (empty lines dropped) and split_words (runs of blanks). Two-sample outputs put a
 * kSampleSeparator line between the first and second read, and first_sample_size counts the lines
 * before it. Numbers are checked as digit strings and bounded before any arithmetic.
 */
#include "linux/parsers.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <set>

#include "collect/shared.h"
#include "contracts/kest_utils.h"

namespace kest::linux_text {

namespace {

// The six blank characters of the C locale, tested directly so the result does not depend on the
// locale or on the sign of char.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Jiffy counters are clamped to 10^14 (some 30,000 years at 100 Hz), so that
// sums of seven counters, their differences and the busy-percent product stay
// far inside 64 bits whatever a device prints.
constexpr std::int64_t kMaxJiffies = 100'000'000'000'000;

// Leading decimal integer of `s` (blanks skipped, optional sign), 0 when there
// is none, clamped to +-kMaxJiffies. The 64-bit counterpart of toInt.
std::int64_t to_jiffies(std::string_view s) {
  // Example: " -12x" skips the blank, takes the sign, reads 12, stops at 'x' and gives -12; "abc"
  // gives 0.
  std::size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  std::int64_t value = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    value = value * 10 + (s[i] - '0');
    // The check after every digit keeps value at most 10 * kMaxJiffies + 9 before the clamp, so
    // the multiplication cannot overflow.
    if (value > kMaxJiffies) {
      value = kMaxJiffies;
      break;
    }
  }
  return negative ? -value : value;
}

// A plain decimal number as df prints it: digits with at most one '.'.
bool is_decimal_number(std::string_view s) {
  // "12.5" and "7." pass; "." (no digit), "1.2.3", "-1" and "" fail.
  if (s.empty()) return false;
  bool dot = false;
  bool digit = false;
  for (char c : s) {
    if (c == '.') {
      if (dot) return false;
      dot = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return false;
    }
  }
  return digit;
}

// A whole number of at most 19 digits (so below 10^19 < 2^64).
std::optional<std::uint64_t> parse_count(std::string_view s) {
  // Nineteen nines are below 2^64 (about 1.8 * 10^19), so the loop cannot wrap; signs, blanks and
  // an empty word give nothing.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// total is the sum of counter words 1 to 7; idle is word 4 alone.
struct jiffies_t {
  std::int64_t total = 0;
  std::int64_t idle = 0;
};

}  // namespace

std::string_view working_text(std::string_view output) {
  // Keeps at most kWorkingBufferSize - 1 bytes, then cuts at the first NUL.
  std::string_view text = output.substr(0, std::min(output.size(), kWorkingBufferSize - 1));
  const std::size_t zero = text.find('\0');
  return zero == std::string_view::npos ? text : text.substr(0, zero);
}

// Example: "a\n\nb" gives {"a", "b"}; a last line without a newline is kept, and a '\r' stays part
// of its line.
std::vector<std::string> split_lines(std::string_view output) {
  std::vector<std::string> lines;
  std::string_view text = working_text(output);
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (!line.empty()) lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) words.emplace_back(line.substr(start, i - start));
  }
  return words;
}

std::string word_at(const std::vector<std::string>& words, std::size_t index, std::size_t max_len,
                    std::string_view missing) {
  // A word past the end gives `missing`; a present word is cut to max_len characters.
  if (index >= words.size()) return std::string(missing);
  return words[index].substr(0, max_len);
}

std::size_t first_sample_size(const std::vector<std::string>& lines) {
  // The index of the first separator line, so lines.size() when there is none.
  const auto it = std::find(lines.begin(), lines.end(), kSampleSeparator);
  return static_cast<std::size_t>(it - lines.begin());
}

// Each single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

bool is_all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<cpu_stat_t> parse_cpu_samples(std::string_view output) {
  constexpr std::size_t kCounterWordMax = 19;
  const std::vector<std::string> lines = split_lines(output);
  // The first sample's line count sizes both arrays; lines past it in either sample are not
  // stored, so counted[] never exceeds n.
  const std::size_t n = first_sample_size(lines);
  std::vector<jiffies_t> samples[2] = {std::vector<jiffies_t>(n), std::vector<jiffies_t>(n)};
  std::size_t counted[2] = {0, 0};

  std::size_t sample = 0;
  std::size_t k = 0;
  for (const std::string& line : lines) {
    if (line == kSampleSeparator) {
      // Every separator restarts filling at index 0 of the second array.
      sample = 1;
      k = 0;
      continue;
    }
    const std::vector<std::string> words = split_words(line);
    // Words: name, user, nice, system, idle, iowait, irq, softirq, steal.
    // Steal time is not the guest's own work and is left out of the total.
    jiffies_t j;
    // A word without leading digits adds 0.
    for (std::size_t w = 1; w <= 7; ++w) j.total += to_jiffies(word_at(words, w, kCounterWordMax));
    j.idle = to_jiffies(word_at(words, 4, kCounterWordMax));
    if (k < samples[sample].size()) {
      samples[sample][k] = j;
      ++counted[sample];
    }
    ++k;
  }

  std::vector<cpu_stat_t> records;
  // No records when there is no first sample or the two samples hold different numbers of lines,
  // e.g. 4 CPU lines then 3.
  if (n == 0 || counted[0] != counted[1]) return records;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t dtotal = samples[1][i].total - samples[0][i].total;
    // Unchanged or falling counters give no record, which also keeps the division below away from
    // zero.
    if (dtotal <= 0) continue;
    const std::int64_t didle = samples[1][i].idle - samples[0][i].idle;
    // Idle and iowait may run backwards between two reads (proc(5); seen on
    // tickless kernels): such a pair gives no load rather than one outside
    // 0..100.
    if (didle < 0 || didle > dtotal) continue;
    // Busy percent rounded half up to a whole number.
    const std::int64_t busy = ((dtotal - didle) * 1000 / dtotal + 5) / 10;
    // The CPU's index is the id and the rounded busy percent the load: dtotal 8 and didle 5 give
    // (3000 / 8 + 5) / 10 = 38, i.e. 37.5 rounded up.
    records.push_back(cpu_stat_t{toStr(static_cast<unsigned int>(i)), toStr(busy), "0"});
  }
  return records;
}

std::optional<double> first_line_number(std::string_view output) {
  const std::vector<std::string> lines = split_lines(output);
  if (lines.empty()) return std::nullopt;
  const std::vector<std::string> words = split_words(lines.front());
  // The first line must be exactly one plain number: "1024 kB" or "-3" gives nothing.
  if (words.size() != 1 || !is_decimal_number(words[0])) return std::nullopt;
  return toDouble(words[0]);
}

mem_stat_t memory_record(double total_mb, double used_mb) {
  mem_stat_t record;
  // Example: total 2048 and used 512 give 25 percent used, 2048 total and 1536 free.
  record.used_percent = toStr(roundDouble(used_mb / total_mb * 100.0, 3));
  record.total_mb = toStr(roundDouble(total_mb, 3));
  record.free_mb = toStr(roundDouble(total_mb - used_mb, 3));
  return record;
}

std::vector<disk_stat_t> parse_removable_disks(std::string_view output) {
  constexpr std::size_t kWordMax = 49;
  const std::vector<std::string> lines = split_lines(output);
  // One record per non-empty line, in line order.
  std::vector<disk_stat_t> records(lines.size());
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const std::vector<std::string> words = split_words(lines[k]);
    std::string use = word_at(words, 1, kWordMax);
    while (!use.empty() && use.back() == '%') use.pop_back();
    records[k].device = word_at(words, 0, kWordMax);
    records[k].reads.clear();
    records[k].writes.clear();
    records[k].used_percent = std::move(use);
  }
  return records;
}

bool is_excluded_filesystem(std::string_view type) {
  // Memory, kernel and container filesystems, read-only images that are
  // always full, and filesystems of other hosts (df -l leaves most of
  // those out already; a fuse mount may still be one).
  static constexpr std::string_view kExcluded[] = {
      "tmpfs",     "devtmpfs", "ramfs",    "overlay", "aufs",        "squashfs",   "iso9660",
      "udf",       "efivarfs", "proc",     "sysfs",   "devpts",      "cgroup",     "cgroup2",
      "autofs",    "nsfs",     "tracefs",  "debugfs", "securityfs",  "pstore",     "bpf",
      "hugetlbfs", "mqueue",   "configfs", "fusectl", "binfmt_misc", "rpc_pipefs", "nfs",
      "nfs4",      "nfsd",     "cifs",     "smb3",    "smbfs",       "9p",         "ceph",
      "glusterfs", "afs",      "sshfs",    "rootfs"};
  // Any type with the "fuse." prefix is excluded before the fixed list is searched.
  if (type.rfind("fuse.", 0) == 0) return true;  // sshfs, gvfsd-fuse, lxcfs, ...
  return std::find(std::begin(kExcluded), std::end(kExcluded), type) != std::end(kExcluded);
}

// Splits lines itself without working_text, so the whole output is read; text after the last
// newline is dropped.
std::vector<process_args_t> parse_process_args(std::string_view output) {
  std::vector<process_args_t> out;
  while (true) {
    const std::size_t nl = output.find('\n');
    if (nl == std::string_view::npos) break;  // no line, or one that was cut
    std::string_view line = output.substr(0, nl);
    output.remove_prefix(nl + 1);
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    std::size_t end = 0;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    // The pid must be 1 to kPidWordMax digits followed by a blank or the line end: "123abc" is
    // skipped, while "123" alone gives empty arguments.
    if (end == 0 || end > kPidWordMax || (end < line.size() && !is_space(line[end]))) continue;
    std::string_view args = line.substr(end);
    while (!args.empty() && is_space(args.front())) args.remove_prefix(1);
    while (!args.empty() && is_space(args.back())) args.remove_suffix(1);
    out.push_back({std::string(line.substr(0, end)), std::string(args)});
  }
  return out;
}

std::string parse_hostname(std::string_view output) {
  const std::string_view text = working_text(output);
  // Only the first line of the working text is handed to checked_hostname.
  return checked_hostname(text.substr(0, text.find('\n')));
}

std::vector<disk_free_t> parse_filesystems(std::string_view output) {
  std::vector<disk_free_t> records;
  std::string_view text = working_text(output);
  // A full buffer ends inside a line: that line is not whole.
  if (text.size() == kWorkingBufferSize - 1 && text.back() != '\n') {
    const std::size_t nl = text.rfind('\n');
    text = nl == std::string_view::npos ? std::string_view() : text.substr(0, nl + 1);
  }
  const std::vector<std::string> lines = split_lines(text);
  if (lines.empty()) return records;
  // "Filesystem Type 1024-blocks Used Available Capacity Mounted on".
  const std::vector<std::string> header = split_words(lines[0]);
  if (header.size() < 3) return records;
  const std::string& unit_word = header[2];
  const std::size_t dash = unit_word.find("-blocks");
  const std::optional<std::uint64_t> unit =
      dash == std::string::npos ? std::nullopt : parse_count(unit_word.substr(0, dash));
  // The block size comes from the header's third word: "1024-blocks" gives 1024; any other header,
  // or a zero or unreadable size, gives no records.
  if (!unit || *unit == 0) return records;
  const auto bytes = [&](const std::string& word) -> std::optional<std::uint64_t> {
    const std::optional<std::uint64_t> n = parse_count(word);
    // n is at most UINT64_MAX / 2 / unit, so n * unit stays below 2^63; with 1024-byte blocks that
    // allows about 9 * 10^15 blocks.
    if (!n || *n > UINT64_MAX / 2 / *unit) return std::nullopt;  // kept below 2^63
    return *n * *unit;
  };
  std::set<std::string> mounts;
  for (std::size_t k = 1; k < lines.size(); ++k) {
    std::string_view line = lines[k];
    std::vector<std::string> words;
    // The first six words; the mount point is the rest of the line.
    while (words.size() < 6) {
      while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
      std::size_t end = 0;
      while (end < line.size() && !is_space(line[end])) ++end;
      if (end == 0) break;
      words.emplace_back(line.substr(0, end));
      line.remove_prefix(end);
    }
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
    // A mount point may hold blanks because it is the rest of the line after six words; lines with
    // fewer words, no mount point or an excluded type are skipped.
    if (words.size() < 6 || line.empty() || is_excluded_filesystem(words[1])) continue;
    const std::optional<std::uint64_t> total = bytes(words[2]);
    const std::optional<std::uint64_t> available = bytes(words[4]);
    // The used word must be a count too, although only total and available are kept.
    if (!total || !available || *total == 0 || !parse_count(words[3])) continue;
    std::string mount(line);
    // The first line for a mount point wins; later lines for the same mount are skipped.
    if (!mounts.insert(mount).second) continue;
    // Sizes go in as bytes, the block counts multiplied by the header's unit.
    records.push_back({words[0], *available, *total, std::move(mount), words[1]});
  }
  return records;
}

std::vector<std::string> parse_partition_names(std::string_view output) {
  std::vector<std::string> names;
  std::string_view text = working_text(output);
  while (true) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // Unlike split_lines, the first empty line ends the list: "sda1\r\nsda2\n\nsdb" gives {"sda1",
    // "sda2"}; a line of only '\r' is skipped without ending it.
    if (line.empty()) break;
    std::string name(line);
    std::erase(name, '\r');
    if (!name.empty()) names.push_back(std::move(name));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return names;
}

std::string df_filesystem(std::string_view output) {
  const std::vector<std::string> lines = split_lines(output);
  if (lines.empty()) return "";
  // The first word of the first line, at most 31 characters, or "" when there is none.
  return word_at(split_words(lines.front()), 0, 31, "");
}

bool df_names_partition(std::string_view filesystem, std::string_view name) {
  // "/dev/sda1" names "sda1"; "/dev/sda10" does not, by the length check.
  return filesystem.size() == name.size() + 5 && filesystem.substr(0, 5) == "/dev/" &&
         filesystem.substr(5) == name;
}

bool df_may_be_same_device(std::string_view filesystem) {
  // Needs something after "/dev/", so "/dev/" alone fails.
  return filesystem.size() > 5 && filesystem.substr(0, 5) == "/dev/";
}

bool same_device_answer(std::string_view output) {
  const std::vector<std::string> lines = split_lines(output);
  if (lines.size() != 2) return false;
  const std::vector<std::string> a = split_words(lines[0]);
  const std::vector<std::string> b = split_words(lines[1]);
  // Exactly two lines, each a single word, equal to each other and holding a ':'.
  return a.size() == 1 && b.size() == 1 && a[0] == b[0] && a[0].find(':') != std::string::npos;
}

std::optional<std::string> df_used_percent(std::string_view output) {
  constexpr std::size_t kNumberWordMax = 14;
  const std::vector<std::string> lines = split_lines(output);
  if (lines.empty()) return std::nullopt;
  const std::vector<std::string> words = split_words(lines.front());
  const std::string size = word_at(words, 1, kNumberWordMax, "");
  const std::string available = word_at(words, 2, kNumberWordMax, "");
  if (!is_decimal_number(size) || !is_decimal_number(available)) return std::nullopt;
  const double size_blocks = toDouble(size);
  // The negated test also rejects a NaN size.
  if (!(size_blocks > 0)) return std::nullopt;
  // Free percent rounded half up; kept in 0..100 so that a device printing
  // more available than size cannot push the conversion out of int range.
  const double free_percent =
      std::clamp(std::floor(toDouble(available) / size_blocks * 100.0 + 0.5), 0.0, 100.0);
  // Example: size 1000 and available 237 give free floor(23.7 + 0.5) = 24, so "76" used.
  return toStr(100 - static_cast<int>(free_percent));
}

std::optional<std::string> parse_serial(std::string_view output) {
  constexpr std::size_t kSerialWordMax = 31;
  const std::vector<std::string> lines = split_lines(output);
  if (lines.empty()) return std::nullopt;
  const std::vector<std::string> words = split_words(lines.front());
  if (words.empty()) return std::nullopt;
  // The first word of the first line, cut to 31 characters.
  return word_at(words, 0, kSerialWordMax);
}

network_samples_t parse_network_samples(std::string_view output) {
  constexpr std::size_t kNameWordMax = 223;
  constexpr std::size_t kCounterWordMax = 19;
  const std::vector<std::string> lines = split_lines(output);
  network_samples_t samples;
  // First-sample records are sized by the lines before the separator, so k++ below never passes
  // the end.
  samples.records.resize(first_sample_size(lines));
  std::vector<bool> stepped(samples.records.size(), false);

  bool second = false;
  std::size_t k = 0;
  for (const std::string& line : lines) {
    if (line == kSampleSeparator) {
      // The command prints one separator; anything after a second one is
      // not part of the second sample.
      if (second) break;
      second = true;
      continue;
    }
    const std::vector<std::string> words = split_words(line);
    const std::string name = word_at(words, 0, kNameWordMax);
    if (!second) {
      network_stat_t& record = samples.records[k++];
      record.interface = name;
      record.received_bytes = word_at(words, 1, kCounterWordMax);
      record.sent_bytes = word_at(words, 2, kCounterWordMax);
      continue;
    }
    // Interfaces come and go between the samples (and their order is the
    // kernel's): a line is matched to the record of the same name.
    for (std::size_t i = 0; i < samples.records.size(); ++i) {
      // Each record takes at most one step; a second line with a name already stepped goes to a
      // later record of that name, or nowhere.
      if (stepped[i] || samples.records[i].interface != name) continue;
      stepped[i] = true;
      samples.steps.push_back(
          {i, word_at(words, 1, kCounterWordMax), word_at(words, 2, kCounterWordMax)});
      break;
    }
  }
  return samples;
}

bool apply_network_step(network_stat_t& record, const network_step_t& step) {
  for (const std::string* counter : std::initializer_list<const std::string*>{
           &record.received_bytes, &record.sent_bytes, &step.received, &step.sent}) {
    // Any counter that is not all digits leaves the record untouched and gives false.
    if (!is_all_digits(*counter)) return false;
  }
  const double received = toDouble(step.received) - toDouble(record.received_bytes);
  const double sent = toDouble(step.sent) - toDouble(record.sent_bytes);
  // A falling counter leaves the record untouched: received 1000 then 4000 gives 3000, but 4000
  // then 1000 gives false.
  if (received < 0 || sent < 0) return false;
  record.received_bytes = toStr(roundDouble(received, 3));
  record.sent_bytes = toStr(roundDouble(sent, 3));
  return true;
}

std::optional<std::string> link_speed(const std::string& output) {
  // The text is returned as given, untrimmed, when toInt reads a positive number from it.
  if (toInt(output) <= 0) return std::nullopt;
  return output;
}

std::string network_utilisation(const network_stat_t& record, const std::string& speed_text) {
  // Example: speed 100 gives a capacity of 100 * 1048576 / 800 = 131072, so 1310720 bytes moved
  // give 10.
  const double capacity = toDouble(speed_text) * 1024 * 1024 / 800;
  const double moved = toDouble(record.received_bytes) + toDouble(record.sent_bytes);
  return toStr(roundDouble(moved / capacity, 2));
}

std::vector<process_health_t> parse_health_lines(std::string_view output) {
  std::vector<process_health_t> rows;
  for (const std::string& line : split_lines(output)) {
    const std::vector<std::string> words = split_words(line);
    // Rows need four words; words past the fourth are ignored.
    if (words.size() < 4) continue;
    // The first word is only length-checked; words 1 and 2 must be plain numbers, and word 3 is
    // cut to kCommandWordMax.
    if (words[0].size() > kPidWordMax || words[1].size() > kPidWordMax ||
        words[2].size() > kPidWordMax || !is_decimal_number(words[1]) ||
        !is_decimal_number(words[2])) {
      continue;
    }
    rows.push_back({words[0], words[1], words[2], words[3].substr(0, kCommandWordMax)});
  }
  return rows;
}

std::vector<process_candidate_t> parse_id_lines(std::string_view output) {
  std::vector<process_candidate_t> rows;
  for (const std::string& line : split_lines(output)) {
    const std::vector<std::string> words = split_words(line);
    // A row needs an all-digit pid of at most kPidWordMax characters and a second word, cut to
    // kCommandWordMax.
    if (words.size() < 2 || words[0].size() > kPidWordMax || !is_all_digits(words[0])) continue;
    rows.push_back({words[0], words[1].substr(0, kCommandWordMax)});
  }
  return rows;
}

bool top_layout_matches(std::string_view output) {
  const std::vector<std::string> lines = split_lines(output);
  // The first line's words must be exactly these four, in this order.
  return !lines.empty() &&
         split_words(lines.front()) == std::vector<std::string>{"PID", "%CPU", "%MEM", "COMMAND"};
}

std::map<std::string, tool_place_t> parse_tool_probe(std::string_view output) {
  std::map<std::string, tool_place_t> places;
  for (const std::string& line : split_lines(output)) {
    const std::vector<std::string> words = split_words(line);
    if (words.size() != 2) continue;
    const std::string& where = words[1];
    // "name =" means on PATH, "name -" missing, "name /path" an absolute path of letters, digits
    // and "/._+-"; other lines are ignored, and a later line for a name replaces an earlier one.
    if (where == "=") {
      places[words[0]] = {tool_place_t::Kind::kOnPath, ""};
    } else if (where == "-") {
      places[words[0]] = {tool_place_t::Kind::kMissing, ""};
    } else if (where.front() == '/' && std::all_of(where.begin(), where.end(), [](char c) {
                 return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
                        std::string_view("/._+-").find(c) != std::string_view::npos;
               })) {
      places[words[0]] = {tool_place_t::Kind::kAt, where};
    }
  }
  return places;
}

// toInt reads the working text as one number.
int service_count(const std::string& output) { return toInt(std::string(working_text(output))); }

bool has_ethernet_interface(std::string_view output) {
  const std::vector<std::string> lines = split_lines(output);
  const std::size_t n = first_sample_size(lines);
  // Only first-sample lines are looked at; a name starting with "eth" counts.
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<std::string> words = split_words(lines[i]);
    if (!words.empty() && words[0].starts_with("eth")) return true;
  }
  return false;
}

std::map<std::string, std::string> parse_name_values(std::string_view output,
                                                     const std::vector<std::string>& asked) {
  constexpr std::size_t kValueWordMax = 31;
  std::map<std::string, std::string> values;
  for (const std::string& line : split_lines(output)) {
    const std::vector<std::string> words = split_words(line);
    if (words.empty()) continue;
    if (std::find(asked.begin(), asked.end(), words[0]) == asked.end()) continue;
    // Only asked names are kept; the value is the second word cut to 31 characters, or "" when the
    // line has one word.
    if (values.count(words[0]) != 0) continue;  // the first answer stands
    values[words[0]] = word_at(words, 1, kValueWordMax, "");
  }
  return values;
}

std::map<std::string, std::string> parse_name_lines(std::string_view output,
                                                    const std::vector<std::string>& asked) {
  std::map<std::string, std::string> values;
  for (const std::string& line : split_lines(output)) {
    // Splits at the first space only, so the value is the whole rest of the line, blanks included.
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    const std::string name = line.substr(0, blank);
    if (std::find(asked.begin(), asked.end(), name) == asked.end()) continue;
    // emplace leaves an existing name unchanged, so the first line for a name stands.
    values.emplace(name, line.substr(blank + 1));  // the first answer stands
  }
  return values;
}

}  // namespace kest::linux_text
