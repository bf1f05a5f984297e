// Collectors on answers in the real format of the Linux wmic client (after
// the queries' awk 'NR > 1': header first).
#include <gtest/gtest.h>

#include <functional>

#include "fake_wmi.h"
#include "windows/windows_zadirozarev.h"

namespace {

using kest::test::answer;
using kest::test::FakeAnswer;
using kest::test::FakeWmiClient;
using kest::test::wmic_line;
namespace q = wmi_query;

// Login string in the exact form the fake client's command keys use; it is built from the
// fixture's domain CORP and user admin, so the partition lookups only find their answers while
// those two constructor arguments stay as they are.
const char* kLogin = "'CORP/admin'";

// Each test gets a fresh fake client with no answers and a collector bound to it, so records,
// counts and sent commands never carry over between tests.
class Collectors : public testing::Test {
 protected:
  FakeWmiClient client;
  WindowsZadirozarev w{"guid-1", "127.0.9.5", "CORP", "admin", "s3cret", client};
};

// cpu_load.txt gives two processor records while instance_row_count reads 3; as the mp_stat
// skeleton test shows, that count is one more than the rows that define records.
TEST_F(Collectors, CpuLoadOneRecordPerProcessor) {
  ASSERT_TRUE(w.collect_cpu_stat(q::kCpuLoad, answer("cpu_load.txt").c_str()));
  ASSERT_EQ(w.cpu_stats.size(), 2u);
  EXPECT_EQ(w.instance_row_count, 3u);
  EXPECT_EQ(w.cpu_stats[0].cpu, "0");
  EXPECT_EQ(w.cpu_stats[0].load, "12");
  EXPECT_EQ(w.cpu_stats[1].cpu, "1");
  EXPECT_EQ(w.cpu_stats[1].load, "3");
  // No thermal answer has been collected yet, so the temperature stays at its default "0".
  EXPECT_EQ(w.cpu_stats[1].temperature, "0");

  // A second object with an empty domain shows how a fractional load is rounded to three decimals:
  // 3.14159 becomes "3.142".
  WindowsZadirozarev v{"g", "ip", "", "u", "p", client};
  ASSERT_TRUE(v.collect_cpu_stat(q::kCpuLoad, "Name|PercentProcessorTime\n0|12\n1|3.14159\n"));
  EXPECT_EQ(v.cpu_stats[1].load, "3.142");
}

// A processor without a load gives no record (not load 0); an answer that
// gives none at all is unreadable.
TEST_F(Collectors, CpuLoadMissingGivesNoRecord) {
  // Of the four rows, only processor 1 has a numeric load. "(null)", "busy" and "Unsupported" each
  // drop their row instead of storing a zero, so the call succeeds with a single record.
  ASSERT_TRUE(w.collect_cpu_stat(
      q::kCpuLoad, "Name|PercentProcessorTime\n0|(null)\n1|7\n2|busy\n3|Unsupported\n"));
  ASSERT_EQ(w.cpu_stats.size(), 1u);
  EXPECT_EQ(w.cpu_stats[0].cpu, "1");
  EXPECT_EQ(w.cpu_stats[0].load, "7");
  WindowsZadirozarev v{"g", "ip", "", "u", "p", client};
  // With no PercentProcessorTime column, no row yields a load, so the call returns false and
  // creates no record.
  EXPECT_FALSE(v.collect_cpu_stat(q::kCpuLoad, "Name\n0\n1\n"));
  EXPECT_TRUE(v.cpu_stats.empty());
}

// One thermal answer with the temperature it must leave in the first processor record. The name
// field also becomes the test-name suffix.
struct ThermalCase {
  const char* name;
  // Raw answer text in the wmic format: header line first, then one line per zone.
  const char* cell_text;  // the thermal answer
  const char* want0;
};

class Thermal : public testing::TestWithParam<ThermalCase> {};

// The processor records are built first, because the thermal query only fills existing ones. The
// "old" marker then shows whether a case wrote a value. The readings are tenths of a kelvin less
// 273.2: 3032 gives 303.2 - 273.2 = 30, and 3000 gives 300.0 - 273.2 = 26.8.
TEST_P(Thermal, TenthsOfKelvinToCelsius) {
  FakeWmiClient client;
  WindowsZadirozarev w{"g", "ip", "", "u", "p", client};
  ASSERT_TRUE(w.collect_cpu_stat(q::kCpuLoad, answer("cpu_load.txt").c_str()));
  w.cpu_stats[0].temperature = "old";
  // The call is expected to succeed even in the cases that keep "old": a missing or unusable
  // reading skips the write without failing the answer.
  EXPECT_TRUE(w.collect_cpu_stat(q::kThermalZone, GetParam().cell_text));
  EXPECT_EQ(w.cpu_stats[0].temperature, GetParam().want0);
}

// Every case except the first two must keep "old". A reading of 0, an empty row, a missing column,
// "(null)", text or "Unsupported" all count as no reading. When there are more zones than records,
// the extras are not an error and zone TZ0 still sets record 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, Thermal,
    testing::Values(
        ThermalCase{"c3032", "CurrentTemperature|InstanceName\n3032|TZ0\n", "30"},
        ThermalCase{"c3000", "CurrentTemperature|InstanceName\n3000|TZ0\n", "26.8"},
        ThermalCase{"zero_keeps", "CurrentTemperature|InstanceName\n0|TZ0\n", "old"},
        ThermalCase{"empty_keeps", "CurrentTemperature\n\n", "old"},
        // No reading is no temperature (not -273.2).
        ThermalCase{"missing_column_keeps", "InstanceName\nTZ0\n", "old"},
        ThermalCase{"null_keeps", "CurrentTemperature|InstanceName\n(null)|TZ0\n", "old"},
        ThermalCase{"not_a_number_keeps", "CurrentTemperature|InstanceName\nhot|TZ0\n", "old"},
        ThermalCase{"unsupported_keeps", "CurrentTemperature|InstanceName\nUnsupported|TZ0\n",
                    "old"},
        ThermalCase{"surplus_zones_ignored",
                    "CurrentTemperature|InstanceName\n3032|TZ0\n3132|TZ1\n3232|TZ2\n", "30"}),
    [](const testing::TestParamInfo<ThermalCase>& i) { return std::string(i.param.name); });

