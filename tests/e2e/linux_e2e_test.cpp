// The real daemon and kestctl polling this machine through a real sshd on
// loopback, with the real commands; the stored figures are checked for
// plausibility against /proc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "contracts/kest_store.h"
#include "harness/process.h"
#include "harness/temp_store.h"
#include "platform/ssh_server.h"

using namespace std::chrono_literals;
using kest::test::BackgroundProcess;
using kest::test::run_program;
using kest::test::wait_until;

namespace {

int proc_cpu_count() {
  std::ifstream in("/proc/stat");
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (line.rfind("cpu", 0) == 0 && line.size() > 3 && isdigit(line[3])) ++n;
  }
  return n;
}

long proc_mem_total_mb() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  long kb = 0;
  while (in >> key >> kb) {
    if (key == "MemTotal:") return kb / 1024;
    in.ignore(1 << 10, '\n');
  }
  return -1;
}

// Interfaces the collector reports: name contains "eth", not "peth", and
// it has sent bytes.
std::vector<std::string> proc_eth_interfaces() {
  std::ifstream in("/proc/net/dev");
  std::string line;
  std::vector<std::string> out;
  for (int i = 0; std::getline(in, line); ++i) {
    if (i < 2 || line.find("eth") == std::string::npos) continue;
    std::string lower = line;
    for (auto& ch : lower) ch = static_cast<char>(tolower(ch));
    if (lower.find("peth") != std::string::npos) continue;
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    std::istringstream rest(line.substr(colon + 1));
    std::vector<double> f(16);
    for (auto& v : f) rest >> v;
    if (f[8] > 0) out.push_back(name);
  }
  return out;
}

// Registers the server's machine in `store` the way an operator would with
// kestctl (key login as the test account, a 3-s interval); its identifier,
// or "" with a test failure.
std::string register_device(const kest::test::SshServer& server,
                            const kest::test::TempStore& store) {
  const std::string ctl = std::string(KEST_BIN_DIR) + "/kestctl";
  const std::map<std::string, std::string> env{{"KEST_STORE", store.path()}};
  server.install_client_key(store.dir() + "/ssh", "id_dsa");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{ctl, "config", "set", "ssh", "port",
                                 std::to_string(server.port())},
        {ctl, "config", "set", "kestresourcemon", "pollintv", "3"}}) {
    auto r = run_program(args, env);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  auto added = run_program({ctl, "device", "add", "--ip", server.address(), "--os", "linux",
                            "--user", kest::test::kSshTestUser},
                           env);
  EXPECT_EQ(added.status, 0) << added.err;
  return added.status == 0 ? added.out.substr(0, added.out.find('\n')) : "";
}

// A small ext4 disk image mounted through a loop device for the test's
// life: a disk without a serial number, as a virtual machine's are.
class LoopDisk {
 public:
  // The image goes in `dir`; the mount point is one any login may reach,
  // as on a real host (df leaves out what its user cannot look at).
  explicit LoopDisk(const std::string& dir) : image_(dir + "/disk.img") {
    if (geteuid() != 0) {
      problem_ = "not root: no loop device";
      return;
    }
    char mount_dir[] = "/tmp/kest-fs-XXXXXX";
    if (mkdtemp(mount_dir) == nullptr || chmod(mount_dir, 0755) != 0) {
      problem_ = "no mount point";
      return;
    }
    mount_ = mount_dir;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"/usr/bin/truncate", "-s", "64M", image_},
          {"/sbin/mkfs.ext4", "-q", "-F", image_},
          {"/bin/mount", "-o", "loop", image_, mount_}}) {
      const auto r = run_program(args, {});
      if (r.status != 0) {
        problem_ = args[0] + ": " + r.err;
        return;
      }
    }
    mounted_ = true;
  }
  ~LoopDisk() {
    if (mounted_) run_program({"/bin/umount", "-d", mount_}, {});
    if (!mount_.empty()) rmdir(mount_.c_str());
  }
  LoopDisk(const LoopDisk&) = delete;
  LoopDisk& operator=(const LoopDisk&) = delete;

  const std::string& problem() const { return problem_; }
  const std::string& mount_point() const { return mount_; }

 private:
  std::string image_, mount_, problem_;
  bool mounted_ = false;
};

// Size and space available to unprivileged users of the filesystem
// mounted at `path`, in bytes.
std::pair<double, double> statvfs_bytes(const std::string& path) {
  struct statvfs s {};
  if (statvfs(path.c_str(), &s) != 0) return {-1, -1};
  return {static_cast<double>(s.f_blocks) * s.f_frsize,
          static_cast<double>(s.f_bavail) * s.f_frsize};
}

// The type /proc/self/mounts gives the last mount at `path`.
std::string mount_type(const std::string& path) {
  std::ifstream in("/proc/self/mounts");
  std::string source, target, type, rest, found;
  while (in >> source >> target >> type && std::getline(in, rest)) {
    if (target == path) found = type;
  }
  return found;
}

}  // namespace

