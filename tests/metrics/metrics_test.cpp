// The daemon's figures in Prometheus' data model, checked on the text
// exposition prometheus-cpp's serializer makes of them.
#include "metrics/metrics.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "collect/os_zadirozarev.h"

using kest::metrics::Metrics;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// What a job's commit stored: statistics tables replaced with `rows`.
JobCommit stored(const std::string& id, std::map<std::string, Rows> tables) {
  JobCommit c;
  c.guid = id;
  for (auto& [table, rows] : tables) c.tables[table] = {true, std::move(rows)};
  return c;
}

// The exposition; the registered devices are `devices` (all when empty).
struct Fixture {
  std::set<std::string> devices{"dev-1", "dev-2"};
  bool store_answers = true;
  Metrics metrics{{
      .queue_depth = [] { return 3; },
      .workers = [] { return 10; },
      .store_errors = [] { return 2LL; },
      .devices = [this]() -> std::optional<std::set<std::string>> {
        if (!store_answers) return std::nullopt;
        return devices;
      },
  }};

  std::string text() {
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, metrics.collect());
    return out.str();
  }
  void poll(const std::string& id, PollFailure result = PollFailure::kNone, bool up = true,
            const std::string& name = "") {
    metrics.job_ended(id, "127.0.0.9", "linux", result, up, up && result != PollFailure::kTimeout,
                      2.5, 1700000000.0, name);
  }
};

bool has(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

}  // namespace

TEST(Metrics, CollectedFiguresAreRatiosAndBaseUnits) {
  Fixture f;
  JobCommit c = stored("dev-1", {{"cpustat", {{"0", "24", "0"}, {"1", "5", "0"}}},
                                 {"memstat", {{"45.5", "2048", "1116.5"}}},
                                 {"networkstat", {{"eth0", "12.5", "1000", "2000.5"}}},
                                 {"partitioninfo", {{"sda", "sda1", "40"}, {"sda", "sda9"}}},
                                 {"sensor_data", {{"0", "1", "45.5"}, {"1", "0", "1200"}}},
                                 {"diskfree",
                                  {{"/dev/vda1", "10314997760", "21001486336", "/", "ext4"},
                                   {"C:", "x", "1", "C:\\", "NTFS"}}}});
  // Removable disks stored on their own, without replacing fixed ones.
  c.tables["diskstat"].rows = {{"sdb", "0", "0", "90", "0"}};
  f.metrics.committed(c);
  f.poll("dev-1", PollFailure::kNone, true,
         "web\x1b"
         "1");  // a host's name, as odd as it likes
  const std::string t = f.text();
  for (
      const char* line : {
          R"(kest_device_info{device="dev-1",device_name="web\\x1b1",ip="127.0.0.9",os="linux"} 1)",
          R"(kest_device_up{device="dev-1"} 1)",
          R"(kest_device_last_success_timestamp_seconds{device="dev-1"} 1700000000)",
          R"(kest_cpu_load_ratio{device="dev-1",cpu="0"} 0.24)",
          R"(kest_cpu_load_ratio{device="dev-1",cpu="1"} 0.05)",
          R"(kest_memory_used_ratio{device="dev-1"} 0.455)",
          R"(kest_memory_total_bytes{device="dev-1"} 2147483648)",
          R"(kest_memory_free_bytes{device="dev-1"} 1170735104)",
          R"(kest_network_utilisation_ratio{device="dev-1",interface="eth0"} 0.125)",
          R"(kest_network_transmit_bytes_per_second{device="dev-1",interface="eth0"} 1000)",
          R"(kest_network_receive_bytes_per_second{device="dev-1",interface="eth0"} 2000.5)",
          R"(kest_partition_used_ratio{device="dev-1",disk="sda",partition="sda1"} 0.4)",
          R"(kest_disk_used_ratio{device="dev-1",disk="sdb"} 0.9)",
          R"(kest_filesystem_size_bytes{device="dev-1",mountpoint="/",fstype="ext4"} 21001486336)",
          R"(kest_filesystem_avail_bytes{device="dev-1",mountpoint="/",fstype="ext4"} 10314997760)",
          R"(kest_temperature_celsius{device="dev-1",kind="processor"} 45.5)",
          R"(kest_fan_speed_rpm{device="dev-1",kind="board"} 1200)",
          R"(kest_polls_total{os="linux",result="ok"} 1)",
          R"(kest_poll_duration_seconds_bucket{os="linux",le="2"} 0)",
          R"(kest_poll_duration_seconds_bucket{os="linux",le="3"} 1)",
          R"(kest_poll_duration_seconds_bucket{os="linux",le="+Inf"} 1)",
          R"(kest_poll_duration_seconds_sum{os="linux"} 2.5)",
          "kest_queue_depth 3",
          "kest_workers 10",
          "kest_build_info{version=\"" KEST_VERSION "\"} 1",
          "kest_store_errors_total 2",
      }) {
    EXPECT_TRUE(has(t, line)) << line << "\n" << t;
  }
  EXPECT_EQ(t.find("sda9"), std::string::npos) << "a row short of a column\n" << t;
  EXPECT_EQ(t.find("NTFS"), std::string::npos) << "a filesystem without a free figure\n" << t;
  EXPECT_EQ(t.find("dev-2"), std::string::npos) << "never polled: no series\n" << t;
}