// A row count left over from another group, with no processor records, must not let the thermal
// answer create or write anything; the call ends false.
TEST_F(Collectors, ThermalZoneWithoutProcessorRecordEndsFalse) {
  w.instance_row_count = 10;  // left by another group
  EXPECT_FALSE(w.collect_cpu_stat(q::kThermalZone, "CurrentTemperature\n3032\n"));
  EXPECT_TRUE(w.cpu_stats.empty());
}

// Total and available memory together make one record. The expected figures are 8192 MB total and
// 2048 MB free, so used is (8192 - 2048) / 8192 = 75 %.
TEST_F(Collectors, MemoryTotalAvailableUsed) {
  ASSERT_TRUE(w.collect_mem_stat(q::kTotalMemory, answer("total_memory.txt").c_str()));
  ASSERT_TRUE(w.collect_mem_stat(q::kAvailableMemory, answer("available_memory.txt").c_str()));
  ASSERT_EQ(w.mem_stats.size(), 1u);
  EXPECT_EQ(w.mem_stats[0].total_mb, "8192");
  EXPECT_EQ(w.mem_stats[0].free_mb, "2048");
  EXPECT_EQ(w.mem_stats[0].used_percent, "75");
}

// No figure from a missing or impossible cell: the memory record goes.
TEST(Memory, NoRecordWithoutBothFigures) {
  struct Case {
    const char* name;
    const char* total;
    const char* available;
  } cases[] = {
      {"total_zero", "Name|TotalPhysicalMemory\nPC|0\n", "AvailableMBytes\n2048\n"},
      {"total_null", "Name|TotalPhysicalMemory\nPC|(null)\n", "AvailableMBytes\n2048\n"},
      {"total_missing", "Name\nPC\n", "AvailableMBytes\n2048\n"},
      {"available_null", "Name|TotalPhysicalMemory\nPC|8589934592\n", "AvailableMBytes\n(null)\n"},
      {"available_missing", "Name|TotalPhysicalMemory\nPC|8589934592\n", "Name\nx\n"},
      {"available_above_total", "Name|TotalPhysicalMemory\nPC|1048576\n",
       "AvailableMBytes\n2048\n"},
  };
  for (const Case& c : cases) {
    FakeWmiClient client;
    WindowsZadirozarev w{"g", "ip", "", "u", "p", client};
    w.collect_mem_stat(q::kTotalMemory, c.total);
    EXPECT_FALSE(w.collect_mem_stat(q::kAvailableMemory, c.available)) << c.name;
    EXPECT_TRUE(w.mem_stats.empty()) << c.name;
  }
}

// Two total rows create two records, but only record 0 receives a figure. It holds 2, the second
// row's 2097152 / 1048576, while record 1 keeps its default "0".
TEST_F(Collectors, MemoryTwoRowsTwoRecordsOnlyFirstWritten) {
  ASSERT_TRUE(
      w.collect_mem_stat(q::kTotalMemory, "Name|TotalPhysicalMemory\nA|1048576\nB|2097152\n"));
  ASSERT_EQ(w.mem_stats.size(), 2u);
  EXPECT_EQ(w.mem_stats[0].total_mb, "2");
  EXPECT_EQ(w.mem_stats[1].total_mb, "0");
}

// The processor id answer creates one record, with f1 taken from ProcessorId. Its row count of 2
// then limits the counter answer to that one record, so the row named 1 is ignored.
TEST_F(Collectors, MpStatRawCounters) {
  ASSERT_TRUE(w.collect_mp_stat(q::kProcessorId, "DeviceID|ProcessorId\nCPU0|BFEBFBFF000906EA\n"));
  ASSERT_TRUE(w.collect_mp_stat(q::kProcessorCounter,
                                "InterruptsPersec|Name|PercentIdleTime|PercentInterruptTime|"
                                "PercentProcessorTime|PercentUserTime\n"
                                "11|0|22|33|44|55\n99|1|1|1|1|1\n"));
  ASSERT_EQ(w.mp_stats.size(), 1u);
  const mp_stat_t& r = w.mp_stats[0];
  // Mapping checked here: f2 user time 55, f4 processor time 44, f6 interrupt time 33, f8 idle
  // time 22, f9 interrupts 11. No counter column fills f3, f5 or f7.
  EXPECT_EQ(r.f1, "BFEBFBFF000906EA");
  EXPECT_EQ(r.f2, "55");
  EXPECT_EQ(r.f3, "0");
  EXPECT_EQ(r.f4, "44");
  EXPECT_EQ(r.f5, "0");
  EXPECT_EQ(r.f6, "33");
  EXPECT_EQ(r.f7, "0");
  EXPECT_EQ(r.f8, "22");
  EXPECT_EQ(r.f9, "11");
}