TEST(LinuxEndToEnd, DaemonPollsThisMachineOverSsh) {
  std::string why;
  if (!kest::test::ensure_ssh_test_user(&why)) GTEST_SKIP() << why;
  kest::test::SshServerOptions opts;
  opts.simulator = false;  // real commands on this machine
  kest::test::SshServer server(opts);
  kest::test::TempStore store;
  LoopDisk loop(store.dir());
  ASSERT_EQ(loop.problem(), "");

  const std::string ctl = std::string(KEST_BIN_DIR) + "/kestctl";
  const std::map<std::string, std::string> env{{"KEST_STORE", store.path()}};
  const std::string id = register_device(server, store);
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(run_program({ctl, "watch", "process", id, "sshd"}, env).status, 0);
  // A process of this test's own, by its full command line (other tests
  // run daemons of their own meanwhile): only its argument is unique.
  const std::string nap = std::to_string(100000 + getpid());
  BackgroundProcess sleeper({"/bin/sleep", nap});
  ASSERT_EQ(
      run_program({ctl, "watch", "process", id, "--command-line", "^/bin/sleep " + nap + "$"}, env)
          .status,
      0);
  ASSERT_EQ(run_program({ctl, "watch", "service", id, "kest-no-such-service"}, env).status, 0);

  BackgroundProcess daemon({std::string(KEST_BIN_DIR) + "/kestresourcemon"}, env);
  nlohmann::json stats;
  bool complete = wait_until(
      [&] {
        auto r = run_program({ctl, "stats", id, "--json"}, env);
        if (r.status != 0) return false;
        stats = nlohmann::json::parse(r.out);
        return !stats["cpustat"].empty() && !stats["memstat"].empty() &&
               !stats["processhealth"].empty() && !stats["services"].empty() &&
               !stats["services"][0]["status"].is_null() && !stats["diskfree"].empty() &&
               stats["processmonitor"].size() == 2 && stats["processmonitor"][1]["liveness"] == 1;
      },
      90s);
  daemon.signal(SIGTERM);
  ASSERT_TRUE(daemon.wait(60s));
  EXPECT_EQ(daemon.status(), 0) << daemon.err();
  ASSERT_TRUE(complete) << stats.dump(2) << "\n" << daemon.out() << daemon.err();

  ASSERT_EQ(static_cast<int>(stats["cpustat"].size()), proc_cpu_count());
  for (std::size_t i = 0; i < stats["cpustat"].size(); ++i) {
    const auto& row = stats["cpustat"][i];
    EXPECT_EQ(row["cpu"], std::to_string(i));
    const int load = row["load"].get<int>();  // figures are numbers
    EXPECT_GE(load, 0);
    EXPECT_LE(load, 100);
  }
  const auto& mem = stats["memstat"][0];
  EXPECT_NEAR(mem["total_mb"].get<double>(), proc_mem_total_mb(), 1.0);
  const double used = mem["used_percent"].get<double>();
  EXPECT_GT(used, 0.0);  // a used figure was found, also on a free without buffers/cache
  EXPECT_LT(used, 100.0);

  for (const auto& name : proc_eth_interfaces()) {
    bool found = false;
    for (const auto& row : stats["networkstat"]) found |= row["interface"] == name;
    EXPECT_TRUE(found) << name << " missing from " << stats["networkstat"].dump();
  }

  bool sshd_alive = false;
  for (const auto& row : stats["processhealth"]) {
    sshd_alive |= row["name"] == "sshd" && row["liveness"] == 1;
  }
  EXPECT_TRUE(sshd_alive) << stats["processhealth"].dump(2);
  EXPECT_EQ(stats["processmonitor"][1]["pid"], std::to_string(sleeper.pid()))
      << stats["processmonitor"].dump(2);
  EXPECT_EQ(stats["services"][0]["status"], 0);  // no such service: not running
  // What no pass measures is absent, not zero: the processors' temperature
  // and the vm counters.
  EXPECT_TRUE(stats["cpustat"][0]["temperature"].is_null()) << stats["cpustat"].dump();
  EXPECT_TRUE(stats["vmstat"].empty()) << stats["vmstat"].dump();

  // Filesystems against statvfs: this machine's root and the loop disk,
  // neither with a serial number; no memory filesystem.
  std::map<std::string, nlohmann::json> filesystems;
  for (const auto& row : stats["diskfree"]) filesystems[row["mount"]] = row;
  for (const std::string& mount : {std::string("/"), loop.mount_point()}) {
    SCOPED_TRACE(mount);
    const std::string type = mount_type(mount);
    if (mount == "/" && (type == "overlay" || type == "tmpfs")) continue;  // a container's root
    ASSERT_TRUE(filesystems.count(mount)) << stats["diskfree"].dump(1);
    const nlohmann::json& row = filesystems[mount];
    const auto [size, avail] = statvfs_bytes(mount);
    EXPECT_EQ(row["total"].get<double>(), size);
    EXPECT_NEAR(row["free"].get<double>(), avail, 0.02 * size + 1048576);
    EXPECT_EQ(row["fstype"], type);
  }
  EXPECT_EQ(filesystems[loop.mount_point()]["name"].get<std::string>().rfind("/dev/loop", 0), 0u);
  for (const auto& [mount, row] : filesystems) {
    EXPECT_NE(row["fstype"], "tmpfs") << mount;
    EXPECT_NE(row["fstype"], "devtmpfs") << mount;
  }

  // What the host calls itself, read at its first poll, names it now.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const auto devices =
      nlohmann::json::parse(run_program({ctl, "device", "list", "--json"}, env).out);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["hostname"], host);
  EXPECT_EQ(run_program({ctl, "stats", host}, env).status, 0);

  Database db;
  std::string status;
  getdb_kestcfg(db, "kestresourcemon", "status", status);
  EXPECT_EQ(status, "off");
}