// A figure the device did not give in a usable form gives no series at all,
// never a 0.
TEST(Metrics, UnusableFiguresGiveNoSeries) {
  for (const char* load : {"", " ", "abc", "12x", "nan", "inf", "-5", "(null)", "Unsupported"}) {
    SCOPED_TRACE(load);
    Fixture f;
    f.metrics.committed(
        stored("dev-1", {{"cpustat", {{"0", load, "0"}}}, {"memstat", {{load, load, load}}}}));
    f.poll("dev-1");
    const std::string t = f.text();
    EXPECT_EQ(t.find("kest_cpu_load_ratio"), std::string::npos) << t;
    EXPECT_EQ(t.find("kest_memory"), std::string::npos) << t;
  }
}

// A kind that three polls in a row did not collect is dropped; a poll that
// did not collect it keeps the last value until then. A device removed
// from the store goes at once; a store that cannot answer removes nothing.
TEST(Metrics, StaleKindsAndRemovedDevicesDisappear) {
  Fixture f;
  f.metrics.committed(stored("dev-1", {{"cpustat", {{"0", "24", "0"}}}}));
  f.metrics.service("dev-1", "cron", true);
  f.poll("dev-1");
  const std::string cpu = R"(kest_cpu_load_ratio{device="dev-1",cpu="0"} 0.24)";
  const std::string cron = R"(kest_service_up{device="dev-1",name="cron"} 1)";
  for (int poll = 1; poll <= 3; ++poll) {
    SCOPED_TRACE(poll);
    f.metrics.service("dev-1", "cron", true);  // the service is still checked
    f.poll("dev-1", PollFailure::kPartial);
    const std::string t = f.text();
    EXPECT_EQ(has(t, cpu), poll < 3) << t;
    EXPECT_TRUE(has(t, cron)) << t;
  }
  f.store_answers = false;
  EXPECT_TRUE(has(f.text(), cron));
  f.store_answers = true;
  f.devices.erase("dev-1");
  const std::string t = f.text();
  EXPECT_EQ(t.find("dev-1"), std::string::npos) << t;
}

// Each pass says which devices this poller polls; the series of the
// others (ignored, taken over by another poller) go at once, the rest stay.
TEST(Metrics, SeriesOfDevicesNotPolledHereGo) {
  Fixture f;
  for (const char* id : {"dev-1", "dev-2"}) {
    f.metrics.committed(stored(id, {{"cpustat", {{"0", "24", "0"}}}}));
    f.poll(id);
  }
  f.metrics.keep_devices({"dev-2"});
  const std::string t = f.text();
  EXPECT_EQ(t.find(R"(device="dev-1")"), std::string::npos) << t;
  EXPECT_TRUE(has(t, R"(kest_cpu_load_ratio{device="dev-2",cpu="0"} 0.24)")) << t;
  EXPECT_TRUE(has(t, R"(kest_device_up{device="dev-2"} 1)")) << t;
}