// Four answers fill the fixed 14-slot counter array, with several values above 2^32 to show the
// counters are 64-bit.
TEST_F(Collectors, VmStatSixtyFourBitCounters) {
  ASSERT_TRUE(w.collect_vm_stat(
      q::kSystem,
      "ContextSwitchesPersec|FileReadBytesPersec|FileWriteBytesPersec|ProcessorQueueLength\n"
      "1500|6000000000|7000|2\n"));
  ASSERT_TRUE(w.collect_vm_stat(q::kMemoryCounter,
                                "AvailableBytes|CacheBytes|PagesInputPersec|PagesOutputPersec\n"
                                "17179869184|5368709120|12|13\n"));
  ASSERT_TRUE(w.collect_vm_stat(
      q::kVirtualMemory, "AvailableVirtualMemory|Name|TotalVirtualMemory\n1000|LMC|8589935592\n"));
  ASSERT_TRUE(w.collect_vm_stat(q::kTotalInterrupts, "InterruptsPersec|Name\n987654|_Total\n"));
  // Slot 3 is total minus available virtual memory: 8589935592 - 1000 = 8589934592. Slots 2, 5, 7
  // and 8 are filled by none of these answers.
  const std::uint64_t want[14] = {
      2,  0,  8589934592ull, 17179869184ull, 0,      5368709120ull, 0, 0,
      12, 13, 6000000000ull, 7000,           987654, 1500};
  // The failure message gives 1-based positions.
  for (int i = 0; i < 14; ++i) EXPECT_EQ(w.vm_stat.counters[i], want[i]) << "position " << i + 1;

  // Available above total, or a cell that is no count: no figure, the field
  // keeps its value (no wrap-around to 2^64 - n).
  ASSERT_TRUE(w.collect_vm_stat(q::kVirtualMemory,
                                "AvailableVirtualMemory|Name|TotalVirtualMemory\n2000|LMC|1000\n"));
  // An interrupt count of -5 is not a count, so slot 13 keeps 987654.
  ASSERT_TRUE(w.collect_vm_stat(q::kTotalInterrupts, "InterruptsPersec|Name\n-5|_Total\n"));
  // "(null)", a 23-digit number beyond 64 bits and 1.5 leave slots 4, 6 and 9 as they were. The
  // call still returns true.
  ASSERT_TRUE(w.collect_vm_stat(q::kMemoryCounter,
                                "AvailableBytes|CacheBytes|PagesInputPersec|PagesOutputPersec\n"
                                "(null)|99999999999999999999999|1.5|13\n"));
  for (int i = 0; i < 14; ++i) EXPECT_EQ(w.vm_stat.counters[i], want[i]) << "position " << i + 1;
}

// The fixed-disk answer makes one record per drive. The counter and used-space answers then write
// only into record 0, so the second drive keeps "0" in reads, writes and used_percent.
TEST_F(Collectors, FixedDisksCountersGoToFirstRecord) {
  ASSERT_TRUE(w.collect_disk_stat(q::kFixedDisk, answer("fixed_disk.txt").c_str()));
  ASSERT_TRUE(w.collect_disk_stat(q::kDiskCounter, answer("disk_counter.txt").c_str()));
  ASSERT_TRUE(w.collect_disk_stat(q::kDiskUsedSpace, answer("disk_used.txt").c_str()));
  ASSERT_EQ(w.disk_stats.size(), 2u);
  // In source escapes, this is the device path \\.\PHYSICALDRIVE0 as written in the answer file.
  EXPECT_EQ(w.disk_stats[0].device, "\\\\.\\PHYSICALDRIVE0");
  EXPECT_EQ(w.disk_stats[0].reads, "1234567");
  EXPECT_EQ(w.disk_stats[0].writes, "7654321");
  EXPECT_EQ(w.disk_stats[0].used_percent, "37");
  EXPECT_EQ(w.disk_stats[1].device, "\\\\.\\PHYSICALDRIVE1");
  EXPECT_EQ(w.disk_stats[1].reads, "0");
  EXPECT_EQ(w.disk_stats[1].writes, "0");
  EXPECT_EQ(w.disk_stats[1].used_percent, "0");
}

// An empty DeviceID cell makes the answer fail. The row count stays 0 even though one default
// record was added.
TEST_F(Collectors, FixedDiskWithoutIdStopsTheGroup) {
  EXPECT_FALSE(w.collect_disk_stat(q::kFixedDisk, "DeviceID|Index\n|0\n"));  // cell shifts away
  EXPECT_EQ(w.instance_row_count, 0u);
  ASSERT_EQ(w.disk_stats.size(), 1u);
  // With a row count of 0, the counter answer is accepted but writes into no record, so reads stay
  // "0".
  EXPECT_TRUE(w.collect_disk_stat(q::kDiskCounter, answer("disk_counter.txt").c_str()));
  EXPECT_EQ(w.disk_stats[0].reads, "0");
}

