// LinuxZadirozarev against a fake device: the SSH operations, the collection
// cycle, and the parsers that run follow-up commands on their own sessions.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "collect/exit_flag.h"
#include "harness/temp_store.h"
#include "linux/fake_ssh.h"
#include "linux/linux_zadirozarev.h"

namespace {

using kest::test::FakeSshApi;
using kest::test::kToolProbe;

std::string fixture(const std::string& name) {
  return kest::test::read_file(std::string(KEST_TEST_DATA_DIR) + "/linux/" + name);
}

// The command lines as the devices receive them, written out independently
// of the collector so that a changed byte fails here.
const std::string kCpu =
    R"(cat /proc/stat | grep 'cpu[0-9]' && echo "--" && sleep 1 && cat /proc/stat | grep 'cpu[0-9]')";
const std::string kThermal = "ls /proc/acpi/thermal_zone";
const std::string kRemovable =
    "for usb_info in `dmesg | grep \"removable disk\" | awk '{print $3}' | uniq -u |  cut -c2-4`;  "
    "do  df | grep $usb_info | grep \"media\" | awk '{print $1,$5}';  done";
const std::string kMemTotal = R"(free -m | grep -E "Mem:" | awk '{print $2}')";
const std::string kMajFlt = "ps xo maj_flt | awk '{SUM+=$1} END {print SUM}'";
const std::string kNetwork =
    "tail -n +3 /proc/net/dev | grep eth | grep -vi \"peth\" |  sed 's/: */:/g' | awk '{if ($9 > "
    "0) print $1\" \"$9}'| cut -d\":\" -f1,2  --output-delimiter=\" \"  && sleep 1 && echo \"--\" "
    "&&tail -n +3 /proc/net/dev | grep eth | grep -vi \"peth\" |  sed 's/: */:/g' | awk '{if ($9 > "
    "0)print $1\" \"$9}'| cut -d\":\" -f1,2  --output-delimiter=\" \"";
const std::string kPartitions = "cat /proc/partitions | awk 'NR>3 {print $4}'";
const std::string kFilesystems = "LC_ALL=C df -P -T -l -x tmpfs -x devtmpfs -x overlay -x squashfs";
const std::string kMemUsedCache = R"(free -m | grep -E "cache:" | awk '{print $3}')";
const std::string kMemUsedMem = R"(free -m | grep -E "Mem:" | awk '{print $3}')";
const std::string kMemAvailable =
    R"(awk '/^MemTotal:/ {t = $2} /^MemAvailable:/ {a = $2; f = 1} END {if (f) printf "%.3f\n", (t - a) / 1024}' /proc/meminfo)";

std::string df_query(const std::string& quoted) {
  return "df /dev/" + quoted + " | awk '{print $1,$2,$4}' | awk 'NR > 1'";
}
std::string serial_query(const std::string& quoted) {
  return "hdparm -I /dev/" + quoted +
         " | grep \"Serial Number:\" |awk -F\"Serial Number:\" '{print $2}'";
}
std::string speed_query(const std::string& quoted) {
  return "ethtool " + quoted + " | grep Speed | awk '{print $2}'| cut -d\"M\" -f1";
}
// The fallbacks for current hosts, as the devices receive them.
const std::string kNetworkFallback =
    "awk 'NR>2 {sub(/:/,\" \"); if ($1 ~ /^(en|wl|ww|eth)/ && $10 > 0) print $1, $2, $10}' "
    "/proc/net/dev && sleep 1 && echo \"--\" && awk 'NR>2 {sub(/:/,\" \"); if ($1 ~ "
    "/^(en|wl|ww|eth)/ && $10 > 0) print $1, $2, $10}' /proc/net/dev";
const std::string kRemovableFallback =
    "for d in /sys/block/*; do [ \"$(cat \"$d/removable\" 2>/dev/null)\" = 1 ] || continue; df "
    "-P | awk -v n=\"${d##*/}\" '$1 ~ (\"^/dev/\" n \"p?[0-9]*$\") && $6 ~ /media/ {print $1, "
    "$5}'; done";
std::string serial_fallback(const std::string& quoted_list) {
  return "for p in " + quoted_list +
         "; do k=$(lsblk -no PKNAME \"/dev/$p\" 2>/dev/null | head -n 1); echo \"$p $(lsblk -dno "
         "SERIAL \"/dev/${k:-$p}\" 2>/dev/null)\"; done";
}
std::string speed_fallback(const std::string& quoted_list) {
  return "for i in " + quoted_list +
         "; do echo \"$i $(cat \"/sys/class/net/$i/speed\" 2>/dev/null)\"; done";
}

class LinuxCollectTest : public ::testing::Test {
 protected:
  LinuxZadirozarev make() { return LinuxZadirozarev("guid-1", "192.0.2.7", "root", "s3cret", ssh); }

  // Runs `body` and returns what it wrote on standard output.
  template <typename F>
  std::string stdout_of(F body) {
    testing::internal::CaptureStdout();
    body();
    return testing::internal::GetCapturedStdout();
  }

  void TearDown() override { EXPECT_TRUE(ssh.all_closed()) << "a session or channel leaked"; }

