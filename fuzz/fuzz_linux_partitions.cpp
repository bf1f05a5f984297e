// Partitions: the names from /proc/partitions, each spliced into the size
// and serial command lines through shell_quote, then the df line, the
// same-device check and the hdparm serial answer. The whole input is fed to each parser.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "linux/parsers.h"

namespace lt = kest::linux_text;

namespace {

// Reads `quoted` the way a POSIX shell reads one word made only of
// single-quoted runs and backslash-escaped characters. Nothing when any
// other byte stands outside the quotes (the shell would interpret it) or a
// quote is left open.
std::optional<std::string> shell_unquote(std::string_view quoted) {
  std::string word;
  std::size_t i = 0;
  while (i < quoted.size()) {
    if (quoted[i] == '\'') {
      const std::size_t close = quoted.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(quoted.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (quoted[i] == '\\' && i + 1 < quoted.size() && quoted[i + 1] == '\'') {
      word += '\'';
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return word;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kest::fuzz::as_text(data, size);

  const std::vector<std::string> names = lt::parse_partition_names(text);
  KEST_FUZZ_CHECK(names.size() <= lt::split_lines(text).size());
  for (const std::string& name : names) {
    KEST_FUZZ_CHECK(!name.empty());
    KEST_FUZZ_CHECK(name.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
    // The name reaches the shell as exactly one word holding its bytes.
    const std::string quoted = lt::shell_quote(name);
    KEST_FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '\'' && quoted.back() == '\'');
    KEST_FUZZ_CHECK(shell_unquote(quoted) == name);
  }

  const std::optional<std::string> used = lt::df_used_percent(text);
  if (lt::split_lines(text).empty()) KEST_FUZZ_CHECK(!used);
  if (used) {
    long long percent = -1;
    KEST_FUZZ_CHECK(kest::fuzz::is_whole_number(*used, percent));
    KEST_FUZZ_CHECK(percent >= 0 && percent <= 100);
  }

  // A df answer names the partition only as /dev/<name>; a device check is
  // asked for only with another /dev path; a check passes only on two
  // equal device numbers.
  const std::string fs = lt::df_filesystem(text);
  for (const std::string& name : names) {
    if (lt::df_names_partition(fs, name)) KEST_FUZZ_CHECK(fs == "/dev/" + name);
  }
  if (lt::df_may_be_same_device(fs)) KEST_FUZZ_CHECK(fs.starts_with("/dev/") && fs.size() > 5);
  if (lt::same_device_answer(text)) {
    const std::vector<std::string> lines = lt::split_lines(text);
    KEST_FUZZ_CHECK(lines.size() == 2);
    KEST_FUZZ_CHECK(lt::split_words(lines[0]) == lt::split_words(lines[1]));
  }

  // The serial fallback's answer: only partitions asked for, each with one
  // word at most.
  const std::map<std::string, std::string> serials = lt::parse_name_values(text, names);
  for (const auto& [name, value] : serials) {
    KEST_FUZZ_CHECK(std::find(names.begin(), names.end(), name) != names.end());
    KEST_FUZZ_CHECK(value.size() <= 31 && (value.empty() || kest::fuzz::is_word(value)));
  }

  const std::optional<std::string> serial = lt::parse_serial(text);
  if (serial) {
    KEST_FUZZ_CHECK(!serial->empty() && serial->size() <= 31 && kest::fuzz::is_word(*serial));
    const std::vector<std::string> words = lt::split_words(lt::split_lines(text).front());
    KEST_FUZZ_CHECK(!words.empty() && words.front().starts_with(*serial));
  }

  const std::string_view seen = lt::working_text(text);
  if (seen.size() != text.size()) {
    KEST_FUZZ_CHECK(lt::parse_partition_names(seen) == names);
    KEST_FUZZ_CHECK(lt::df_used_percent(seen) == used);
    KEST_FUZZ_CHECK(lt::parse_serial(seen) == serial);
  }
  return 0;
}
