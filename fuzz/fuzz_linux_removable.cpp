// Removable disks: "<device> <use>%" lines.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "linux/parsers.h"

namespace lt = kest::linux_text;

// Each input is one removable-disks answer of "<device> <use>%" lines, parsed once as a whole and
// again as the working text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kest::fuzz::as_text(data, size);
  const std::vector<disk_stat_t> records = lt::parse_removable_disks(text);

  // Every line yields a record, including lines that are not of the "<device> <use>%" form.
  KEST_FUZZ_CHECK(records.size() == lt::split_lines(text).size());
  for (const disk_stat_t& r : records) {
    KEST_FUZZ_CHECK(!r.device.empty() && r.device.size() <= 49 && kest::fuzz::is_word(r.device));
    KEST_FUZZ_CHECK(r.used_percent.size() <= 49 && kest::fuzz::is_word(r.used_percent));
    // The use value may be empty, but it never ends in the percent sign.
    KEST_FUZZ_CHECK(r.used_percent.empty() || r.used_percent.back() != '%');
    // Only the device and the use come from the input; the other fields keep their fixed values.
    KEST_FUZZ_CHECK(r.reads.empty() && r.writes.empty());
    KEST_FUZZ_CHECK(r.temperature == "0");
  }

  // When the working text is shorter than the input, reparsing it must give the same devices and
  // uses in the same order.
  const std::string_view seen = lt::working_text(text);
  if (seen.size() != text.size()) {
    const std::vector<disk_stat_t> again = lt::parse_removable_disks(seen);
    KEST_FUZZ_CHECK(again.size() == records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      KEST_FUZZ_CHECK(again[i].device == records[i].device);
      KEST_FUZZ_CHECK(again[i].used_percent == records[i].used_percent);
    }
  }
  return 0;
}