  kest::test::TempStore store;
  FakeSshApi ssh;
};

TEST_F(LinuxCollectTest, ConstructorSetsIdentityCommandsAndSshPaths) {
  LinuxZadirozarev c = make();
  EXPECT_EQ(c.device_guid, "guid-1");
  EXPECT_EQ(c.ip_address, "192.0.2.7");
  EXPECT_EQ(c.username, "root");
  EXPECT_EQ(c.password, "s3cret");
  EXPECT_EQ(c.commands, (std::vector<std::string>{kCpu, kThermal, kRemovable, kMemTotal, kMajFlt,
                                                  kNetwork, kPartitions, kFilesystems}));
  std::string dir, aux;
  kest_get_ssh_dir_path(dir, aux);
  EXPECT_EQ(c.ssh_dir_path, dir);
  EXPECT_EQ(c.ssh_aux_path, aux);
  EXPECT_FALSE(dir.empty());
  EXPECT_EQ(ssh.sessions_created, 0);  // no login before a cycle
}

TEST_F(LinuxCollectTest, OpenSessionPassesCredentialsAndReportsFailures) {
  LinuxZadirozarev c = make();
  ssh_session s = nullptr;
  EXPECT_EQ(stdout_of([&] { EXPECT_TRUE(c.open_session(s)); }), "");
  ssh.close_ssh_session(s);
  ASSERT_EQ(ssh.logins.size(), 1u);
  const FakeSshApi::Login& login = ssh.logins[0];
  EXPECT_EQ(login.host, "192.0.2.7");
  EXPECT_EQ(login.user, "root");
  EXPECT_EQ(login.password, "s3cret");
  EXPECT_EQ(login.dir, c.ssh_dir_path);
  EXPECT_EQ(login.keyfile, "id_dsa");
  EXPECT_EQ(login.aux, c.ssh_aux_path);

  ssh.fail_new_session = true;
  s = nullptr;
  EXPECT_EQ(stdout_of([&] { EXPECT_FALSE(c.open_session(s)); }),
            "Error while creating session handle \n");
  EXPECT_EQ(s, nullptr);
  ssh.fail_new_session = false;

  ssh.refuse_all_logins = true;
  s = nullptr;
  EXPECT_EQ(stdout_of([&] { EXPECT_FALSE(c.open_session(s)); }), "open_ssh_session failed \n");
  EXPECT_NE(s, nullptr);  // the caller still owns and closes it
  ssh.close_ssh_session(s);
  EXPECT_TRUE(c.job_ended());
  EXPECT_EQ(c.failure(), PollFailure::kLoginRefused);
}

// A refused login, an unreachable device or a changed host key ends the job:
// no further login is tried in this pass (each refused one counts against
// the monitoring account), and the reason is kept for the device's status.
TEST_F(LinuxCollectTest, FailedLoginIsNotTriedAgainInTheJob) {
  struct Case {
    const char* name;
    int rc;
    PollFailure failure;
  } cases[] = {
      {"refused", kSshLoginRefused, PollFailure::kLoginRefused},
      {"unreachable", kSshUnreachable, PollFailure::kUnreachable},
      {"host key changed", kSshHostKeyMismatch, PollFailure::kHostKeyMismatch},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeSshApi fake;
    fake.refuse_all_logins = true;
    fake.login_failure = k.rc;
    LinuxZadirozarev c("g", "192.0.2.7", "u", "p", fake);
    const std::string out = stdout_of([&] {
      c.collect();
      c.parse_memory_usage("100\n");
      c.parse_partitions("sda1\n");
      c.parse_network_usage("eth0 1 1\n--\neth0 2 2\n");
    });
    EXPECT_EQ(out, "open_ssh_session failed \n");  // one message
    EXPECT_EQ(fake.logins.size(), 1u);
    EXPECT_FALSE(c.reached);
    EXPECT_TRUE(c.job_ended());
    EXPECT_EQ(c.failure(), k.failure);
    EXPECT_TRUE(fake.all_closed());
  }
}

TEST_F(LinuxCollectTest, RunCommandFailureTable) {
  struct Case {
    const char* name;
    void (*fault)(FakeSshApi&);
    bool ok;
    std::string output;   // output string after the call (it held "old" before)
    std::string message;  // standard output
  };
  const std::vector<Case> cases = {
      {"prints text", [](FakeSshApi&) {}, true, "text\n", ""},
      {"prints nothing", [](FakeSshApi& f) { f.outputs["cmd"] = ""; }, false, "", ""},
      {"no channel", [](FakeSshApi& f) { f.fail_new_channel = true; }, false, "old",
       "Cannot create session channel \n"},
      {"channel does not open", [](FakeSshApi& f) { f.fail_open_channel = true; }, false, "old",
       "open_session_channel failed \n"},
      {"command cannot run", [](FakeSshApi& f) { f.fail_execute.insert("cmd"); }, false, "old",
       "read_execute_cmd failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSshApi fake;
    fake.outputs["cmd"] = "text\n";
    fake.outputs["next"] = "after\n";
    c.fault(fake);
    LinuxZadirozarev collector("g", "192.0.2.7", "u", "p", fake);
    ssh_session s = nullptr;
    ASSERT_TRUE(collector.open_session(s));
    std::string output = "old";
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(collector.run_command(s, "cmd", output), c.ok); }),
              c.message);
    EXPECT_EQ(output, c.output);
    // The session stays usable after a failure.
    if (!fake.fail_new_channel && !fake.fail_open_channel) {
      std::string next;
      EXPECT_TRUE(collector.run_command(s, "next", next));
      EXPECT_EQ(next, "after\n");
    }
    fake.close_ssh_session(s);
    EXPECT_TRUE(fake.all_closed());
  }
}

TEST_F(LinuxCollectTest, OutputIsCutToTheBuffer) {
  for (bool overfill : {false, true}) {
    SCOPED_TRACE(overfill ? "library overfills the buffer" : "library keeps its contract");
    FakeSshApi fake;
    fake.overfill_buffer = overfill;
    fake.outputs["big"] = std::string(20000, 'x');
    LinuxZadirozarev collector("g", "192.0.2.7", "u", "p", fake);
    ssh_session s = nullptr;
    ASSERT_TRUE(collector.open_session(s));
    std::string output;
    EXPECT_TRUE(collector.run_command(s, "big", output));
    EXPECT_EQ(output, std::string(10239, 'x'));
    fake.close_ssh_session(s);
  }
}

