// Network: two samples of "<interface> <received> <transmitted>" lines, the
// step from the first sample to the second, the link speed answer and the
// utilisation. Input: the samples, a zero byte, then one byte whose low bit
// says whether the speed query succeeded, then the speed query's output.
#include <string>
#include <vector>

#include "contracts/kest_utils.h"
#include "fuzz_support.h"
#include "linux/parsers.h"

namespace lt = kest::linux_text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [text, rest] = kest::fuzz::split_at_zero(kest::fuzz::as_text(data, size));
  const bool speed_ok = !rest.empty() && (rest.front() & 1) != 0;
  const std::string speed_output(rest.empty() ? rest : rest.substr(1));

  lt::network_samples_t samples = lt::parse_network_samples(text);
  KEST_FUZZ_CHECK(samples.records.size() == lt::first_sample_size(lt::split_lines(text)));
  for (const network_stat_t& r : samples.records) {
    KEST_FUZZ_CHECK(!r.interface.empty() && r.interface.size() <= 223 &&
                    kest::fuzz::is_word(r.interface));
    KEST_FUZZ_CHECK(r.received_bytes.size() <= 19 && kest::fuzz::is_word(r.received_bytes));
    KEST_FUZZ_CHECK(r.sent_bytes.size() <= 19 && kest::fuzz::is_word(r.sent_bytes));
    KEST_FUZZ_CHECK(r.utilisation == "0");
  }
  // Steps are the second-sample lines in order, each matched to the record
  // at its position.
  KEST_FUZZ_CHECK(samples.steps.size() <= samples.records.size());
  for (std::size_t j = 0; j < samples.steps.size(); ++j) {
    const lt::network_step_t& step = samples.steps[j];
    KEST_FUZZ_CHECK(step.index == j);
    KEST_FUZZ_CHECK(step.received.size() <= 19 && kest::fuzz::is_word(step.received));
    KEST_FUZZ_CHECK(step.sent.size() <= 19 && kest::fuzz::is_word(step.sent));
  }

  const std::string speed = lt::link_speed_text(speed_ok, speed_output);
  KEST_FUZZ_CHECK(speed == "100" || (speed_ok && speed == speed_output));
  KEST_FUZZ_CHECK(toInt(speed) > 0);

  for (const lt::network_step_t& step : samples.steps) {
    network_stat_t& record = samples.records[step.index];
    lt::apply_network_step(record, step);
    KEST_FUZZ_CHECK(kest::fuzz::is_plain_decimal(record.received_bytes));
    KEST_FUZZ_CHECK(kest::fuzz::is_plain_decimal(record.sent_bytes));
    const std::string utilisation = lt::network_utilisation(record, speed);
    KEST_FUZZ_CHECK(kest::fuzz::is_plain_decimal(utilisation));
    if (toDouble(record.received_bytes) + toDouble(record.sent_bytes) >= 0) {
      KEST_FUZZ_CHECK(toDouble(utilisation) >= 0);
    }
  }

  const std::string_view seen = lt::working_text(text);
  if (seen.size() != text.size()) {
    const lt::network_samples_t again = lt::parse_network_samples(seen);
    KEST_FUZZ_CHECK(again.records.size() == samples.records.size());
    KEST_FUZZ_CHECK(again.steps.size() == samples.steps.size());
  }
  return 0;
}