// A counter or free share without a value makes the answer unreadable (the
// pass then stores no fixed disk) instead of reads 0 or 100 % used.
TEST(FixedDisks, NoFigureFromMissingCells) {
  struct Case {
    const char* name;
    const char* query;
    const char* answer;
  } cases[] = {
      {"free_share_missing", q::kDiskUsedSpace, "Name\n_Total\n"},
      {"free_share_null", q::kDiskUsedSpace, "Name|PercentFreeSpace\n_Total|(null)\n"},
      {"free_share_above_100", q::kDiskUsedSpace, "Name|PercentFreeSpace\n_Total|163\n"},
      {"reads_null", q::kDiskCounter,
       "DiskReadsPersec|DiskWritesPersec|Name\n(null)|7654321|_Total\n"},
      {"writes_not_a_number", q::kDiskCounter,
       "DiskReadsPersec|DiskWritesPersec|Name\n1|many|_Total\n"},
  };
  for (const Case& c : cases) {
    FakeWmiClient client;
    WindowsZadirozarev w{"g", "ip", "", "u", "p", client};
    ASSERT_TRUE(w.collect_disk_stat(q::kFixedDisk, answer("fixed_disk.txt").c_str()));
    EXPECT_FALSE(w.collect_disk_stat(c.query, c.answer)) << c.name;
    EXPECT_EQ(w.disk_stats[0].reads, "0") << c.name;
    EXPECT_EQ(w.disk_stats[0].used_percent, "0") << c.name;
  }
}

// A stale count with no disk records makes the counter answer end false.
TEST_F(Collectors, CounterWithoutDiskRecordEndsFalse) {
  w.instance_row_count = 5;
  EXPECT_FALSE(w.collect_disk_stat(q::kDiskCounter, answer("disk_counter.txt").c_str()));
}

// One answer to the removable-space query, with the used share expected in the single removable
// record.
struct RemovableCase {
  const char* name;
  const char* space;
  const char* want;  // nullptr: no record
};

class Removable : public testing::TestWithParam<RemovableCase> {};

// removable_drive.txt creates the record for PHYSICALDRIVE2. The space answer then sets
// used_percent = (Size - FreeSpace) / Size * 100. For example, 250 free of 1000 gives 75, and 1
// free of 3 gives 66.666…, shown with two decimals as "66.67".
TEST_P(Removable, UsedShareOfTheDrive) {
  FakeWmiClient client;
  WindowsZadirozarev w{"g", "ip", "", "u", "p", client};
  ASSERT_TRUE(w.collect_disk_stat(q::kRemovableDrive, answer("removable_drive.txt").c_str()));
  // Even the cases that drop the record expect true: an unusable size removes the drive without
  // failing the answer.
  EXPECT_TRUE(w.collect_disk_stat(q::kRemovableSpace, GetParam().space));
  if (GetParam().want == nullptr) {
    EXPECT_TRUE(w.removable_disks.empty());
    return;
  }
  ASSERT_EQ(w.removable_disks.size(), 1u);
  EXPECT_EQ(w.removable_disks[0].device, "\\\\.\\PHYSICALDRIVE2");
  EXPECT_EQ(w.removable_disks[0].used_percent, GetParam().want);
  // Removable records leave reads and writes empty instead of "0".
  EXPECT_EQ(w.removable_disks[0].reads, "");
  EXPECT_EQ(w.removable_disks[0].writes, "");
}

// Records are dropped for a null or zero size, for free space above the size, and for a size such
// as 1e30 that does not fit 64 bits. Only the first space row is used.
INSTANTIATE_TEST_SUITE_P(
    Cases, Removable,
    testing::Values(RemovableCase{"quarter_free", "DeviceID|FreeSpace|Size\nE:|250|1000\n", "75"},
                    RemovableCase{"sixty_four_bit",
                                  "DeviceID|FreeSpace|Size\nE:|4000000000|16000000000\n", "75"},
                    RemovableCase{"two_decimals", "DeviceID|FreeSpace|Size\nE:|1|3\n", "66.67"},
                    RemovableCase{"no_medium_size_null",
                                  "DeviceID|FreeSpace|Size\nE:|(null)|(null)\n", nullptr},
                    RemovableCase{"size_zero", "DeviceID|FreeSpace|Size\nE:|0|0\n", nullptr},
                    RemovableCase{"free_above_size", "DeviceID|FreeSpace|Size\nE:|9|3\n", nullptr},
                    RemovableCase{"beyond_64_bits", "DeviceID|FreeSpace|Size\nE:|1|1e30\n",
                                  nullptr},
                    RemovableCase{"surplus_row_skipped",
                                  "DeviceID|FreeSpace|Size\nE:|250|1000\nF:|1|2\n", "75"}),
    [](const testing::TestParamInfo<RemovableCase>& i) { return std::string(i.param.name); });

// The partition collector issues two further wmic commands per logical disk. The first maps C: to
// its partition, and the second maps that partition to its drive. The fake client answers only
// these exact command strings.
TEST_F(Collectors, PartitionFindsItsDiskAndPrints) {
  client.answers[wmic_line("127.0.9.5",
                           "\"select Antecedent from Win32_LogicalDisktopartition where "
                           "Dependent=\\\"Win32_LogicalDisk.DeviceID='C:'\\\"\" | awk 'NR > 1'",
                           kLogin)] = FakeAnswer{0, answer("assoc_c_partition.txt")};
  client.answers[wmic_line(
      "127.0.9.5",
      "\"select Antecedent from Win32_DiskDriveToDiskPartition where "
      "Dependent=\\\"Win32_DiskPartition.DeviceID='Disk #0, Partition #1'\\\"\" | "
      "awk 'NR > 1'",
      kLogin)] = FakeAnswer{0, answer("assoc_disk0.txt")};
  // Standard output is captured because the collector prints each partition it resolved.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(w.collect_partition_stat(q::kPartition, answer("partition.txt").c_str()));
  std::cout.flush();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(w.partitions.size(), 2u);
  EXPECT_EQ(w.partitions[0].partition, "C:");
  // Named as the disk rows name it: WMI's object-path escapes undone.
  EXPECT_EQ(w.partitions[0].disk, "\\\\.\\PHYSICALDRIVE0");
  // Cross-check: the 9 characters of "DeviceID\n" are skipped, and the next 18 characters are the
  // first drive path in fixed_disk.txt. Partition and disk rows therefore name the drive
  // identically.
  EXPECT_EQ(w.partitions[0].disk, answer("fixed_disk.txt").substr(9, 18));
  EXPECT_EQ(w.partitions[0].used_percent, "60");
  // The volume's lookup gets no answer, so its disk stays "0" and used_percent stays "0". It is
  // also left out of the printout, which ends without a newline.
  EXPECT_EQ(w.partitions[1].partition, "HarddiskVolume1");
  EXPECT_EQ(w.partitions[1].disk, "0");
  EXPECT_EQ(w.partitions[1].used_percent, "0");
  EXPECT_EQ(out, "\n Partition id = C:\n Disk id = \\\\.\\PHYSICALDRIVE0\n Partition load = 60");
  // The first two commands resolve C: and the third is the volume's unanswered first lookup.
  EXPECT_EQ(client.commands.size(), 3u);  // two for C:, one for the volume
}