// A device that answers every command of a cycle and its follow-ups.
void answer_full_device(FakeSshApi& ssh) {
  ssh.outputs[kCpu] = fixture("proc_stat_4cpu.txt");
  // kThermal: no /proc/acpi/thermal_zone on this device, prints nothing.
  ssh.outputs[kRemovable] = fixture("removable.txt");
  ssh.outputs[kMemTotal] = "15975\n";
  ssh.outputs[kMemUsedCache] = "11017\n";
  ssh.outputs[kMajFlt] = "5812\n";
  ssh.outputs[kNetwork] = fixture("net_dev_2if.txt");
  ssh.outputs[speed_query("'eth0'")] = "100\n";
  ssh.outputs[speed_query("'eth1'")] = "1000\n";
  ssh.outputs[kPartitions] = "sda2\n";
  ssh.outputs[df_query("'sda2'")] = fixture("df_sda2.txt");
  ssh.outputs[serial_query("'sda2'")] = fixture("hdparm_serial.txt");
  ssh.outputs[kFilesystems] = fixture("df_filesystems.txt");
  ssh.outputs["uname -n"] = "web-01\n";
}

// A command that runs into its time-out ends the job: a device that hangs
// on every command costs one time-out per pass, not one per command.
TEST_F(LinuxCollectTest, TimedOutCommandEndsTheJob) {
  answer_full_device(ssh);
  ssh.time_out.insert(kRemovable);
  LinuxZadirozarev c = make();
  const std::string out = stdout_of([&] { c.collect(); });
  EXPECT_EQ(out,
            "Failed getinfo_ssh_action for the command : ls /proc/acpi/thermal_zone\n"
            "read_execute_cmd failed\n"
            "Failed getinfo_ssh_action for the command : " +
                kRemovable + "\n");
  EXPECT_EQ(ssh.command_texts(), (std::vector<std::string>{kCpu, kThermal, kRemovable}));
  EXPECT_EQ(ssh.logins.size(), 1u);
  EXPECT_TRUE(c.reached);  // what came before is stored
  EXPECT_EQ(c.cpu_stats.size(), 3u);
  EXPECT_TRUE(c.job_ended());
  EXPECT_EQ(c.failure(), PollFailure::kTimeout);
}

TEST_F(LinuxCollectTest, CycleRunsEveryCommandAndFillsTheRecords) {
  answer_full_device(ssh);
  LinuxZadirozarev c = make();
  bool result = false;
  const std::string out = stdout_of([&] { result = c.collect(); });

  EXPECT_TRUE(result);  // the last command (filesystems) printed something
  EXPECT_EQ(out, "Failed getinfo_ssh_action for the command : ls /proc/acpi/thermal_zone\n");
  // One login for the whole job: the seven lines in order, each with its
  // follow-ups right after it, all on session 1, each on its own channel.
  EXPECT_EQ(ssh.command_texts(),
            (std::vector<std::string>{
                kCpu, kThermal, kRemovable, kMemTotal, kMemAvailable, kMemUsedCache, kMajFlt,
                kNetwork, kToolProbe, speed_query("'eth0'"), speed_query("'eth1'"), kPartitions,
                df_query("'sda2'"), serial_query("'sda2'"), kFilesystems, "uname -n"}));
  for (const FakeSshApi::Command& cmd : ssh.commands) EXPECT_EQ(cmd.session, 1);
  EXPECT_EQ(ssh.logins.size(), 1u);
  EXPECT_EQ(ssh.channels_created, 16);
  EXPECT_EQ(c.reported_hostname, "web-01");  // asked once: none was stored

  ASSERT_EQ(c.cpu_stats.size(), 3u);  // the fourth processor's totals did not move
  EXPECT_EQ(c.cpu_stats[0].load, "33");
  EXPECT_EQ(c.cpu_stats[2].cpu, "2");
  EXPECT_EQ(c.cpu_stats[2].load, "100");
  ASSERT_EQ(c.mem_stats.size(), 1u);
  EXPECT_EQ(c.mem_stats[0].used_percent, "68.964");
  EXPECT_EQ(c.mem_stats[0].total_mb, "15975");
  EXPECT_EQ(c.mem_stats[0].free_mb, "4958");
  ASSERT_EQ(c.removable_disks.size(), 2u);
  EXPECT_EQ(c.removable_disks[0].device, "/dev/sdb1");
  EXPECT_EQ(c.removable_disks[0].used_percent, "45");
  ASSERT_EQ(c.network_stats.size(), 2u);
  EXPECT_EQ(c.network_stats[0].interface, "eth0");
  EXPECT_EQ(c.network_stats[0].utilisation, "10");
  EXPECT_EQ(c.network_stats[1].utilisation, "0.1");
  ASSERT_EQ(c.partitions.size(), 1u);
  EXPECT_EQ(c.partitions[0].disk, "WD-WMC5D0D4YY1K");
  EXPECT_EQ(c.partitions[0].partition, "sda2");
  EXPECT_EQ(c.partitions[0].used_percent, "35");
  // Local disk filesystems only, a disk without a serial number included.
  EXPECT_EQ(c.disk_free,
            (std::vector<disk_free_t>{
                {"/dev/vda1", 10073240ull * 1024, 20509264ull * 1024, "/", "ext4"},
                {"/dev/vda15", 114838ull * 1024, 126678ull * 1024, "/boot/efi", "vfat"},
                {"/dev/vdb", 5358223360ull * 1024, 5368709120ull * 1024, "/srv/my data", "xfs"}}));
  EXPECT_TRUE(c.reached);
  EXPECT_FALSE(c.job_ended());
  EXPECT_EQ(c.failure(), PollFailure::kNone);
}

