// Service monitor: the number `wc -l` prints for the status check.
#include <algorithm>
#include <climits>
#include <string>

#include "fuzz_support.h"
#include "linux/parsers.h"

namespace lt = kest::linux_text;

namespace {

// The leading decimal integer of `text` after blanks, with an optional sign,
// clamped to the int range; 0 when there is none.
long long expected_count(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = std::min<long long>(value * 10 + (text[i] - '0'), static_cast<long long>(INT_MAX) + 1);
  }
  value = negative ? -value : value;
  return std::clamp<long long>(value, INT_MIN, INT_MAX);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(kest::fuzz::as_text(data, size));
  const int count = lt::service_count(text);
  // Only the working buffer's text counts, as for every other output.
  KEST_FUZZ_CHECK(count == expected_count(lt::working_text(text)));
  return 0;
}
