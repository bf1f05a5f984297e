// Two samples of the per-processor lines of /proc/stat.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "linux/parsers.h"

namespace lt = kest::linux_text;

namespace {

bool same(const std::vector<cpu_stat_t>& a, const std::vector<cpu_stat_t>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].cpu != b[i].cpu || a[i].load != b[i].load || a[i].temperature != b[i].temperature) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kest::fuzz::as_text(data, size);
  const std::vector<cpu_stat_t> records = lt::parse_cpu_samples(text);

  // At most one record per processor line of the first sample, each a
  // computed load: the processor's position (increasing), and a whole
  // percent in 0..100.
  KEST_FUZZ_CHECK(records.size() <= lt::first_sample_size(lt::split_lines(text)));
  long long previous = -1;
  for (const cpu_stat_t& r : records) {
    KEST_FUZZ_CHECK(r.temperature == "0");
    long long position = -1;
    KEST_FUZZ_CHECK(kest::fuzz::is_whole_number(r.cpu, position));
    KEST_FUZZ_CHECK(position > previous);
    previous = position;
    long long load = -1;
    KEST_FUZZ_CHECK(kest::fuzz::is_whole_number(r.load, load));
    KEST_FUZZ_CHECK(load >= 0 && load <= 100);
  }

  // Only the working buffer's text counts.
  const std::string_view seen = lt::working_text(text);
  if (seen.size() != text.size()) KEST_FUZZ_CHECK(same(records, lt::parse_cpu_samples(seen)));
  return 0;
}