// The process is labelled by its watch name only: a restart under a new
// pid changes the pid's value, not the series.
TEST(Metrics, WatchedProcessSeriesSurviveARestart) {
  Fixture f;
  f.metrics.process("dev-1", "sshd", true, "612", "1.5", "0.3");
  f.poll("dev-1");
  std::string t = f.text();
  EXPECT_TRUE(has(t, R"(kest_process_up{device="dev-1",name="sshd"} 1)")) << t;
  EXPECT_TRUE(has(t, R"(kest_process_pid{device="dev-1",name="sshd"} 612)")) << t;
  EXPECT_TRUE(has(t, R"(kest_process_cpu_ratio{device="dev-1",name="sshd"} 0.015)")) << t;
  EXPECT_TRUE(has(t, R"(kest_process_memory_ratio{device="dev-1",name="sshd"} 0.003)")) << t;
  f.metrics.process("dev-1", "sshd", false, "", "", "");
  f.poll("dev-1");
  t = f.text();
  EXPECT_TRUE(has(t, R"(kest_process_up{device="dev-1",name="sshd"} 0)")) << t;
  EXPECT_EQ(t.find("kest_process_pid"), std::string::npos) << t;
  f.metrics.process("dev-1", "sshd", true, "1207", " ", " ");  // found again, not yet measured
  f.poll("dev-1");
  t = f.text();
  EXPECT_TRUE(has(t, R"(kest_process_pid{device="dev-1",name="sshd"} 1207)")) << t;
  EXPECT_EQ(t.find("kest_process_cpu_ratio"), std::string::npos) << t;
  EXPECT_EQ(t.find("612"), std::string::npos) << t;
}

TEST(Metrics, PollOutcomes) {
  Fixture f;
  f.poll("dev-1");
  f.poll("dev-2", PollFailure::kLoginRefused, false);
  f.poll("dev-2", PollFailure::kUnreachable, false);
  f.metrics.ssh_login();
  f.metrics.wmi_call(kest::metrics::WmiResult::kTimeout);
  f.metrics.pass_ended(41.5, 2, true);
  f.metrics.pass_ended(12.0, 1, false);
  const std::string t = f.text();
  for (const char* line : {
           R"(kest_device_up{device="dev-2"} 0)",
           R"(kest_polls_total{os="linux",result="login_failed"} 1)",
           R"(kest_polls_total{os="linux",result="unreachable"} 1)",
           R"(kest_polls_total{os="linux",result="ok"} 1)",
           "kest_ssh_logins_total 1",
           R"(kest_wmi_calls_total{result="timeout"} 1)",
           "kest_pass_duration_seconds 12",
           "kest_pass_overruns_total 1",
           "kest_devices_skipped_total 3",
       }) {
    EXPECT_TRUE(has(t, line)) << line << "\n" << t;
  }
  // Never a success: no time stamp, rather than 0 (1970).
  EXPECT_EQ(t.find(R"(kest_device_last_success_timestamp_seconds{device="dev-2"})"),
            std::string::npos)
      << t;
}

