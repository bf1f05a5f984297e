// The pure text parsers of the Linux collector, table-driven, on captured
// output and on broken variants of it.
#include "linux/parsers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "harness/temp_store.h"
#include "linux/fake_ssh.h"

namespace lt = kest::linux_text;

namespace {

std::string fixture(const std::string& name) {
  return kest::test::read_file(std::string(KEST_TEST_DATA_DIR) + "/linux/" + name);
}

// What `command` prints when a real /bin/sh runs it; nothing when it fails.
std::optional<std::string> shell_output(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[512];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (pclose(pipe) != 0) return std::nullopt;
  return out;
}

struct CpuCase {
  const char* name;
  std::string output;
  // Expected (cpu, load) per record; temperature is always "0".
  std::vector<std::pair<std::string, std::string>> records;
};

TEST(CpuSamples, Table) {
  const std::vector<CpuCase> cases = {
      // cpu1's steal column grows by 37 and must not count; cpu3 is idle
      // with unchanged totals: no load can be computed, so no record (a
      // default record would read as a second processor "0" at load 0).
      {"captured four processors",
       fixture("proc_stat_4cpu.txt"),
       {{"0", "33"}, {"1", "3"}, {"2", "100"}}},
      // Samples of unequal length cannot be paired: no record at all
      // rather than every processor at load 0.
      {"fewer lines after the separator",
       "cpu0 1 0 0 1 0 0 0 0\ncpu1 1 0 0 1 0 0 0 0\n--\ncpu0 9 0 0 1 0 0 0 0\n",
       {}},
      {"no separator: every line is first sample",
       "cpu0 1 0 0 1 0 0 0 0\ncpu1 1 0 0 1 0 0 0 0\ncpu0 9 0 0 9 0 0 0 0\n",
       {}},
      {"a processor whose idle time runs backwards gets no record",
       "cpu0 0 0 0 50 0 0 0 0\ncpu1 0 0 0 0 0 0 0 0\n--\ncpu0 60 0 0 40 0 0 0 0\ncpu1 50 0 0 50 0 "
       "0 "
       "0 0\n",
       {{"1", "50"}}},
      {"busy 0.5 percent rounds up",
       "cpu0 0 0 0 0 0 0 0 0\n--\ncpu0 5 0 0 995 0 0 0 0\n",
       {{"0", "1"}}},
      {"busy 0.4 percent rounds down",
       "cpu0 0 0 0 0 0 0 0 0\n--\ncpu0 4 0 0 996 0 0 0 0\n",
       {{"0", "0"}}},
      // Counters beyond 2^31 (long uptime): a 32-bit sum would wrap or clamp.
      {"counters beyond 32 bits",
       "cpu0 3000000000 0 0 3000000000 0 0 0 0\n--\ncpu0 3000000050 0 0 3000000050 0 0 0 0\n",
       {{"0", "50"}}},
      // Per-processor sums crossing 2^31 between the samples.
      {"sums crossing 2^31",
       "cpu0 1073741800 0 0 1073741800 0 0 0 0\n--\ncpu0 1073741850 0 0 1073741850 0 0 0 0\n",
       {{"0", "50"}}},
      {"blank lines are dropped",
       "\ncpu0 0 0 0 0 0 0 0 0\n\n--\n\ncpu0 25 0 0 75 0 0 0 0",
       {{"0", "25"}}},
      {"old kernel: seven counters, steal missing reads 0",
       "cpu0 10 0 10 80 0 0 0\n--\ncpu0 20 0 20 160 0 0 0\n",
       {{"0", "20"}}},
      {"separator only", "--\n", {}},
  };
  for (const CpuCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<cpu_stat_t> got = lt::parse_cpu_samples(c.output);
    ASSERT_EQ(got.size(), c.records.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].cpu, c.records[i].first) << "record " << i;
      EXPECT_EQ(got[i].load, c.records[i].second) << "record " << i;
      EXPECT_EQ(got[i].temperature, "0");
    }
  }
}

