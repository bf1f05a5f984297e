// Throughput of the text parsers on realistic output, sized like a large
// device: 64 processors, 20 interfaces, 300 processes, a 200-row wmic answer.
// Bytes/s counts the text handed to the parser, items/s the records it
// returns (or the cells looked up).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "linux/parsers.h"
#ifdef KEST_BENCH_WINDOWS
#include "windows/result_table.h"
#endif

namespace lt = kest::linux_text;

namespace {

std::string format(const char* fmt, auto... args) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, fmt, args...);
  return buffer;
}

// The CPU command's answer: the per-processor lines of /proc/stat (ten
// counters, as current kernels print them), "--", the lines a second later.
std::string proc_stat_two_samples(int cpus) {
  std::string text;
  for (int sample = 0; sample < 2; ++sample) {
    if (sample == 1) text += "--\n";
    for (int i = 0; i < cpus; ++i) {
      const unsigned long long base = 1'000'000ULL + 7919ULL * i;
      const unsigned long long step = sample * (40 + i % 50);
      text += format("cpu%d %llu %llu %llu %llu %llu 0 %llu 0 0 0\n", i, base * 3 + step, base / 50,
                     base + step / 2, base * 29 + (100 - step), base / 200, base / 90);
    }
  }
  return text;
}

// The network command's answer: "<interface> <received> <transmitted>".
std::string net_dev_two_samples(int interfaces) {
  std::string text;
  for (int sample = 0; sample < 2; ++sample) {
    if (sample == 1) text += "--\n";
    for (int i = 0; i < interfaces; ++i) {
      text += format("eth%d %llu %llu\n", i, 3615290000ULL + 104729ULL * i + sample * 655360ULL,
                     576170000ULL + 15485863ULL * i + sample * 131072ULL);
    }
  }
  return text;
}

const char* const kCommands[] = {"systemd", "sshd",     "nginx",  "postgres", "java",
                                 "python3", "kworker/0:1", "rsyslogd", "cron", "containerd"};

// `top -b -n1 | tail -n +8 | awk '{print $1,$9,$10,$12}'` over `n` processes.
std::string top_health_lines(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    text += format("%d %d.%d %d.%d %s\n", 300 + i * 37, i % 13, i % 10, i % 7, (i * 3) % 10,
                   kCommands[i % 10]);
  }
  return text;
}

// `top -b -n1 | tail -n +8 | awk '{print $1, $12}'` over `n` processes.
std::string top_id_lines(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += format("%d %s\n", 300 + i * 37, kCommands[i % 10]);
  return text;
}

std::string removable_lines(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += format("/dev/sd%c1 %d%%\n", 'b' + i, (i * 17) % 100);
  return text;
}

std::string partition_names(int disks) {
  std::string text;
  for (int d = 0; d < disks; ++d) {
    for (int p = 1; p <= 4; ++p) text += format("sd%c%d\n", 'a' + d, p);
  }
  return text;
}

void set_counters(benchmark::State& state, const std::string& text, std::size_t items) {
  if (text.size() >= lt::kWorkingBufferSize) {
    state.SkipWithError("text longer than the working buffer");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items));
  state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_CpuSamples64(benchmark::State& state) {
  const std::string text = proc_stat_two_samples(64);
  std::size_t items = 0;
  for (auto _ : state) {
    std::vector<cpu_stat_t> records = lt::parse_cpu_samples(text);
    items = records.size();
    benchmark::DoNotOptimize(records);
  }
  set_counters(state, text, items);
}
BENCHMARK(BM_CpuSamples64);

void BM_MemoryNumbers(benchmark::State& state) {
  const std::string total = "15975\n";
  const std::string used = "11017\n";
  for (auto _ : state) {
    mem_stat_t record = lt::memory_record(*lt::first_line_number(total), *lt::first_line_number(used));
    benchmark::DoNotOptimize(record);
  }
  set_counters(state, total + used, 1);
}
BENCHMARK(BM_MemoryNumbers);

void BM_RemovableDisks8(benchmark::State& state) {
  const std::string text = removable_lines(8);
  std::size_t items = 0;
  for (auto _ : state) {
    std::vector<disk_stat_t> records = lt::parse_removable_disks(text);
    items = records.size();
    benchmark::DoNotOptimize(records);
  }
  set_counters(state, text, items);
}
BENCHMARK(BM_RemovableDisks8);

void BM_PartitionNames64(benchmark::State& state) {
  const std::string text = partition_names(16);
  std::size_t items = 0;
  for (auto _ : state) {
    std::vector<std::string> names = lt::parse_partition_names(text);
    items = names.size();
    benchmark::DoNotOptimize(names);
  }
  set_counters(state, text, items);
}
BENCHMARK(BM_PartitionNames64);

