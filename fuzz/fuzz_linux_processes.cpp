// Process monitor: the health check's "<pid> <cpu%> <mem%> <command>" lines
// and the id search's "<pid> <command>" lines, both read from the input.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "linux/parsers.h"

namespace lt = kest::linux_text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kest::fuzz::as_text(data, size);
  const std::size_t lines = lt::split_lines(text).size();

  const std::vector<lt::process_health_t> health = lt::parse_health_lines(text);
  KEST_FUZZ_CHECK(health.size() <= lines);
  for (const lt::process_health_t& row : health) {
    for (const std::string* field : {&row.pid, &row.cpu, &row.mem}) {
      KEST_FUZZ_CHECK(!field->empty() && field->size() <= lt::kPidWordMax);
      KEST_FUZZ_CHECK(kest::fuzz::is_word(*field));
    }
    KEST_FUZZ_CHECK(!row.command.empty() && row.command.size() <= lt::kCommandWordMax);
    KEST_FUZZ_CHECK(kest::fuzz::is_word(row.command));
  }

  const std::vector<lt::process_candidate_t> ids = lt::parse_id_lines(text);
  KEST_FUZZ_CHECK(ids.size() <= lines);
  for (const lt::process_candidate_t& row : ids) {
    // The pid goes into an awk program unquoted: digits only.
    KEST_FUZZ_CHECK(row.pid.size() <= lt::kPidWordMax && lt::is_all_digits(row.pid));
    KEST_FUZZ_CHECK(!row.command.empty() && row.command.size() <= lt::kCommandWordMax);
    KEST_FUZZ_CHECK(kest::fuzz::is_word(row.command));
  }

  const std::string_view seen = lt::working_text(text);
  if (seen.size() != text.size()) {
    KEST_FUZZ_CHECK(lt::parse_health_lines(seen).size() == health.size());
    KEST_FUZZ_CHECK(lt::parse_id_lines(seen).size() == ids.size());
  }
  return 0;
}
