// Network: two samples of "<interface> <received> <transmitted>" lines, the
// step from the first sample to the second (matched by name), the link
// speed answer and the utilisation. Input: the samples, a zero byte, then
// the speed query's output.
#include <optional>
#include <string>
#include <vector>

#include "contracts/kest_utils.h"
#include "fuzz_support.h"
#include "linux/parsers.h"

namespace lt = kest::linux_text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [text, rest] = kest::fuzz::split_at_zero(kest::fuzz::as_text(data, size));
  const std::string speed_output(rest);

  lt::network_samples_t samples = lt::parse_network_samples(text);
  KEST_FUZZ_CHECK(samples.records.size() == lt::first_sample_size(lt::split_lines(text)));
  for (const network_stat_t& r : samples.records) {
    KEST_FUZZ_CHECK(!r.interface.empty() && r.interface.size() <= 223 &&
                    kest::fuzz::is_word(r.interface));
    KEST_FUZZ_CHECK(r.received_bytes.size() <= 19 && kest::fuzz::is_word(r.received_bytes));
    KEST_FUZZ_CHECK(r.sent_bytes.size() <= 19 && kest::fuzz::is_word(r.sent_bytes));
    KEST_FUZZ_CHECK(r.utilisation == "0");
  }
  // Steps are second-sample lines, each matched to a distinct record of the
  // same interface name.
  KEST_FUZZ_CHECK(samples.steps.size() <= samples.records.size());
  std::vector<bool> stepped(samples.records.size(), false);
  for (const lt::network_step_t& step : samples.steps) {
    KEST_FUZZ_CHECK(step.index < samples.records.size() && !stepped[step.index]);
    stepped[step.index] = true;
    KEST_FUZZ_CHECK(step.received.size() <= 19 && kest::fuzz::is_word(step.received));
    KEST_FUZZ_CHECK(step.sent.size() <= 19 && kest::fuzz::is_word(step.sent));
  }

  // The designed answer counts as usable only with an eth* interface in its
  // first sample.
  bool eth = false;
  for (const network_stat_t& r : samples.records) eth |= r.interface.starts_with("eth");
  KEST_FUZZ_CHECK(lt::has_ethernet_interface(text) == eth);

  const std::optional<std::string> speed = lt::link_speed(speed_output);
  if (speed) KEST_FUZZ_CHECK(*speed == speed_output && toInt(*speed) > 0);

  for (const lt::network_step_t& step : samples.steps) {
    network_stat_t& record = samples.records[step.index];
    const network_stat_t before = record;
    if (!lt::apply_network_step(record, step)) {
      KEST_FUZZ_CHECK(record.received_bytes == before.received_bytes &&
                      record.sent_bytes == before.sent_bytes);
      continue;
    }
    // Bytes moved are never negative.
    KEST_FUZZ_CHECK(kest::fuzz::is_plain_decimal(record.received_bytes));
    KEST_FUZZ_CHECK(kest::fuzz::is_plain_decimal(record.sent_bytes));
    KEST_FUZZ_CHECK(toDouble(record.received_bytes) >= 0 && toDouble(record.sent_bytes) >= 0);
    if (!speed) continue;
    const std::string utilisation = lt::network_utilisation(record, *speed);
    KEST_FUZZ_CHECK(kest::fuzz::is_plain_decimal(utilisation));
    KEST_FUZZ_CHECK(toDouble(utilisation) >= 0);
  }

  const std::string_view seen = lt::working_text(text);
  if (seen.size() != text.size()) {
    const lt::network_samples_t again = lt::parse_network_samples(seen);
    KEST_FUZZ_CHECK(again.records.size() == samples.records.size());
    KEST_FUZZ_CHECK(again.steps.size() == samples.steps.size());
  }
  return 0;
}