TEST_F(LinuxCollectTest, RefusedLoginRunsNothing) {
  answer_full_device(ssh);
  ssh.refuse_all_logins = true;
  LinuxZadirozarev c = make();
  bool result = true;
  EXPECT_EQ(stdout_of([&] { result = c.collect(); }), "open_ssh_session failed \n");
  EXPECT_FALSE(result);
  EXPECT_TRUE(ssh.commands.empty());
  EXPECT_EQ(ssh.sessions_closed, 1);
  EXPECT_TRUE(c.cpu_stats.empty() && c.mem_stats.empty() && c.network_stats.empty() &&
              c.partitions.empty() && c.removable_disks.empty());
  EXPECT_FALSE(c.reached);  // nothing is stored, not even a vmstat row
}

TEST_F(LinuxCollectTest, NoSessionHandleStillClosesTheNullHandle) {
  ssh.fail_new_session = true;
  LinuxZadirozarev c = make();
  EXPECT_EQ(stdout_of([&] { EXPECT_FALSE(c.collect()); }),
            "Error while creating session handle \n");
  EXPECT_EQ(ssh.null_sessions_closed, 1);
}

// A stop asked for before the cycle: not even a login (a device that hangs
// in its key exchange would hold the stop up); asked for during it: no
// further command or follow-up is sent.
TEST_F(LinuxCollectTest, ExitFlagStopsTheCycle) {
  struct ResetFlag {
    ~ResetFlag() { exit_flag = 0; }
  } reset;
  answer_full_device(ssh);
  exit_flag = 1;
  {
    LinuxZadirozarev c = make();
    bool result = true;
    EXPECT_EQ(stdout_of([&] { result = c.collect(); }), "Received exit signal... \n");
    EXPECT_FALSE(result);
    EXPECT_TRUE(ssh.logins.empty());
    EXPECT_TRUE(ssh.commands.empty());
    EXPECT_FALSE(c.reached);
  }
  exit_flag = 0;
  {
    LinuxZadirozarev c = make();
    // Before the stop a parser's follow-up runs; after it, none does.
    c.parse_memory_usage("15975\n");
    ASSERT_EQ(c.mem_stats.size(), 1u);
    const std::size_t sent = ssh.commands.size();
    exit_flag = 1;
    c.parse_memory_usage("15975\n");
    EXPECT_EQ(ssh.commands.size(), sent);
    EXPECT_TRUE(c.mem_stats.empty());
    EXPECT_TRUE(c.job_ended());
    EXPECT_EQ(c.failure(), PollFailure::kNone);  // a stop is no fault of the device
  }
  exit_flag = 0;
  {
    // The stop shuts the session's socket while a channel opens: that
    // failure is the stop's, not the device's.
    FakeSshApi fake;
    fake.fail_open_channel = true;
    fake.on_open_channel = [] { exit_flag = 1; };
    LinuxZadirozarev c("g", "192.0.2.7", "u", "p", fake);
    ssh_session s = nullptr;
    ASSERT_TRUE(c.open_session(s));
    std::string output;
    EXPECT_EQ(stdout_of([&] { EXPECT_FALSE(c.run_command(s, "cmd", output)); }), "");
    fake.close_ssh_session(s);
    EXPECT_EQ(c.failure(), PollFailure::kNone);
    EXPECT_TRUE(c.job_ended());
  }
}

TEST_F(LinuxCollectTest, FailedCommandsAreReportedAndTheCycleGoesOn) {
  answer_full_device(ssh);
  ssh.outputs.erase(kRemovable);  // no removable disks
  ssh.fail_execute.insert(kPartitions);
  ssh.fail_execute.insert(kFilesystems);  // last command cannot run
  LinuxZadirozarev c = make();
  bool result = true;
  const std::string out = stdout_of([&] { result = c.collect(); });
  EXPECT_EQ(out,
            "Failed getinfo_ssh_action for the command : ls /proc/acpi/thermal_zone\n"
            "Failed getinfo_ssh_action for the command : " +
                kRemovable +
                "\n"
                "read_execute_cmd failed\n"
                "Failed getinfo_ssh_action for the command : " +
                kPartitions +
                "\n"
                "read_execute_cmd failed\n"
                "Failed getinfo_ssh_action for the command : " +
                kFilesystems + "\n");
  EXPECT_FALSE(result);  // result of the last command
  EXPECT_TRUE(c.disk_free.empty());
  EXPECT_TRUE(c.removable_disks.empty());
  EXPECT_TRUE(c.partitions.empty());
  EXPECT_EQ(c.mem_stats.size(), 1u);  // later commands still ran
  EXPECT_FALSE(c.job_ended());
  EXPECT_EQ(c.failure(), PollFailure::kPartial);
}