// An Antecedent with no comma, here PART1, is placed whole into the second query as the partition
// DeviceID.
TEST_F(Collectors, PartitionAntecedentWithoutCommaUsedUnreduced) {
  const std::string first =
      "\"select Antecedent from Win32_LogicalDisktopartition where "
      "Dependent=\\\"Win32_LogicalDisk.DeviceID='C:'\\\"\" | awk 'NR > 1'";
  client.answers[wmic_line("127.0.9.5", first, kLogin)] = FakeAnswer{0, "Antecedent\nPART1\n"};
  client
      .answers[wmic_line("127.0.9.5",
                         "\"select Antecedent from Win32_DiskDriveToDiskPartition where "
                         "Dependent=\\\"Win32_DiskPartition.DeviceID='PART1'\\\"\" | awk 'NR > 1'",
                         kLogin)] = FakeAnswer{0, "Antecedent\nUnsupported\n"};
  std::string disk = "0";
  testing::internal::CaptureStdout();
  // A free share of 40 gives a used share of 100 - 40 = 60.
  EXPECT_TRUE(w.collect_partition_stat(q::kPartition, "Name|PercentFreeSpace\nC:|40\n"));
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(w.partitions.size(), 1u);
  EXPECT_EQ(w.partitions[0].disk, "0");  // "Unsupported" reads "0" and counts as found
  EXPECT_EQ(w.partitions[0].used_percent, "60");
  EXPECT_EQ(out, "\n Partition id = C:\n Disk id = 0\n Partition load = 60");
}

// used_bytes is Size minus FreeSpace: 500107862016 - 100000000000 = 400107862016, a value that
// needs 64 bits.
TEST_F(Collectors, DirectoryUsageSixtyFourBit) {
  ASSERT_TRUE(w.collect_directory_usage(q::kLogicalDisk,
                                        "Caption|DeviceID|FreeSpace|Size\n"
                                        "C:|C:|100000000000|500107862016\nD:|D:|(null)|(null)\n"));
  // D: has no size: no record (not 0 bytes used).
  ASSERT_EQ(w.directory_usage.size(), 1u);
  EXPECT_EQ(w.directory_usage[0].name, "C:");
  EXPECT_EQ(w.directory_usage[0].used_bytes, 400107862016ull);
  // More free space than size: no record (no wrap-around below 0).
  WindowsZadirozarev v{"g", "ip", "", "u", "p", client};
  ASSERT_TRUE(
      v.collect_directory_usage(q::kLogicalDisk, "Caption|DeviceID|FreeSpace|Size\nE:|E:|10|3\n"));
  EXPECT_TRUE(v.directory_usage.empty());
}

// The physical disk answer creates one record per drive. The counter row then fills only record 0:
// f2 transfers 5, f3 read bytes 100, f4 write bytes 200, f5 bytes per read 4096, f6 bytes per
// write 8192.
TEST_F(Collectors, DeviceStatCopiesCells) {
  ASSERT_TRUE(w.collect_device_stat(q::kPhysicalDisk,
                                    "DeviceID\n\\\\.\\PHYSICALDRIVE0\n\\\\.\\PHYSICALDRIVE1\n"));
  ASSERT_TRUE(w.collect_device_stat(q::kPhysicalDiskCounter,
                                    "AvgDiskBytesPerRead|AvgDiskBytesPerWrite|DiskReadBytesPersec|"
                                    "DiskTransfersPersec|DiskWriteBytesPersec|Name\n"
                                    "4096|8192|100|5|200|_Total\n"));
  ASSERT_EQ(w.device_stats.size(), 2u);
  const device_stat_t& r = w.device_stats[0];
  EXPECT_EQ(r.f1, "\\\\.\\PHYSICALDRIVE0");
  EXPECT_EQ(r.f2, "5");
  EXPECT_EQ(r.f3, "100");
  EXPECT_EQ(r.f4, "200");
  EXPECT_EQ(r.f5, "4096");
  EXPECT_EQ(r.f6, "8192");
  EXPECT_EQ(w.device_stats[1].f2, "0");
}