namespace {

// A network namespace of the test's own, entered by the test's thread (and
// so by every process it starts: sshd, the daemon, kestctl), left and
// removed when the guard goes. Nothing in it reaches outside.
class OwnNetworkNamespace {
 public:
  explicit OwnNetworkNamespace(const std::string& name) : name_(name) {
    if (run_program({"ip", "netns", "add", name_}).status != 0) return;
    added_ = true;
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = original_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
  }
  ~OwnNetworkNamespace() {
    if (entered_) ::setns(original_, CLONE_NEWNET);
    if (original_ >= 0) ::close(original_);
    if (added_) run_program({"ip", "netns", "del", name_});
  }
  OwnNetworkNamespace(const OwnNetworkNamespace&) = delete;
  OwnNetworkNamespace& operator=(const OwnNetworkNamespace&) = delete;
  bool entered() const { return entered_; }

 private:
  std::string name_;
  bool added_ = false;
  bool entered_ = false;
  int original_ = -1;
};

// Transmitted bytes of `name` in this namespace's /proc/net/dev (-1: none).
long long transmitted(const std::string& name) {
  std::ifstream in("/proc/thread-self/net/dev");
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string iface = line.substr(0, colon);
    iface.erase(0, iface.find_first_not_of(' '));
    if (iface != name) continue;
    std::istringstream rest(line.substr(colon + 1));
    std::vector<long long> f(16, 0);
    for (auto& v : f) rest >> v;
    return f[8];
  }
  return -1;
}

}  // namespace

// A host named as current distributions name interfaces: lo and a veth
// pair ens5/vpeer0, both ends inside a namespace of the test's own (bringing
// them up makes them send a few bytes). The real daemon polls it over
// loopback inside that namespace with the real commands: the designed
// "grep eth" line finds nothing, the fallback finds ens5 — not lo, and not
// the peer.
TEST(LinuxEndToEnd, CurrentInterfaceNamesInANetworkNamespace) {
  std::string why;
  if (!kest::test::ensure_ssh_test_user(&why)) GTEST_SKIP() << why;
  OwnNetworkNamespace ns("kest-e2e-" + std::to_string(getpid()));
  if (!ns.entered()) GTEST_SKIP() << "the kernel refused a network namespace";
  for (const std::vector<std::string>& cmd :
       {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", "ens5", "type", "veth", "peer", "name", "vpeer0"},
        {"ip", "link", "set", "ens5", "up"},
        {"ip", "link", "set", "vpeer0", "up"}}) {
    auto r = run_program(cmd);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  ASSERT_TRUE(wait_until([] { return transmitted("ens5") > 0; }, 30s));

  kest::test::SshServerOptions opts;
  opts.simulator = false;  // real commands on this machine, in the namespace
  kest::test::SshServer server(opts);
  kest::test::TempStore store;
  const std::string ctl = std::string(KEST_BIN_DIR) + "/kestctl";
  const std::map<std::string, std::string> env{{"KEST_STORE", store.path()}};
  const std::string id = register_device(server, store);
  ASSERT_FALSE(id.empty());

  BackgroundProcess daemon({std::string(KEST_BIN_DIR) + "/kestresourcemon"}, env);
  nlohmann::json stats;
  const bool stored = wait_until(
      [&] {
        auto r = run_program({ctl, "stats", id, "--json"}, env);
        if (r.status != 0) return false;
        stats = nlohmann::json::parse(r.out);
        return !stats["networkstat"].empty();
      },
      90s);
  daemon.signal(SIGTERM);
  ASSERT_TRUE(daemon.wait(60s));
  EXPECT_EQ(daemon.status(), 0) << daemon.err();
  ASSERT_TRUE(stored) << daemon.out() << daemon.err();
  std::vector<std::string> names;
  for (const auto& row : stats["networkstat"]) names.push_back(row["interface"]);
  EXPECT_EQ(names, std::vector<std::string>{"ens5"}) << stats["networkstat"].dump(2);
}