// One series per device with the reason of its last poll: a success after
// failures says "ok" again, a failure after a success says which.
TEST(Metrics, LastFailureInfoSaysHowTheLastPollEnded) {
  struct Case {
    std::vector<PollFailure> polls;
    const char* reason;
  } cases[] = {
      {{PollFailure::kNone}, "ok"},
      {{PollFailure::kNone, PollFailure::kUnreachable}, "unreachable"},
      {{PollFailure::kLoginRefused, PollFailure::kHostKeyMismatch}, "host_key_mismatch"},
      {{PollFailure::kTimeout, PollFailure::kNone}, "ok"},
      {{PollFailure::kNoUser, PollFailure::kPartial}, "partial"},
      {{PollFailure::kNoClient}, "no_wmi_client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    Fixture f;
    for (PollFailure r : c.polls) f.poll("dev-1", r, r == PollFailure::kNone);
    const std::string t = f.text();
    EXPECT_TRUE(has(t, std::string(R"(kest_device_last_failure_info{device="dev-1",reason=")") +
                           c.reason + "\"} 1"))
        << t;
    EXPECT_EQ(t.find("kest_device_last_failure_info{"), t.rfind("kest_device_last_failure_info{"))
        << t;
  }
}

TEST(Metrics, ListenAddress) {
  struct Case {
    const char* address;
    bool good;
  } cases[] = {
      {"127.0.0.1:9577", true},       {"0.0.0.0:80", true},       {"[::1]:9577", true},
      {"127.0.0.1:0", true},          {"127.0.0.1", false},       {":9577", false},
      {"localhost:9577", false},      {"127.0.0.1:65536", false}, {"127.0.0.1:-1", false},
      {"127.0.0.1:95x", false},       {"::1:9577", false},        {"", false},
      {"127.0.0.1:9577,8080", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const std::string problem = kest::metrics::check_listen_address(c.address);
    EXPECT_EQ(problem.empty(), c.good) << problem;
  }
}

// The process series are this process's own figures: the limit and start
// time as they are, and descriptors, memory and CPU that follow what the
// process does between two expositions.
TEST(Metrics, ProcessFamiliesComeFromProc) {
  // The value of the unlabelled series `name` in a fresh exposition.
  auto value = [](const char* name) {
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, kest::metrics::process_families());
    const std::string t = out.str();
    const std::size_t at = t.find(std::string("\n") + name + " ");
    return at == std::string::npos ? -1.0
                                   : std::strtod(t.c_str() + at + std::strlen(name) + 2, nullptr);
  };
  const double fds = value("process_open_fds");
  const double rss = value("process_resident_memory_bytes");
  const double cpu = value("process_cpu_seconds_total");
  ASSERT_GT(fds, 0);
  ASSERT_GT(rss, 0);
  ASSERT_GE(cpu, 0);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(value("process_max_fds"), static_cast<double>(limit.rlim_cur));
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(value("process_start_time_seconds"), now + 1);
  EXPECT_GT(value("process_start_time_seconds"), now - 3600);
  EXPECT_GE(value("process_virtual_memory_bytes"), rss);

  // Five pipes more: ten descriptors more.
  int pipes[5][2];
  for (auto& p : pipes) ASSERT_EQ(pipe(p), 0);
  EXPECT_EQ(value("process_open_fds"), fds + 10);
  for (auto& p : pipes) {
    close(p[0]);
    close(p[1]);
  }
  // 64 MiB touched: resident memory grows by about that much.
  constexpr std::size_t kBytes = 64u << 20;
  std::unique_ptr<char[]> block(new char[kBytes]);
  std::memset(block.get(), 1, kBytes);
  EXPECT_GE(value("process_resident_memory_bytes"), rss + 0.9 * kBytes);
  // A quarter second of CPU, whatever else the machine is doing: the
  // figure grows by that much, to the kernel's tick.
  const std::clock_t from = std::clock();
  volatile unsigned spin = 0;
  while (std::clock() - from < CLOCKS_PER_SEC / 4) spin = spin + 1;
  EXPECT_GE(value("process_cpu_seconds_total"), cpu + 0.2);
}

// A committed poll status is the end of the device's poll: its text says
// how the poll ended and whether the device was up.
// A paused daemon says so, and since when (the first pass it saw paused),
// so that the shipped rules stay silent for its devices meanwhile.
TEST(Metrics, PausedPollingAndSinceWhen) {
  Fixture f;
  EXPECT_TRUE(has(f.text(), "kest_paused 0"));
  f.metrics.run_state(true, 1000);
  f.metrics.run_state(true, 1015);  // the next paused pass: still since the first
  std::string t = f.text();
  EXPECT_TRUE(has(t, "kest_paused 1")) << t;
  EXPECT_TRUE(has(t, "kest_paused_since_timestamp_seconds 1000")) << t;
  f.metrics.run_state(false, 1030);
  t = f.text();
  EXPECT_TRUE(has(t, "kest_paused 0")) << t;
  EXPECT_EQ(t.find("kest_paused_since_timestamp_seconds"), std::string::npos) << t;
}

TEST(Metrics, CommittedPollStatusEndsThePoll) {
  struct Case {
    bool success;
    const char* failure;
    const char* result;
    bool up;
  } cases[] = {
      {true, "", "ok", true},
      {true, "partial: top not found", "partial", true},
      {false, "", "unreachable", false},  // never reached, no failure said
      {false, "unreachable", "unreachable", false},
      {false, "login refused", "login_failed", false},
      {false, "host key mismatch", "host_key_mismatch", false},
      {false, "time-out", "timeout", true},
      {false, "no user", "no_user", false},  // not polled: the reason, not a silence
      {false, "no wmi client", "no_wmi_client", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    Fixture f;
    JobCommit commit;
    commit.guid = "dev-1";
    commit.ip = "127.0.0.9";
    commit.os = "windows";
    commit.seconds = 4;
    commit.processes = {{"sshd", true, "612", "1.5", "0.3"}};
    commit.services = {{"cron", false}};
    commit.polled = true;
    commit.success = c.success;
    commit.failure = c.failure;
    f.metrics.committed(commit);
    const std::string t = f.text();
    EXPECT_TRUE(
        has(t, std::string(R"(kest_polls_total{os="windows",result=")") + c.result + "\"} 1"))
        << t;
    EXPECT_TRUE(has(t, std::string(R"(kest_device_up{device="dev-1"} )") + (c.up ? "1" : "0")))
        << t;
    EXPECT_EQ(t.find("kest_device_last_success_timestamp_seconds{") != std::string::npos, c.success)
        << t;
    EXPECT_TRUE(has(
        t,
        R"(kest_device_info{device="dev-1",device_name="127.0.0.9",ip="127.0.0.9",os="windows"} 1)"))
        << t;
    EXPECT_TRUE(has(t, std::string(R"(kest_device_last_failure_info{device="dev-1",reason=")") +
                           c.result + "\"} 1"))
        << t;
    EXPECT_TRUE(has(t, R"(kest_poll_duration_seconds_sum{os="windows"} 4)")) << t;
    EXPECT_TRUE(has(t, R"(kest_process_pid{device="dev-1",name="sshd"} 612)")) << t;
    EXPECT_TRUE(has(t, R"(kest_service_up{device="dev-1",name="cron"} 0)")) << t;
  }
}

// Jobs feed figures while scrapes read them (run under ThreadSanitizer too).
TEST(MetricsConcurrency, JobsAndScrapesAtOnce) {
  Fixture f;
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    while (!done.load()) f.text();
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      const std::string id = w % 2 == 0 ? "dev-1" : "dev-2";
      for (int i = 0; i < 200; ++i) {
        f.metrics.committed(stored(id, {{"cpustat", {{"0", std::to_string(i % 100), "0"}}}}));
        f.metrics.process(id, "p" + std::to_string(w), true, std::to_string(i), "1", "1");
        f.metrics.ssh_login();
        f.poll(id);
      }
    });
  }
  for (auto& t : workers) t.join();
  done = true;
  scraper.join();
  const std::string t = f.text();
  EXPECT_TRUE(has(t, R"(kest_polls_total{os="linux",result="ok"} 800)")) << t;
  EXPECT_TRUE(has(t, "kest_ssh_logins_total 800")) << t;
}