// One partition's follow-up answers: the df line and the hdparm serial.
void BM_DfLineAndSerial(benchmark::State& state) {
  const std::string df = "/dev/sda2 24636752 15938120\n";
  const std::string serial = "      WD-WMC5D0D4YY1K\n";
  for (auto _ : state) {
    std::optional<std::string> used = lt::df_used_percent(df);
    std::optional<std::string> number = lt::parse_serial(serial);
    benchmark::DoNotOptimize(used);
    benchmark::DoNotOptimize(number);
  }
  set_counters(state, df + serial, 1);
}
BENCHMARK(BM_DfLineAndSerial);

// The whole network parse: samples, the step of every interface, the link
// speed answer and the utilisation.
void BM_Network20(benchmark::State& state) {
  const std::string text = net_dev_two_samples(20);
  const std::string speed_answer = "1000\n";
  std::size_t items = 0;
  for (auto _ : state) {
    lt::network_samples_t samples = lt::parse_network_samples(text);
    for (const lt::network_step_t& step : samples.steps) {
      network_stat_t& record = samples.records[step.index];
      lt::apply_network_step(record, step);
      record.utilisation = lt::network_utilisation(record, lt::link_speed(speed_answer).value_or("0"));
    }
    items = samples.records.size();
    benchmark::DoNotOptimize(samples);
  }
  set_counters(state, text, items);
}
BENCHMARK(BM_Network20);

void BM_HealthLines300(benchmark::State& state) {
  const std::string text = top_health_lines(300);
  std::size_t items = 0;
  for (auto _ : state) {
    std::vector<lt::process_health_t> rows = lt::parse_health_lines(text);
    items = rows.size();
    benchmark::DoNotOptimize(rows);
  }
  set_counters(state, text, items);
}
BENCHMARK(BM_HealthLines300);

void BM_IdLines300(benchmark::State& state) {
  const std::string text = top_id_lines(300);
  std::size_t items = 0;
  for (auto _ : state) {
    std::vector<lt::process_candidate_t> rows = lt::parse_id_lines(text);
    items = rows.size();
    benchmark::DoNotOptimize(rows);
  }
  set_counters(state, text, items);
}
BENCHMARK(BM_IdLines300);

void BM_ServiceCount(benchmark::State& state) {
  const std::string text = "1\n";
  for (auto _ : state) benchmark::DoNotOptimize(lt::service_count(text));
  set_counters(state, text, 1);
}
BENCHMARK(BM_ServiceCount);

#ifdef KEST_BENCH_WINDOWS

// A Win32_Process answer as a collector receives it: what the Linux wmic
// client prints without its "CLASS: ..." line (the queries drop it with awk),
// so the header sorted without regard to case, one line per process,
// "(null)" where a value is missing.
std::string win32_process_answer(int rows) {
  std::string text =
      "CommandLine|CreationDate|Handle|HandleCount|Name|ParentProcessId|ProcessId|ThreadCount|"
      "WorkingSetSize\n";
  const char* const names[] = {"svchost.exe", "explorer.exe", "chrome.exe", "sqlservr.exe",
                               "MsMpEng.exe"};
  for (int i = 0; i < rows; ++i) {
    const int pid = 4 + i * 52;
    const char* name = names[i % 5];
    const std::string command =
        i % 7 == 0 ? "(null)" : format("C:\\Windows\\system32\\%s -k netsvcs -p -s Schedule", name);
    text += format("%s|20240115083%03d.123456+060|%d|%d|%s|%d|%d|%d|%d\n", command.c_str(), i % 1000,
                   pid, 100 + i * 3, name, 600 + i % 40, pid, 4 + i % 30, 8'536'064 + i * 4096);
  }
  return text;
}

void BM_ResultTable200(benchmark::State& state) {
  const std::string text = win32_process_answer(200);
  std::size_t items = 0;
  for (auto _ : state) {
    result_table table;
    parse_result_table(text.c_str(), table);
    items = table.size();
    benchmark::DoNotOptimize(table);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ResultTable200);

// Three columns of every data row, as a collector reads a parsed answer.
// Items are cells read.
void BM_ColumnValue200(benchmark::State& state) {
  result_table table;
  parse_result_table(win32_process_answer(200).c_str(), table);
  const std::vector<std::string> columns = {"ProcessId", "Name", "WorkingSetSize"};
  const std::uint64_t rows = table.size() - 1;
  for (auto _ : state) {
    for (std::uint64_t r = 0; r < rows; ++r) {
      for (const std::string& column : columns) {
        std::string value = get_column_value(table, column, r);
        benchmark::DoNotOptimize(value);
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows * columns.size()));
}
BENCHMARK(BM_ColumnValue200);

#endif  // KEST_BENCH_WINDOWS

}  // namespace

BENCHMARK_MAIN();