// The MAC answer creates the record, the first sample stores the counters, and the second sample
// computes the deltas. Received 250000 plus sent 125000 bytes over one second (10000000 units of
// 100 ns) is 3000000 bits, which matches the expected 3 % of a 100000000 bandwidth.
TEST_F(Collectors, NetworkUtilisationFromTwoSamples) {
  ASSERT_TRUE(w.collect_network_stat(q::kMacAddress, answer("mac.txt").c_str()));
  ASSERT_TRUE(w.collect_network_stat(q::kNetFirstSample, answer("net_first.txt").c_str()));
  ASSERT_TRUE(w.collect_network_stat(q::kNetSecondSample, answer("net_second.txt").c_str()));
  ASSERT_EQ(w.network_stats.size(), 1u);
  EXPECT_EQ(w.network_stats[0].interface, "00:15:5D:01:02:03");
  EXPECT_EQ(w.network_stats[0].utilisation, "3");
  EXPECT_EQ(w.network_stats[0].sent_bytes, "125000");
  EXPECT_EQ(w.network_stats[0].received_bytes, "250000");
}

// Second samples for one adapter whose first sample (net_first.txt) is
// interface "Microsoft Hyper-V Network Adapter", sent 1000, received 3000,
// timestamp 10000000.
struct NetCase {
  // Used as the test-name suffix.
  const char* name;
  const char* second;            // nullptr: net_second.txt
  const char* want_utilisation;  // nullptr: no record
};

class NetSecondSample : public testing::TestWithParam<NetCase> {};

// Each case rejected in the second sample removes both the stat record and its stored first
// sample, while the call still returns true.
TEST_P(NetSecondSample, MatchedByNameNoFalseFigure) {
  FakeWmiClient client;
  WindowsZadirozarev w{"g", "ip", "", "u", "p", client};
  ASSERT_TRUE(w.collect_network_stat(q::kMacAddress, answer("mac.txt").c_str()));
  ASSERT_TRUE(w.collect_network_stat(q::kNetFirstSample, answer("net_first.txt").c_str()));
  const std::string second =
      GetParam().second != nullptr ? GetParam().second : answer("net_second.txt");
  EXPECT_TRUE(w.collect_network_stat(q::kNetSecondSample, second.c_str()));
  if (GetParam().want_utilisation == nullptr) {
    EXPECT_TRUE(w.network_stats.empty());
    EXPECT_TRUE(w.network_prev_samples.empty());
    return;
  }
  ASSERT_EQ(w.network_stats.size(), 1u);
  EXPECT_EQ(w.network_stats[0].interface, "00:15:5D:01:02:03");
  EXPECT_EQ(w.network_stats[0].utilisation, GetParam().want_utilisation);
}

// Header shared by the second-sample cases; the column order fixes which cell each value comes
// from.
#define KEST_NET_HEADER \
  "BytesReceivedPersec|BytesSentPersec|CurrentBandwidth|Name|Timestamp_Sys100NS\n"
#define KEST_NET_NAME "Microsoft Hyper-V Network Adapter"

// The rejected cases are: a name that is missing or listed twice, a counter lower than in the
// first sample (999 < 1000, 2 < 3000), a timestamp that is equal or earlier, a bandwidth of 0 or
// null, and a missing BytesSentPersec column.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetSecondSample,
    testing::Values(
        NetCase{"fixture", nullptr, "3"},
        // The same interface listed after another one: found by its name.
        NetCase{"other_order",
                KEST_NET_HEADER "9|9|10|isatap.local|20000000\n"
                                "253000|126000|100000000|" KEST_NET_NAME "|20000000\n",
                "3"},
        NetCase{"name_not_in_second", KEST_NET_HEADER "253000|126000|100000000|eth|20000000\n",
                nullptr},
        NetCase{"name_listed_twice",
                KEST_NET_HEADER "253000|126000|100000000|" KEST_NET_NAME "|20000000\n"
                                "253000|126000|100000000|" KEST_NET_NAME "|20000000\n",
                nullptr},
        NetCase{"sent_went_backwards",
                KEST_NET_HEADER "253000|999|100000000|" KEST_NET_NAME "|20000000\n", nullptr},
        NetCase{"received_went_backwards",
                KEST_NET_HEADER "2|126000|100000000|" KEST_NET_NAME "|20000000\n", nullptr},
        NetCase{"equal_timestamps",
                KEST_NET_HEADER "253000|126000|100000000|" KEST_NET_NAME "|10000000\n", nullptr},
        NetCase{"time_going_back", KEST_NET_HEADER "253000|126000|100000000|" KEST_NET_NAME "|5\n",
                nullptr},
        NetCase{"no_bandwidth", KEST_NET_HEADER "253000|126000|0|" KEST_NET_NAME "|20000000\n",
                nullptr},
        NetCase{"bandwidth_null",
                KEST_NET_HEADER "253000|126000|(null)|" KEST_NET_NAME "|20000000\n", nullptr},
        NetCase{"counter_missing",
                "BytesReceivedPersec|CurrentBandwidth|Name|Timestamp_Sys100NS\n"
                "253000|100000000|" KEST_NET_NAME "|20000000\n",
                nullptr}),
    [](const testing::TestParamInfo<NetCase>& i) { return std::string(i.param.name); });

#undef KEST_NET_HEADER
#undef KEST_NET_NAME

