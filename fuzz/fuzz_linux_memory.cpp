// The memory figures: the total from `free -m`, then the used figure from
// the follow-up query, and the record made of both. Input: the total query's
// output, a zero byte, the used query's output.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "contracts/kest_utils.h"
#include "fuzz_support.h"
#include "linux/parsers.h"

namespace lt = kest::linux_text;

namespace {

std::optional<double> checked_first_line_number(std::string_view text) {
  const std::optional<double> number = lt::first_line_number(text);
  const std::vector<std::string> lines = lt::split_lines(text);
  // A number only when the first line is one plain number, and it is that.
  if (lines.empty()) KEST_FUZZ_CHECK(!number);
  if (number) {
    const std::vector<std::string> words = lt::split_words(lines.front());
    KEST_FUZZ_CHECK(words.size() == 1);
    KEST_FUZZ_CHECK(words[0].find_first_not_of("0123456789.") == std::string::npos);
    KEST_FUZZ_CHECK(std::isfinite(*number) && *number >= 0);
    KEST_FUZZ_CHECK(*number == toDouble(words[0]));
  }
  return number;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [total_text, used_text] = kest::fuzz::split_at_zero(kest::fuzz::as_text(data, size));
  const std::optional<double> total = checked_first_line_number(total_text);
  const std::optional<double> used = checked_first_line_number(used_text);
  // The collector makes a record only for a positive total and a used
  // figure within it.
  if (!total || !(*total > 0) || !used || *used > *total) return 0;

  const mem_stat_t record = lt::memory_record(*total, *used);
  KEST_FUZZ_CHECK(kest::fuzz::is_plain_decimal(record.used_percent));
  KEST_FUZZ_CHECK(kest::fuzz::is_plain_decimal(record.total_mb));
  KEST_FUZZ_CHECK(kest::fuzz::is_plain_decimal(record.free_mb));
  const double percent = toDouble(record.used_percent);
  KEST_FUZZ_CHECK(percent >= 0 && percent <= 100);
  KEST_FUZZ_CHECK(toDouble(record.free_mb) >= 0);
  return 0;
}