TEST(WorkingText, OnlyTheFirst10239BytesAreSeen) {
  // 10240 bytes of 'a' followed by "\nb\n": the buffer ends inside the run
  // of 'a', so the one line seen is the run cut to 10239 bytes.
  std::string output(10240, 'a');
  output += "\nb\n";
  const std::vector<std::string> lines = lt::split_lines(output);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 10239u);
  EXPECT_EQ(lt::split_lines(std::string("x\n\0y\n", 5)), std::vector<std::string>{"x"});
}

TEST(Memory, FirstLineAndRecord) {
  EXPECT_EQ(lt::first_line_number("15975\n"), std::optional<double>(15975));
  EXPECT_EQ(lt::first_line_number("\n\n376\n"), std::optional<double>(376));
  EXPECT_EQ(lt::first_line_number("\n\n"), std::nullopt);
  EXPECT_EQ(lt::first_line_number(""), std::nullopt);
  // An error message is not a figure (toDouble would read it as 0).
  EXPECT_EQ(lt::first_line_number("free: command not found\n"), std::nullopt);
  EXPECT_EQ(lt::first_line_number("12 MB\n"), std::nullopt);

  const mem_stat_t m = lt::memory_record(2000, 500);
  EXPECT_EQ(m.used_percent, "25");
  EXPECT_EQ(m.total_mb, "2000");
  EXPECT_EQ(m.free_mb, "1500");
  // Three decimals: 11017 of 15975 is 68.9640...%.
  const mem_stat_t old_free = lt::memory_record(15975, 11017);
  EXPECT_EQ(old_free.used_percent, "68.964");
  EXPECT_EQ(old_free.free_mb, "4958");
}

TEST(RemovableDisks, Table) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::pair<std::string, std::string>> records;  // device, used
  };
  const std::vector<Case> cases = {
      {"captured two disks", fixture("removable.txt"), {{"/dev/sdb1", "45"}, {"/dev/sdc1", "3"}}},
      {"device word only", "/dev/sdb1\n", {{"/dev/sdb1", "0"}}},
      {"use made only of percent signs", "/dev/sdb1 %%\n", {{"/dev/sdb1", ""}}},
      {"device cut to 49 bytes",
       "/dev/" + std::string(60, 'x') + " 7%\n",
       {{"/dev/" + std::string(44, 'x'), "7"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<disk_stat_t> got = lt::parse_removable_disks(c.output);
    ASSERT_EQ(got.size(), c.records.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].device, c.records[i].first);
      EXPECT_EQ(got[i].used_percent, c.records[i].second);
      EXPECT_EQ(got[i].reads, "");
      EXPECT_EQ(got[i].writes, "");
      EXPECT_EQ(got[i].temperature, "0");
    }
  }
}

TEST(PartitionNames, Table) {
  using V = std::vector<std::string>;
  EXPECT_EQ(lt::parse_partition_names(fixture("partitions.txt")),
            (V{"sda1", "sda2", "vda1", "sdb1"}));
  EXPECT_EQ(lt::parse_partition_names("sda1\r\nsda2\r\n"), (V{"sda1", "sda2"}));
  EXPECT_EQ(lt::parse_partition_names("sda1\n\nsda2\n"), (V{"sda1"}));  // ends at an empty line
  EXPECT_EQ(lt::parse_partition_names("sda1"), (V{"sda1"}));
  EXPECT_EQ(lt::parse_partition_names(""), V{});
}

TEST(DfUsedPercent, Table) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::string> used;
  };
  const std::vector<Case> cases = {
      {"free 12.5 percent rounds half up", "/dev/sda1 8 1\n", "87"},
      {"captured sda1", fixture("df_sda1.txt"), "1"},
      {"captured sda2", fixture("df_sda2.txt"), "35"},
      {"empty partition", "/dev/sdb1 100 100\n", "0"},
      {"size 0", "/dev/sdb1 0 0\n", std::nullopt},
      {"size not a number", "/dev/sdb1 - 12\n", std::nullopt},
      {"available missing", "/dev/sdb1 100\n", std::nullopt},
      {"old df wraps a long device name", fixture("df_wrapped.txt"), std::nullopt},
      {"no line", "\n", std::nullopt},
      {"available beyond size is held at 0 percent used", "/dev/sdb1 1 99999999999999\n", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lt::df_used_percent(c.output), c.used);
  }
}