TEST_F(LinuxCollectTest, MemoryUsedFromOldOrCurrentFree) {
  struct Case {
    const char* name;
    const char* total;
    const char* cache_line;            // answer to the "-/+ buffers/cache:" query
    const char* mem_line;              // answer to the "Mem:" used query
    std::optional<mem_stat_t> record;  // none: the stored memory row stays
    int logins;
    std::vector<std::string> follow_ups;
    const char* available = "";  // answer to the MemAvailable query
  };
  const std::vector<Case> cases = {
      // MemTotal - MemAvailable wherever the kernel has MemAvailable: free
      // is not asked, whatever its version.
      {"kernel with MemAvailable",
       "8000\n",
       "11017\n",
       "13129\n",
       mem_stat_t{"38.406", "8000", "4927.5"},
       1,
       {kMemAvailable},
       "3072.500\n"},
      {"MemAvailable answer not a number: no record, no other definition",
       "8000\n",
       "11017\n",
       "13129\n",
       std::nullopt,
       1,
       {kMemAvailable},
       "-12.000\n"},
      {"old free with a buffers/cache line",
       "15975\n",
       "11017\n",
       "13129\n",
       mem_stat_t{"68.964", "15975", "4958"},
       1,
       {kMemAvailable, kMemUsedCache}},
      {"current free: cache query prints nothing",
       "24105\n",
       "",
       "376\n",
       mem_stat_t{"1.56", "24105", "23729"},
       1,
       {kMemAvailable, kMemUsedCache, kMemUsedMem}},
      {"both print nothing: no record",
       "24105\n",
       "",
       "",
       std::nullopt,
       1,
       {kMemAvailable, kMemUsedCache, kMemUsedMem}},
      {"used is not a number: no record",
       "24105\n",
       "bash: free: command not found\n",
       "",
       std::nullopt,
       1,
       {kMemAvailable, kMemUsedCache}},
      {"total 0: no second session", "0\n", "11017\n", "1\n", std::nullopt, 0, {}},
      {"total 2000 used 500",
       "2000\n",
       "500\n",
       "",
       mem_stat_t{"25", "2000", "1500"},
       1,
       {kMemAvailable, kMemUsedCache}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeSshApi fake;
    fake.outputs[kMemUsedCache] = k.cache_line;
    fake.outputs[kMemUsedMem] = k.mem_line;
    fake.outputs[kMemAvailable] = k.available;
    LinuxZadirozarev c("g", "192.0.2.7", "u", "p", fake);
    c.parse_memory_usage(k.total);
    ASSERT_EQ(c.mem_stats.size(), k.record ? 1u : 0u);
    if (k.record) {
      EXPECT_EQ(c.mem_stats[0].used_percent, k.record->used_percent);
      EXPECT_EQ(c.mem_stats[0].total_mb, k.record->total_mb);
      EXPECT_EQ(c.mem_stats[0].free_mb, k.record->free_mb);
    }
    EXPECT_EQ(static_cast<int>(fake.logins.size()), k.logins);
    EXPECT_EQ(fake.command_texts(), k.follow_ups);
    for (const FakeSshApi::Command& cmd : fake.commands) EXPECT_EQ(cmd.session, 1);
  }
}

TEST_F(LinuxCollectTest, PartitionsNeedSizeAndSerial) {
  ssh.outputs[df_query("'sda1'")] = fixture("df_sda1.txt");
  ssh.outputs[serial_query("'sda1'")] = fixture("hdparm_serial.txt");
  ssh.outputs[df_query("'sda2'")] = fixture("df_sda2.txt");
  ssh.outputs[serial_query("'sda2'")] = "\tZ1D2XK4Q\n";
  ssh.outputs[df_query("'vda1'")] = "/dev/vda1 8 1\n";  // virtual disk: no serial
  ssh.outputs[serial_fallback("'vda1'")] = "vda1 \n";   // udev has none either
  ssh.outputs[df_query("'sdb1'")] = "/dev/sdb1 0 0\n";  // size 0
  ssh.outputs[serial_query("'sdb1'")] = "SERIAL\n";
  LinuxZadirozarev c = make();
  c.parse_partitions("sda1\nsda2\r\nvda1\nsdb1\n");

  ASSERT_EQ(c.partitions.size(), 2u);
  EXPECT_EQ(c.partitions[0].disk, "WD-WMC5D0D4YY1K");
  EXPECT_EQ(c.partitions[0].partition, "sda1");
  EXPECT_EQ(c.partitions[0].used_percent, "1");
  EXPECT_EQ(c.partitions[1].disk, "Z1D2XK4Q");
  EXPECT_EQ(c.partitions[1].partition, "sda2");  // queried and stored without the CR
  EXPECT_EQ(c.partitions[1].used_percent, "35");
  EXPECT_EQ(ssh.command_texts(),
            (std::vector<std::string>{df_query("'sda1'"), kToolProbe, serial_query("'sda1'"),
                                      df_query("'sda2'"), serial_query("'sda2'"),
                                      df_query("'vda1'"), serial_query("'vda1'"),
                                      df_query("'sdb1'"), serial_fallback("'vda1'")}));
  EXPECT_EQ(ssh.logins.size(), 1u);
}

std::string same_device_query(const std::string& partition, const std::string& fs) {
  return "stat -L -c %t:%T /dev/" + partition + " " + fs + " 2>/dev/null";
}

// df answers a partition that is not mounted with the filesystem holding
// /dev: that answer is not the partition's use. Another device path is
// checked on the device (device-mapper and /dev/root names keep their rows).
TEST_F(LinuxCollectTest, PartitionRowOnlyFromAnAnswerAboutThePartition) {
  ssh.outputs[df_query("'sdb1'")] = "udev 1491160 1491160\n";  // not mounted
  ssh.outputs[df_query("'dm-0'")] = "/dev/mapper/vg-root 100 40\n";
  ssh.outputs[same_device_query("'dm-0'", "'/dev/mapper/vg-root'")] = "fd:0\nfd:0\n";
  ssh.outputs[df_query("'sda1'")] = "/dev/root 100 90\n";
  ssh.outputs[same_device_query("'sda1'", "'/dev/root'")] = "8:1\n8:1\n";
  ssh.outputs[df_query("'sda3'")] = "/dev/sda2 100 90\n";  // another partition's answer
  ssh.outputs[same_device_query("'sda3'", "'/dev/sda2'")] = "8:3\n8:2\n";
  for (const char* p : {"'sdb1'", "'dm-0'", "'sda1'", "'sda3'"}) {
    ssh.outputs[serial_query(p)] = "SER1\n";
  }
  LinuxZadirozarev c = make();
  c.parse_partitions("sdb1\ndm-0\nsda1\nsda3\n");
  ASSERT_EQ(c.partitions.size(), 2u);
  EXPECT_EQ(c.partitions[0].partition, "dm-0");
  EXPECT_EQ(c.partitions[0].used_percent, "60");
  EXPECT_EQ(c.partitions[1].partition, "sda1");
  EXPECT_EQ(c.partitions[1].used_percent, "10");
  EXPECT_EQ(ssh.count(serial_query("'sdb1'")), 0);
  EXPECT_EQ(ssh.count(serial_query("'sda3'")), 0);
}

// A follow-up that cannot run leaves no record of its kind at all: the
// writer then keeps the stored rows instead of replacing them with an
// incomplete or made-up set.
TEST_F(LinuxCollectTest, FailedFollowUpLeavesItsKindEmpty) {
  {
    SCOPED_TRACE("a serial query cannot run");
    FakeSshApi fake;
    fake.outputs[df_query("'sda1'")] = "/dev/sda1 8 1\n";
    fake.outputs[serial_query("'sda1'")] = "SER1\n";
    fake.outputs[df_query("'sda2'")] = "/dev/sda2 8 1\n";
    fake.fail_execute.insert(serial_query("'sda2'"));
    LinuxZadirozarev c("g", "192.0.2.7", "u", "p", fake);
    stdout_of([&] { c.parse_partitions("sda1\nsda2\n"); });
    EXPECT_TRUE(c.partitions.empty());
    EXPECT_EQ(c.failure(), PollFailure::kPartial);
  }
  {
    SCOPED_TRACE("the login for the memory query is refused");
    FakeSshApi fake;
    fake.refuse_all_logins = true;
    LinuxZadirozarev c("g", "192.0.2.7", "u", "p", fake);
    stdout_of([&] { c.parse_memory_usage("15975\n"); });
    EXPECT_TRUE(c.mem_stats.empty());
  }
  {
    SCOPED_TRACE("a speed query cannot run");
    FakeSshApi fake;
    fake.outputs[speed_query("'eth0'")] = "1000\n";
    fake.fail_execute.insert(speed_query("'eth1'"));
    LinuxZadirozarev c("g", "192.0.2.7", "u", "p", fake);
    stdout_of([&] { c.parse_network_usage(fixture("net_dev_2if.txt")); });
    EXPECT_TRUE(c.network_stats.empty());
    EXPECT_EQ(c.failure(), PollFailure::kPartial);
  }
}

// 40 partitions: the first 32 are asked one by one as designed, the other
// 8 in one df command, and their serials in the one udev command.
TEST_F(LinuxCollectTest, PartitionsPastTheBoundCostOneCommand) {
  std::string names, past, serials;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "vd" + std::to_string(i);
    names += name + "\n";
    if (i < 32) {
      ssh.outputs[df_query("'" + name + "'")] = "/dev/" + name + " 100 60\n";
      ssh.outputs[serial_query("'" + name + "'")] = " SER" + std::to_string(i) + "\n";
    } else {
      past += (past.empty() ? "'" : " '") + name + "'";
      serials += name + " SER" + std::to_string(i) + "\n";
    }
  }
  std::string sizes;
  for (int i = 32; i < 40; ++i) {
    const std::string name = "vd" + std::to_string(i);
    // vd39's df answer is about the root filesystem: not mounted.
    sizes += name + (i == 39 ? " /dev/root 100 10\n" : " /dev/" + name + " 100 20\n");
  }
  const std::string batch = "for p in " + past +
                            "; do echo \"$p $(df \"/dev/$p\" 2>/dev/null | awk 'NR == 2 {print "
                            "$1,$2,$4}')\"; done";
  ssh.outputs[batch] = sizes;
  std::string found_past = past.substr(0, past.rfind(" '"));
  ssh.outputs[serial_fallback(found_past)] = serials;
  LinuxZadirozarev c = make();
  c.parse_partitions(names);
  ASSERT_EQ(c.partitions.size(), 39u);
  EXPECT_EQ(c.partitions[0].disk, "SER0");
  EXPECT_EQ(c.partitions[0].used_percent, "40");
  EXPECT_EQ(c.partitions[38].partition, "vd38");
  EXPECT_EQ(c.partitions[38].disk, "SER38");
  EXPECT_EQ(c.partitions[38].used_percent, "80");
  EXPECT_EQ(ssh.count(batch), 1);
  EXPECT_EQ(ssh.count(serial_fallback(found_past)), 1);
  EXPECT_EQ(ssh.command_texts().size(),
            1u + 32u + 1u + 32u + 1u);  // probe, df, batch, hdparm, udev
}