// Two MAC rows set the count, so only two of the three first-sample rows are stored. The second
// row stores sent "2", and only two stats come out of the second sample.
TEST_F(Collectors, NetworkSurplusInterfacesIgnored) {
  ASSERT_TRUE(w.collect_network_stat(q::kMacAddress, "Index|MACAddress\n1|AA\n2|BB\n"));
  const char* first =
      "BytesReceivedPersec|BytesSentPersec|Name|Timestamp_Sys100NS\n1|1|a|1\n2|2|b|2\n3|3|c|3\n";
  EXPECT_TRUE(w.collect_network_stat(q::kNetFirstSample, first));
  EXPECT_EQ(w.network_prev_samples.size(), 2u);
  EXPECT_EQ(w.network_prev_samples[1].sent, "2");
  const char* second =
      "BytesReceivedPersec|BytesSentPersec|CurrentBandwidth|Name|Timestamp_Sys100NS\n"
      "1|1|8|a|10000001\n2|2|8|b|10000002\n3|3|8|c|10000003\n";
  EXPECT_TRUE(w.collect_network_stat(q::kNetSecondSample, second));
  EXPECT_EQ(w.network_stats.size(), 2u);
}

// A stale count with no MAC records makes the first sample end false.
TEST_F(Collectors, NetworkSampleWithoutMacRecordsEndsFalse) {
  w.instance_row_count = 9;
  EXPECT_FALSE(w.collect_network_stat(q::kNetFirstSample, answer("net_first.txt").c_str()));
}

// The process id answer creates the records. Each later query fills one field of the records it
// covers, and the third name row, "extra", lies beyond the count.
TEST_F(Collectors, TopProcessFromSevenQueries) {
  ASSERT_TRUE(w.collect_top_process(q::kProcessId, "IDProcess|Name\n0|Idle\n4|System\n"));
  ASSERT_TRUE(w.collect_top_process(q::kProcessName, "Name\nIdle\nSystem\nextra\n"));
  ASSERT_TRUE(
      w.collect_top_process(q::kProcessParent, "CreatingProcessID|Name\n0|Idle\n0|System\n"));
  ASSERT_TRUE(w.collect_top_process(q::kProcessPriority, "Name|PriorityBase\nIdle|0\nSystem|8\n"));
  ASSERT_TRUE(
      w.collect_top_process(q::kProcessPageFile, "Name|PageFileBytes\nIdle|0\nSystem|204800\n"));
  ASSERT_TRUE(
      w.collect_top_process(q::kProcessCpu, "Name|PercentProcessorTime\nIdle|97\nSystem|1\n"));
  ASSERT_TRUE(
      w.collect_top_process(q::kProcessElapsed, "ElapsedTime|Name\n3600|Idle\n3599|System\n"));
  ASSERT_EQ(w.top_processes.size(), 2u);
  const top_process_t& r = w.top_processes[1];
  EXPECT_EQ(r.f1, "4");
  EXPECT_EQ(r.f2, "System");
  // f3 is the creating process id and f4 the base priority. None of the seven answers fills f5, so
  // it stays "0".
  EXPECT_EQ(r.f3, "0");
  EXPECT_EQ(r.f4, "8");
  EXPECT_EQ(r.f5, "0");
  EXPECT_EQ(r.f6, "204800");
  EXPECT_EQ(r.f7, "1");
  EXPECT_EQ(r.f8, "3599");
}

// Each numeric cell becomes its own record. Kind 0 is a CPU column and kind 1 a System column;
// measure 0 is fan speed and measure 1 temperature.
TEST_F(Collectors, SensorEveryColumnOfEveryRowIsARecord) {
  // SystemTemperature reads "Unsupported": no record (not a reading of 0).
  ASSERT_TRUE(w.collect_sensor(q::kSensor, answer("sensor.txt").c_str()));
  ASSERT_EQ(w.sensors.size(), 3u);
  const struct {
    int kind, measure;
    const char* value;
  } want[] = {{0, 0, "2400"}, {0, 1, "45"}, {1, 0, "1800"}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(w.sensors[i].kind, want[i].kind) << i;
    EXPECT_EQ(w.sensors[i].measure, want[i].measure) << i;
    EXPECT_EQ(w.sensors[i].value, want[i].value) << i;
  }
  WindowsZadirozarev v{"g", "ip", "", "u", "p", client};
  // Two full rows of four columns give eight records; the last one is SystemTemperature 8, of kind
  // 1.
  ASSERT_TRUE(v.collect_sensor(
      q::kSensor,
      "CPUFanSpeed|CPUTemperature|SystemFanSpeed|SystemTemperature\n1|2|3|4\n5|6|7|8\n"));
  ASSERT_EQ(v.sensors.size(), 8u);
  EXPECT_EQ(v.sensors[7].value, "8");
  EXPECT_EQ(v.sensors[7].kind, 1);
  // Missing column, "(null)", a value that is no number, a shifted row.
  WindowsZadirozarev x{"g", "ip", "", "u", "p", client};
  // "(null)" and "n/a" give nothing, and the short row "1|2" gives nothing. Only SystemFanSpeed 7
  // remains.
  ASSERT_TRUE(x.collect_sensor(q::kSensor,
                               "CPUFanSpeed|CPUTemperature|SystemFanSpeed\n(null)|n/a|7\n"
                               "1|2\n"));
  ASSERT_EQ(x.sensors.size(), 1u);
  EXPECT_EQ(x.sensors[0].value, "7");
  EXPECT_EQ(x.sensors[0].kind, 1);
  EXPECT_EQ(x.sensors[0].measure, 0);
}

// A header with no rows gives no record, and the call returns false.
TEST_F(Collectors, SensorHeaderOnlyNoRecord) {
  EXPECT_FALSE(w.collect_sensor(q::kSensor,
                                "CPUFanSpeed|CPUTemperature|SystemFanSpeed|SystemTemperature\n"));
  EXPECT_TRUE(w.sensors.empty());
}

