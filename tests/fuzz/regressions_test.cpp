// Inputs the fuzz targets (fuzz/) found to break a parser's contract, kept
// in tests/data/fuzz-regressions/ and replayed here as ordinary tests.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "harness/temp_store.h"
#include "linux/parsers.h"

namespace lt = kest::linux_text;

namespace {

std::string regression(const std::string& name) {
  return kest::test::read_file(std::string(KEST_TEST_DATA_DIR) + "/fuzz-regressions/" + name);
}

// A load is a whole percent in 0..100 even when a counter goes backwards
// between the samples (proc(5): iowait may decrease; idle has gone
// backwards on tickless kernels); such a processor gets no record at all.
// Seen as loads like "367", "200" and "-66".
TEST(FuzzRegressions, CpuLoadStaysWithin0To100) {
  for (const char* name :
       {"cpu_load_above_100.bin", "cpu_idle_goes_back.txt", "cpu_iowait_goes_back.txt"}) {
    SCOPED_TRACE(name);
    const std::vector<cpu_stat_t> records = lt::parse_cpu_samples(regression(name));
    ASSERT_LE(records.size(), 1u);
    for (const cpu_stat_t& r : records) {
      ASSERT_TRUE(lt::is_all_digits(r.load)) << "load \"" << r.load << "\"";
      EXPECT_LE(std::stoi(r.load), 100) << "load \"" << r.load << "\"";
    }
  }
}

// Each interface record gets at most one second-sample step: a stray second
// "--" line must not start the second sample over and difference a record
// twice (which also runs its speed query twice).
TEST(FuzzRegressions, NetworkRecordGetsOneStep) {
  for (const char* name : {"network_second_separator.bin", "network_second_separator.txt"}) {
    SCOPED_TRACE(name);
    const lt::network_samples_t samples = lt::parse_network_samples(regression(name));
    ASSERT_EQ(samples.records.size(), 1u);
    std::set<std::size_t> seen;
    for (const lt::network_step_t& step : samples.steps) {
      EXPECT_TRUE(seen.insert(step.index).second) << "second step for record " << step.index;
    }
  }
}

// Only the working buffer's 10239 bytes count: 10239 blanks and then "5"
// hold no number.
TEST(FuzzRegressions, ServiceCountReadsOnlyTheWorkingBuffer) {
  const std::string output = regression("service_count_beyond_buffer.txt");
  ASSERT_GT(output.size(), lt::kWorkingBufferSize - 1);
  EXPECT_EQ(lt::service_count(output), 0);
}

}  // namespace