TEST_F(LinuxCollectTest, DeviceNamesCannotChangeTheCommandLine) {
  LinuxZadirozarev c = make();
  c.parse_partitions("sda1;reboot\nx'$(id)\n");
  c.parse_network_usage("eth0;reboot 1 1\n--\neth0;reboot 2 2\n");
  EXPECT_EQ(
      ssh.command_texts(),
      (std::vector<std::string>{df_query("'sda1;reboot'"), df_query("'x'\\''$(id)'"), kToolProbe,
                                speed_query("'eth0;reboot'"), speed_fallback("'eth0;reboot'")}));
}

TEST_F(LinuxCollectTest, NetworkRecordsByNameWithKnownOrUnknownSpeed) {
  {
    SCOPED_TRACE("speeds ethtool does not give come from sysfs, else there is no utilisation");
    FakeSshApi fake;
    fake.outputs[speed_query("'eth0'")] = "Unknown!\n";  // eth1: prints nothing (no ethtool)
    // One command for both; sysfs knows eth0's (the answer of a virtual
    // link without a speed is -1).
    fake.outputs[speed_fallback("'eth0' 'eth1'")] = "eth0 100\neth1 -1\n";
    LinuxZadirozarev c("g", "192.0.2.7", "u", "p", fake);
    c.parse_network_usage(fixture("net_dev_2if.txt"));
    ASSERT_EQ(c.network_stats.size(), 2u);
    EXPECT_EQ(c.network_stats[0].utilisation, "10");
    EXPECT_EQ(c.network_stats[0].received_bytes, "655360");
    EXPECT_EQ(c.network_stats[1].received_bytes, "65536");
    EXPECT_EQ(c.network_stats[1].utilisation, "");
    EXPECT_EQ(c.failure(), PollFailure::kNone);
    EXPECT_EQ(fake.count(speed_fallback("'eth0' 'eth1'")), 1);
    EXPECT_EQ(fake.logins.size(), 1u);
  }
  {
    SCOPED_TRACE("300 links: ethtool for the first 32, sysfs for the rest in one command");
    // (As many as the collector's 10-KiB answer holds in both samples.)
    FakeSshApi fake;
    std::string first, second, rest;
    for (int i = 0; i < 300; ++i) {
      const std::string name = "e" + std::to_string(i);
      first += name + " 0 0\n";
      second += name + " 65536 0\n";
      if (i < 32) {
        fake.outputs[speed_query("'" + name + "'")] = "100\n";
      } else {
        rest += (rest.empty() ? "'" : " '") + name + "'";
      }
    }
    std::string sysfs;
    for (int i = 32; i < 300; ++i) sysfs += "e" + std::to_string(i) + " 10\n";
    fake.outputs[speed_fallback(rest)] = sysfs;
    LinuxZadirozarev c("g", "192.0.2.7", "u", "p", fake);
    c.parse_network_usage(first + "--\n" + second);
    ASSERT_EQ(c.network_stats.size(), 300u);
    EXPECT_EQ(c.network_stats[0].utilisation, "0.5");
    EXPECT_EQ(c.network_stats[299].utilisation, "5");
    EXPECT_EQ(fake.command_texts().size(), 1u + 32u + 1u);  // the probe, 32 ethtool, one sysfs
    EXPECT_EQ(fake.count(speed_fallback(rest)), 1);
  }
  {
    SCOPED_TRACE("an interface that vanished or whose counters went back gives no row");
    FakeSshApi fake;
    fake.outputs[speed_query("'eth2'")] = "100\n";
    LinuxZadirozarev c("g", "192.0.2.7", "u", "p", fake);
    c.parse_network_usage("eth0 0 0\neth1 10 20\neth2 30 40\n--\neth1 5 25\neth2 655390 655400\n");
    ASSERT_EQ(c.network_stats.size(), 1u);
    EXPECT_EQ(c.network_stats[0].interface, "eth2");
    EXPECT_EQ(c.network_stats[0].utilisation, "10");
    EXPECT_EQ(fake.command_texts(), (std::vector<std::string>{kToolProbe, speed_query("'eth2'")}));
  }
  {
    SCOPED_TRACE("the second speed query loses the connection: no network record at all");
    FakeSshApi fake;
    fake.outputs[speed_query("'eth0'")] = "100\n";
    fake.time_out.insert(speed_query("'eth1'"));
    LinuxZadirozarev c("g", "192.0.2.7", "u", "p", fake);
    const std::string out = stdout_of([&] {
      c.parse_network_usage(
          "eth0 0 0\neth1 10 20\neth2 30 40\n--\neth0 655360 655360\n"
          "eth1 15 25\neth2 31 41\n");
    });
    EXPECT_EQ(out, "read_execute_cmd failed\n");
    EXPECT_TRUE(c.network_stats.empty());
    EXPECT_EQ(fake.logins.size(), 1u);
    EXPECT_EQ(c.failure(), PollFailure::kTimeout);
  }
}

}  // namespace