// The skeleton, through the processor load collector.
TEST_F(Collectors, SkeletonHeaderOnlyChangesNothing) {
  w.instance_row_count = 7;
  EXPECT_FALSE(w.collect_cpu_stat(q::kCpuLoad, "Name|PercentProcessorTime\n"));
  EXPECT_EQ(w.instance_row_count, 7u);
  EXPECT_TRUE(w.cpu_stats.empty());
}

// Three id rows give three records and a count of 4. Of the five counter rows, only the first
// three are written, so record 2 takes "3".
TEST_F(Collectors, SkeletonLaterQueryBoundedByDefiningCount) {
  ASSERT_TRUE(w.collect_mp_stat(q::kProcessorId, "DeviceID|ProcessorId\nC0|a\nC1|b\nC2|c\n"));
  EXPECT_EQ(w.instance_row_count, 4u);
  EXPECT_EQ(w.mp_stats.size(), 3u);
  ASSERT_TRUE(
      w.collect_mp_stat(q::kProcessorCounter, "Name|PercentUserTime\n0|1\n1|2\n2|3\n3|4\n4|5\n"));
  EXPECT_EQ(w.mp_stats.size(), 3u);
  EXPECT_EQ(w.mp_stats[2].f2, "3");
}

// With the count forced to 1, no record is within reach, so the counter answer succeeds but f2
// stays "0".
TEST_F(Collectors, SkeletonCountOfOneTouchesNothing) {
  ASSERT_TRUE(w.collect_mp_stat(q::kProcessorId, "DeviceID|ProcessorId\nC0|a\n"));
  w.instance_row_count = 1;
  EXPECT_TRUE(w.collect_mp_stat(q::kProcessorCounter, "Name|PercentUserTime\n0|9\n"));
  EXPECT_EQ(w.mp_stats[0].f2, "0");
}

// Records are added by group name. "network_stat" also adds an empty first sample, "usbinfo" adds
// a removable record, and "cpu_stats" adds no processor record.
TEST_F(Collectors, AddRecord) {
  w.add_record("network_stat", 0);
  EXPECT_EQ(w.network_stats.size(), 1u);
  EXPECT_EQ(w.network_prev_samples.size(), 1u);
  EXPECT_EQ(w.network_prev_samples[0].sent, "");
  w.add_record("vm_stat", 0);
  w.add_record("cpu_stats", 0);
  w.add_record("usbinfo", 0);
  EXPECT_EQ(w.removable_disks.size(), 1u);
  EXPECT_TRUE(w.cpu_stats.empty());
  w.add_record("top_process", 0);
  EXPECT_EQ(w.top_processes[0].f1, "0");
  EXPECT_EQ(w.top_processes[0].f2, "");
  w.add_record("sensor", 0);
  EXPECT_EQ(w.sensors[0].kind, 0);
  EXPECT_EQ(w.sensors[0].value, "");
}

// Query text must match exactly: one extra blank before "| awk" leaves the answer unrouted and
// returns false.
TEST_F(Collectors, DispatcherMatchesExactlyOnly) {
  std::string off_by_blank = q::kCpuLoad;
  off_by_blank.insert(off_by_blank.find("| awk"), " ");
  EXPECT_FALSE(w.dispatch_result(off_by_blank, answer("cpu_load.txt").c_str()));
  EXPECT_TRUE(w.cpu_stats.empty());
  EXPECT_TRUE(w.dispatch_result(q::kCpuLoad, answer("cpu_load.txt").c_str()));
  EXPECT_EQ(w.cpu_stats.size(), 2u);
  // The empty query text goes to the disk collector (temperature "0").
  ASSERT_TRUE(w.dispatch_result(q::kFixedDisk, answer("fixed_disk.txt").c_str()));
  w.disk_stats[0].temperature = "x";
  EXPECT_TRUE(w.dispatch_result("", "DeviceID\nd\n"));
  EXPECT_EQ(w.disk_stats[0].temperature, "0");
}

// Queries a standard pass does not run still reach their collectors.
TEST(Dispatcher, RoutesEveryKnownQuery) {
  struct Case {
    const char* query;
    const char* output;
    // Reads the figure that shows the query was routed, from the group that query fills.
    std::function<std::size_t(const WindowsZadirozarev&)> count;
  } cases[] = {
      {q::kProcessId, "IDProcess|Name\n4|System\n", [](auto& w) { return w.top_processes.size(); }},
      {q::kPhysicalDisk, "DeviceID\nd0\n", [](auto& w) { return w.device_stats.size(); }},
      {q::kProcessorId, "DeviceID|ProcessorId\nCPU0|x\n",
       [](auto& w) { return w.mp_stats.size(); }},
      {q::kLogicalDisk, "Caption|DeviceID|FreeSpace|Size\nC:|C:|1|3\n",
       [](auto& w) { return w.directory_usage.size(); }},
      {q::kSystem, "ProcessorQueueLength\n5\n",
       [](auto& w) { return static_cast<std::size_t>(w.vm_stat.counters[0]); }},
      {q::kSensor, "CPUFanSpeed\n1\n", [](auto& w) { return w.sensors.size(); }},
  };
  for (const Case& c : cases) {
    FakeWmiClient client;
    WindowsZadirozarev w{"g", "ip", "", "u", "p", client};
    EXPECT_TRUE(w.dispatch_result(c.query, c.output)) << c.query;
    EXPECT_EQ(c.count(w), c.query == std::string(q::kSystem) ? 5u : 1u) << c.query;
  }
}

}  // namespace