TEST(ProcessArgs, Table) {
  using V = std::vector<lt::process_args_t>;
  EXPECT_EQ(lt::parse_process_args("    1 /sbin/init splash\n  812   nginx: master  process \n"
                                   "x12 junk\n12x junk\n1234567890123456 too long\n   7\n"
                                   " 99 cut at the end"),
            (V{{"1", "/sbin/init splash"}, {"812", "nginx: master  process"}, {"7", ""}}));
  EXPECT_EQ(lt::parse_process_args(""), V{});
}

TEST(Hostname, Table) {
  EXPECT_EQ(lt::parse_hostname("web-01\n"), "web-01");
  EXPECT_EQ(lt::parse_hostname("  db.example.org \r\nsecond line\n"), "db.example.org");
  EXPECT_EQ(lt::parse_hostname("two words\n"), "");
  EXPECT_EQ(lt::parse_hostname("evil\x1b[2J\n"), "");
  EXPECT_EQ(lt::parse_hostname(std::string(254, 'a')), "");
  EXPECT_EQ(lt::parse_hostname(""), "");
}

TEST(Filesystems, Table) {
  using V = std::vector<disk_free_t>;
  const std::string header = "Filesystem Type 1024-blocks Used Available Capacity Mounted on\n";
  struct Case {
    const char* name;
    std::string output;
    V records;
  };
  const std::vector<Case> cases = {
      {"the header's unit",
       "Filesystem Type 512-blocks Used Available Capacity Mounted on\n"
       "/dev/sda1 ext4 8 2 6 25% /\n",
       V{{"/dev/sda1", 3072, 4096, "/", "ext4"}}},
      {"no header, no records", "/dev/sda1 ext4 8 2 6 25% /\n", V{}},
      {"unit not a number",
       "Filesystem Type x-blocks Used Available Capacity Mounted on\n"
       "/dev/sda1 ext4 8 2 6 25% /\n",
       V{}},
      {"error text and garbage",
       header + "df: /run/user/1000/doc: Operation not permitted\n"
                "/dev/sda1 ext4 8 - 6 25% /\n"
                "/dev/sda1 ext4 -8 2 6 25% /\n"
                "/dev/sda2 ext4 8 2 6 25%\n",
       V{}},
      {"size 0", header + "/dev/sda1 ext4 0 0 0 - /\n", V{}},
      {"network and pseudo types",
       header + "srv:/x nfs4 8 2 6 25% /nfs\n"
                "//srv/s cifs 8 2 6 25% /cifs\n"
                "lxcfs fuse.lxcfs 8 2 6 25% /proc/cpuinfo\n"
                "/dev/sdc1 fuseblk 8 2 6 25% /win\n"
                "/dev/sr0 iso9660 8 8 0 100% /cdrom\n",
       V{{"/dev/sdc1", 6144, 8192, "/win", "fuseblk"}}},
      {"counts past 2^63 bytes", header + "/dev/sda1 ext4 99999999999999999 1 1 1% /\n", V{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lt::parse_filesystems(c.output), c.records);
  }
  // A mount point met twice keeps its first line; a last line that a full
  // working buffer cut is not read ("/m12" of "/m123" would be a wrong row).
  std::string full = header + "/dev/sda1 ext4 10 1 9 10% /m0\n";
  std::size_t whole = 1;
  for (int k = 0; full.size() < lt::kWorkingBufferSize + 100; ++k, ++whole) {
    full += "/dev/sda1 ext4 10 1 9 10% /m" + std::to_string(k) + "\n";
  }
  while (full.size() >= lt::kWorkingBufferSize) {
    full.resize(full.rfind('\n', full.size() - 2) + 1);
    --whole;
  }
  full += "/dev/sda1 ext4 10 1 9 10% /m123456";  // cut where the buffer ends
  full.resize(lt::kWorkingBufferSize - 1, '7');
  const V read = lt::parse_filesystems(full);
  ASSERT_EQ(read.size(), whole - 1);  // "/m0" twice
  EXPECT_EQ(read.front().mount, "/m0");
  EXPECT_EQ(read.back().mount, "/m" + std::to_string(whole - 2));
}

// df answers an unmounted partition with the filesystem that holds /dev:
// only an answer that names the partition counts as is; another /dev path
// may be the same device under another name and is checked on the device.
TEST(DfAnswerIsAboutThePartition, Table) {
  struct Case {
    const char* name;
    std::string output, partition;
    bool names_it, may_be_same;
  } cases[] = {
      {"mounted partition", "/dev/sda1 8 1\n", "sda1", true, true},
      {"unmounted: devtmpfs answers", "udev 1491160 1491160\n", "sdb1", false, false},
      {"unmounted: devtmpfs by name", "devtmpfs 1491160 1491160\n", "sdb1", false, false},
      {"prefix of another name", "/dev/sda10 8 1\n", "sda1", false, true},
      {"device mapper name of dm-0", "/dev/mapper/vg-root 8 1\n", "dm-0", false, true},
      {"root device alias", "/dev/root 8 1\n", "sda1", false, true},
      {"bare /dev", "/dev/ 8 1\n", "sda1", false, false},
      {"no answer", "", "sda1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fs = lt::df_filesystem(c.output);
    EXPECT_EQ(lt::df_names_partition(fs, c.partition), c.names_it);
    EXPECT_EQ(lt::df_may_be_same_device(fs), c.may_be_same);
  }
  EXPECT_TRUE(lt::same_device_answer("fd:0\nfd:0\n"));
  EXPECT_FALSE(lt::same_device_answer("8:1\n0:5\n"));  // devtmpfs is another device
  EXPECT_FALSE(lt::same_device_answer("8:1\n"));       // the second name does not exist
  EXPECT_FALSE(lt::same_device_answer("x\nx\n"));
  EXPECT_FALSE(lt::same_device_answer(""));
}

TEST(Serial, Table) {
  EXPECT_EQ(lt::parse_serial(fixture("hdparm_serial.txt")), "WD-WMC5D0D4YY1K");
  EXPECT_EQ(lt::parse_serial("   \t\n"), std::nullopt);  // label without a number
  EXPECT_EQ(lt::parse_serial(""), std::nullopt);
  EXPECT_EQ(lt::parse_serial(" " + std::string(40, 'S') + "\n"), std::string(31, 'S'));
}

TEST(NetworkSamples, CapturedTwoInterfaces) {
  lt::network_samples_t s = lt::parse_network_samples(fixture("net_dev_2if.txt"));
  ASSERT_EQ(s.records.size(), 2u);
  EXPECT_EQ(s.records[0].interface, "eth0");
  EXPECT_EQ(s.records[0].received_bytes, "361529");
  EXPECT_EQ(s.records[0].sent_bytes, "57617");
  EXPECT_EQ(s.records[1].interface, "eth1");
  ASSERT_EQ(s.steps.size(), 2u);

  ASSERT_TRUE(lt::apply_network_step(s.records[0], s.steps[0]));
  EXPECT_EQ(s.records[0].received_bytes, "655360");
  EXPECT_EQ(s.records[0].sent_bytes, "655360");
  // 1310720 bytes in one second on a 100 Mbit/s link is 10 percent.
  EXPECT_EQ(lt::network_utilisation(s.records[0], "100"), "10");

  ASSERT_TRUE(lt::apply_network_step(s.records[1], s.steps[1]));
  EXPECT_EQ(lt::network_utilisation(s.records[1], "1000\n"), "0.1");
  EXPECT_EQ(s.records[1].utilisation, "0");
}

// The second sample is matched by interface name: an interface that
// vanished (or appeared) between the samples must not lend its counters to
// another one.
TEST(NetworkSamples, MatchedByName) {
  struct Case {
    const char* name;
    std::string output;
    // (record index, received, sent) of each step
    std::vector<std::tuple<std::size_t, std::string, std::string>> steps;
  } cases[] = {
      {"same order",
       "eth0 1 2\neth1 3 4\n--\neth0 5 6\neth1 7 8\n",
       {{0, "5", "6"}, {1, "7", "8"}}},
      {"first interface vanished", "eth0 1 2\neth1 3 4\n--\neth1 7 8\n", {{1, "7", "8"}}},
      {"one appeared", "eth1 3 4\n--\neth0 5 6\neth1 7 8\n", {{0, "7", "8"}}},
      {"order changed",
       "eth0 1 2\neth1 3 4\n--\neth1 7 8\neth0 5 6\n",
       {{1, "7", "8"}, {0, "5", "6"}}},
      {"a name twice in the second sample counts once",
       "eth0 1 2\n--\neth0 5 6\neth0 9 9\n",
       {{0, "5", "6"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const lt::network_samples_t s = lt::parse_network_samples(c.output);
    ASSERT_EQ(s.steps.size(), c.steps.size());
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
      EXPECT_EQ(s.steps[i].index, std::get<0>(c.steps[i]));
      EXPECT_EQ(s.steps[i].received, std::get<1>(c.steps[i]));
      EXPECT_EQ(s.steps[i].sent, std::get<2>(c.steps[i]));
    }
  }
}

// A counter that went backwards (reset, wrap, a re-created interface) or is
// not a number gives no row rather than a negative or made-up figure.
TEST(NetworkSamples, StepNeedsCountersThatGrew) {
  struct Case {
    const char* name;
    std::string first_rx, first_tx, rx, tx;
    bool ok;
  } cases[] = {
      {"grew", "100", "200", "150", "260", true},
      {"unchanged", "100", "200", "100", "200", true},
      {"received went back", "100", "200", "50", "260", false},
      {"sent went back", "100", "200", "150", "20", false},
      {"not a number", "100", "200", "x", "260", false},
      {"missing first counter", "0", "", "150", "260", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    network_stat_t record;
    record.interface = "eth0";
    record.received_bytes = c.first_rx;
    record.sent_bytes = c.first_tx;
    const network_stat_t before = record;
    EXPECT_EQ(lt::apply_network_step(record, {0, c.rx, c.tx}), c.ok);
    if (!c.ok) {
      EXPECT_EQ(record.received_bytes, before.received_bytes);
      EXPECT_EQ(record.sent_bytes, before.sent_bytes);
    }
  }
}

TEST(NetworkSamples, SeparatorEdgeCases) {
  // No separator: first-sample counters only, nothing to difference.
  lt::network_samples_t none = lt::parse_network_samples("eth0 1 2\neth1 3\n");
  ASSERT_EQ(none.records.size(), 2u);
  EXPECT_TRUE(none.steps.empty());
  EXPECT_EQ(none.records[1].received_bytes, "3");
  EXPECT_EQ(none.records[1].sent_bytes, "0");  // missing word reads "0"
  EXPECT_EQ(none.records[1].utilisation, "0");
}

// The designed network command keeps lines containing "eth": only an eth*
// interface makes its answer usable (veth* is a container's virtual link).
TEST(CurrentHosts, EthernetInTheDesignedAnswer) {
  struct Case {
    const char* name;
    std::string output;
    bool usable;
  } cases[] = {
      {"eth interfaces", fixture("net_dev_2if.txt"), true},
      {"only veth links", "vethb1c2d3e 1200 8120\n--\nvethb1c2d3e 1300 8200\n", false},
      {"eth in the second sample only", "veth0 1 2\n--\neth0 3 4\n", false},
      {"nothing", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lt::has_ethernet_interface(c.output), c.usable);
  }
}

// The fallback's /proc/net/dev filter, run by a real awk on a capture with
// the names current systems give: Ethernet, WLAN and WWAN links that have
// transmitted bytes; not lo, bridges, docker or veth links, nor a link
// that has sent nothing.
TEST(CurrentHosts, NetworkFallbackFilter) {
  const std::string program =
      "awk 'NR>2 {sub(/:/,\" \"); if ($1 ~ /^(en|wl|ww|eth)/ && $10 > 0) print $1, $2, $10}' ";
  const std::optional<std::string> ran =
      shell_output(program + KEST_TEST_DATA_DIR "/linux/net_dev_current.txt");
  ASSERT_TRUE(ran.has_value());
  const std::string& out = *ran;
  EXPECT_EQ(out,
            "enp3s0 8771236519 1093551204\n"
            "wlp2s0 52731112 7733912\n"
            "wwan0 3300 2200\n");
  // Its answer is read by the designed parser.
  const lt::network_samples_t s = lt::parse_network_samples(out + "--\n" + out);
  ASSERT_EQ(s.records.size(), 3u);
  EXPECT_EQ(s.records[0].interface, "enp3s0");
  EXPECT_EQ(s.steps.size(), 3u);
}

// "<name> <value>" answers of the serial and speed fallbacks.
TEST(CurrentHosts, NameValueAnswers) {
  using M = std::map<std::string, std::string>;
  EXPECT_EQ(lt::parse_name_values(fixture("lsblk_serials.txt"), {"sda1", "vda1", "nvme0n1p2"}),
            (M{{"sda1", "WD-WCC4N7KXJ2RF"}, {"vda1", ""}, {"nvme0n1p2", "S4EWNF0M812345X"}}));
  EXPECT_EQ(lt::parse_name_values(fixture("sys_speeds.txt"), {"enp3s0", "wlp2s0", "veth0"}),
            (M{{"enp3s0", "1000"}, {"wlp2s0", ""}, {"veth0", "-1"}}));
  // Names not asked for, and a second answer for a name, are ignored.
  EXPECT_EQ(lt::parse_name_values("sdz9 X\nsda1 A\nsda1 B\n", {"sda1"}), (M{{"sda1", "A"}}));
  EXPECT_EQ(lt::link_speed("-1"), std::nullopt);  // what sysfs says for no speed
}

// A link that reports no speed has none: no utilisation is made up for it.
TEST(LinkSpeed, OnlyAPositiveNumberIsASpeed) {
  struct Case {
    const char* output;
    std::optional<std::string> speed;
  } cases[] = {
      {"1000\n", "1000\n"},         {"", std::nullopt},      {"0\n", std::nullopt},
      {"Unknown!\n", std::nullopt}, {"-10\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(lt::link_speed(c.output), c.speed);
  }
}

TEST(HealthLines, Table) {
  const std::vector<lt::process_health_t> captured =
      lt::parse_health_lines(fixture("top_health.txt"));
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].pid, "10259");
  EXPECT_EQ(captured[0].cpu, "100.0");
  EXPECT_EQ(captured[0].mem, "0.0");
  EXPECT_EQ(captured[0].command, "openssl");

  const std::string long_name(150, 'n');
  const std::vector<lt::process_health_t> mixed = lt::parse_health_lines(
      "10 1.0 2.0\n"                  // three words: skipped
      "1234567890123456 1.0 2.0 x\n"  // 16-byte pid: skipped
      "12 S 0.0 cron\n"               // not top's %CPU column: skipped
      "11 0.5 0.1 " +
      long_name + "\n");  // name cut to 111 bytes
  ASSERT_EQ(mixed.size(), 1u);
  EXPECT_EQ(mixed[0].pid, "11");
  EXPECT_EQ(mixed[0].command, std::string(111, 'n'));
}

TEST(TopLayout, OnlyProcpsColumns) {
  EXPECT_TRUE(lt::top_layout_matches("PID %CPU %MEM COMMAND\n"));
  EXPECT_TRUE(lt::top_layout_matches("  PID   %CPU  %MEM COMMAND"));
  EXPECT_FALSE(lt::top_layout_matches("PID COMMAND  \n"));  // BusyBox: $9 is COMMAND
  EXPECT_FALSE(lt::top_layout_matches("PID %MEM %CPU COMMAND\n"));
  EXPECT_FALSE(lt::top_layout_matches(""));
}

TEST(ToolProbe, Answers) {
  using Kind = lt::tool_place_t::Kind;
  const std::map<std::string, lt::tool_place_t> got = lt::parse_tool_probe(
      "service /usr/sbin/service\n"
      "systemctl =\n"
      "hdparm -\n"
      "ethtool bin/ethtool\n"        // not absolute: not probed
      "sudo /usr/bin/su do\n"        // three words: not probed
      "top /usr/bin/t$(reboot)\n");  // shell characters: not probed
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got.at("service").kind, Kind::kAt);
  EXPECT_EQ(got.at("service").path, "/usr/sbin/service");
  EXPECT_EQ(got.at("systemctl").kind, Kind::kOnPath);
  EXPECT_EQ(got.at("hdparm").kind, Kind::kMissing);
}

// The probe line itself, run by the shells devices log in with (dash and
// BusyBox sh) under the PATH an unprivileged Debian login gets: a tool on
// that PATH is "=", one only in /usr/sbin or /sbin is named by its path,
// one in neither is "-".
TEST(ToolProbe, RealShellsFindToolsOutsideTheLoginsPath) {
  namespace fs = std::filesystem;
  const auto expected = [](const std::string& tool) {
    for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/games"}) {
      if (fs::exists(std::string(dir) + "/" + tool)) return tool + " =";
    }
    for (const char* dir : {"/usr/sbin", "/sbin"}) {
      if (fs::exists(std::string(dir) + "/" + tool)) return tool + " " + dir + "/" + tool;
    }
    return tool + " -";
  };
  std::string want;
  for (const char* tool : {"service", "systemctl", "top", "ethtool", "hdparm", "sudo"}) {
    want += expected(tool) + "\n";
  }
  for (const char* shell : {"/bin/sh", "/bin/busybox sh"}) {
    if (std::string(shell).find("busybox") != std::string::npos && !fs::exists("/bin/busybox")) {
      continue;
    }
    SCOPED_TRACE(shell);
    const std::optional<std::string> out =
        shell_output("env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/games " + std::string(shell) +
                     " -c " + lt::shell_quote(kest::test::kToolProbe));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, want);
  }
}

TEST(IdLines, Table) {
  const std::vector<lt::process_candidate_t> got =
      lt::parse_id_lines("812 nginx\n4711\nPID COMMAND\n\n913 nginx\n");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].pid, "812");
  EXPECT_EQ(got[1].pid, "913");
  EXPECT_EQ(got[1].command, "nginx");
}

TEST(ServiceCount, Text) {
  EXPECT_EQ(lt::service_count("1\n"), 1);
  EXPECT_EQ(lt::service_count("2\n"), 2);
  EXPECT_EQ(lt::service_count(""), 0);
}

// The shell must hand a quoted text back unchanged, as one word, whatever it
// holds: checked against a real /bin/sh.
TEST(ShellQuote, RealShellKeepsTextAsOneWord) {
  const std::vector<std::string> texts = {
      "sda1",  "",     "a'b",    "it's'", "x; touch /tmp/kest-never",
      "$(id)", "`id`", "a b\tc", "\\'\"", "eth0\n"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(shell_output("printf '%s|' " + lt::shell_quote(text)),
              text + "|");  // one argument, byte for byte
  }
  EXPECT_EQ(lt::shell_quote("a'b"), "'a'\\''b'");
}

TEST(AllDigits, Table) {
  EXPECT_TRUE(lt::is_all_digits("4711"));
  EXPECT_FALSE(lt::is_all_digits(""));
  EXPECT_FALSE(lt::is_all_digits("12 || 1"));
  EXPECT_FALSE(lt::is_all_digits("-1"));
}

}  // namespace