namespace {

// A current host: interfaces named enp3s0/wlp2s0 (the designed network line
// finds none), dmesg with time stamps (the designed removable-disk line
// finds none), no hdparm serial for an unprivileged login, no ethtool.
void answer_current_host(FakeSshApi& ssh) {
  ssh.outputs[kCpu] = fixture("proc_stat_4cpu.txt");
  ssh.outputs[kMemTotal] = "15975\n";
  ssh.outputs[kMemUsedCache] = "11017\n";
  ssh.outputs[kMajFlt] = "5812\n";
  ssh.outputs[kNetworkFallback] =
      "enp3s0 0 0\nwlp2s0 10 20\n--\nenp3s0 655360 655360\nwlp2s0 15 25\n";
  ssh.outputs[speed_fallback("'enp3s0' 'wlp2s0'")] = "enp3s0 100\nwlp2s0 \n";
  ssh.outputs[kRemovableFallback] = "/dev/sdb1 45%\n";
  ssh.outputs[kPartitions] = "sda1\n";
  ssh.outputs[df_query("'sda1'")] = "/dev/sda1 8 1\n";
  ssh.outputs[serial_fallback("'sda1'")] = "sda1 WD-WCC4N7KXJ2RF\n";
}

}  // namespace

// Where the designed command lines find nothing for reasons that say
// nothing about the host, one fallback per kind reads the same facts; the
// designed lines are still sent first, byte for byte, and the records are
// the ones a host answering the designed lines would give.
// ethtool and hdparm live in /usr/sbin and /sbin, which an unprivileged
// login's PATH often lacks: they are run by their path there. A device
// without them is not asked; where no fallback knows the fact either, the
// poll says which tool was missing.
TEST_F(LinuxCollectTest, SbinToolsRunByTheirPathOrSaidMissing) {
  {
    SCOPED_TRACE("in /usr/sbin and /sbin");
    FakeSshApi fake;
    fake.outputs[kToolProbe] = "ethtool /usr/sbin/ethtool\nhdparm /sbin/hdparm\n";
    fake.outputs["/usr/sbin/ethtool 'eth0' | grep Speed | awk '{print $2}'| cut -d\"M\" -f1"] =
        "100\n";
    fake.outputs[df_query("'sda1'")] = fixture("df_sda1.txt");
    fake.outputs
        ["/sbin/hdparm -I /dev/'sda1' | grep \"Serial Number:\" |awk -F\"Serial "
         "Number:\" '{print $2}'"] = "WD-1\n";
    LinuxZadirozarev c("g", "192.0.2.7", "u", "p", fake);
    c.parse_network_usage("eth0 0 0\n--\neth0 655360 655360\n");
    c.parse_partitions("sda1\n");
    ASSERT_EQ(c.network_stats.size(), 1u);
    EXPECT_EQ(c.network_stats[0].utilisation, "10");
    ASSERT_EQ(c.partitions.size(), 1u);
    EXPECT_EQ(c.partitions[0].disk, "WD-1");
    EXPECT_EQ(c.failure_text(), "");
    EXPECT_EQ(fake.count(kToolProbe), 1);  // once per job
  }
  {
    SCOPED_TRACE("missing, and no fallback knows");
    FakeSshApi fake;
    fake.outputs[kToolProbe] = "ethtool -\nhdparm -\n";
    fake.outputs[df_query("'sda1'")] = fixture("df_sda1.txt");
    LinuxZadirozarev c("g", "192.0.2.7", "u", "p", fake);
    c.parse_network_usage("eth0 0 0\n--\neth0 655360 655360\n");
    c.parse_partitions("sda1\n");
    ASSERT_EQ(c.network_stats.size(), 1u);  // bytes kept, no utilisation made up
    EXPECT_EQ(c.network_stats[0].utilisation, "");
    EXPECT_TRUE(c.partitions.empty());
    EXPECT_EQ(c.failure_text(), "partial: ethtool not found, hdparm not found");
    for (const std::string& sent : fake.command_texts()) {
      EXPECT_EQ(sent.find("ethtool '"), std::string::npos) << sent;
      EXPECT_EQ(sent.find("hdparm -I"), std::string::npos) << sent;
    }
  }
  {
    SCOPED_TRACE("missing, but sysfs and udev know");
    FakeSshApi fake;
    fake.outputs[kToolProbe] = "ethtool -\nhdparm -\n";
    fake.outputs[speed_fallback("'eth0'")] = "eth0 100\n";
    fake.outputs[df_query("'sda1'")] = fixture("df_sda1.txt");
    fake.outputs[serial_fallback("'sda1'")] = "sda1 WD-1\n";
    LinuxZadirozarev c("g", "192.0.2.7", "u", "p", fake);
    c.parse_network_usage("eth0 0 0\n--\neth0 655360 655360\n");
    c.parse_partitions("sda1\n");
    EXPECT_EQ(c.network_stats.at(0).utilisation, "10");
    EXPECT_EQ(c.partitions.at(0).disk, "WD-1");
    EXPECT_EQ(c.failure_text(), "");
  }
}

TEST_F(LinuxCollectTest, CurrentHostGetsItsFiguresFromTheFallbacks) {
  answer_current_host(ssh);
  LinuxZadirozarev c = make();
  stdout_of([&] { c.collect(); });
  EXPECT_EQ(ssh.command_texts(), (std::vector<std::string>{kCpu,
                                                           kThermal,
                                                           kRemovable,
                                                           kRemovableFallback,
                                                           kMemTotal,
                                                           kMemAvailable,
                                                           kMemUsedCache,
                                                           kMajFlt,
                                                           kNetwork,
                                                           kNetworkFallback,
                                                           kToolProbe,
                                                           speed_query("'enp3s0'"),
                                                           speed_query("'wlp2s0'"),
                                                           speed_fallback("'enp3s0' 'wlp2s0'"),
                                                           kPartitions,
                                                           df_query("'sda1'"),
                                                           serial_query("'sda1'"),
                                                           serial_fallback("'sda1'"),
                                                           kFilesystems,
                                                           "uname -n"}));
  EXPECT_EQ(ssh.logins.size(), 1u);
  ASSERT_EQ(c.network_stats.size(), 2u);
  EXPECT_EQ(c.network_stats[0].interface, "enp3s0");
  EXPECT_EQ(c.network_stats[0].utilisation, "10");  // speed from sysfs
  EXPECT_EQ(c.network_stats[1].interface, "wlp2s0");
  EXPECT_EQ(c.network_stats[1].received_bytes, "5");
  EXPECT_EQ(c.network_stats[1].utilisation, "");  // a WLAN link has no speed
  ASSERT_EQ(c.removable_disks.size(), 1u);
  EXPECT_EQ(c.removable_disks[0].device, "/dev/sdb1");
  EXPECT_EQ(c.removable_disks[0].used_percent, "45");
  ASSERT_EQ(c.partitions.size(), 1u);
  EXPECT_EQ(c.partitions[0].disk, "WD-WCC4N7KXJ2RF");
  EXPECT_EQ(c.partitions[0].used_percent, "87");
  // One extra command per fallback kind.
  for (const std::string& f : {kNetworkFallback, kRemovableFallback, serial_fallback("'sda1'"),
                               speed_fallback("'enp3s0' 'wlp2s0'")}) {
    EXPECT_EQ(ssh.count(f), 1) << f;
  }
}

// A usable designed answer sends no fallback; one with only container
// links (veth*) does.
TEST_F(LinuxCollectTest, FallbackOnlyWhenTheDesignedAnswerIsUnusable) {
  {
    answer_full_device(ssh);
    LinuxZadirozarev c = make();
    stdout_of([&] { c.collect(); });
    EXPECT_EQ(ssh.count(kNetworkFallback), 0);
    EXPECT_EQ(ssh.count(kRemovableFallback), 0);
  }
  {
    FakeSshApi fake;
    answer_current_host(fake);
    fake.outputs[kNetwork] = "vethb1c2d3e 1200 8120\n--\nvethb1c2d3e 1300 8200\n";
    LinuxZadirozarev c("g", "192.0.2.7", "u", "p", fake);
    stdout_of([&] { c.collect(); });
    EXPECT_EQ(fake.count(kNetworkFallback), 1);
    ASSERT_EQ(c.network_stats.size(), 2u);
    EXPECT_EQ(c.network_stats[0].interface, "enp3s0");
  }
}
