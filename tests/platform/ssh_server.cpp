/*
 * Sets up a throwaway sshd on a loopback address for tests, with freshly generated host and client
 * keys and, when asked, a forced command that runs a Python device simulator over a sim directory
 * of fixtures, faults, a command log and pid files. The constructor prepares those files and calls
 * start(), which writes sshd_config, launches sshd and waits until it accepts connections.
 * restart() and regenerate_host_key() stop and start it again, and the destructor stops it and
 * then kills session processes listed in sim/pids. The remaining methods change or read the files
 * the simulator uses.
 */
#include "platform/ssh_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "contracts/kest_store.h"

namespace kest::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kSshKeygen = "/usr/bin/ssh-keygen";
// The system python, which the unprivileged test account can run.
constexpr const char* kPython = "/usr/bin/python3";
constexpr auto kStartBound = 15s;

// Runs a setup step with a 30 s bound and throws with the program's stderr on a nonzero status, so
// a broken step fails the test at once; the result is returned for its output.
RunResult must_run(const std::vector<std::string>& argv, const std::string& what,
                   const std::string& input = "") {
  RunResult r = run_program(argv, {}, input, 30s);
  if (r.status != 0) {
    throw std::runtime_error(what + " failed (status " + std::to_string(r.status) + "): " + r.err);
  }
  return r;
}

// Any old pair is removed first so ssh-keygen never finds an existing file to ask about; -N ""
// gives a key without a passphrase.
void keygen(const std::string& path, const std::string& comment) {
  std::error_code ec;
  fs::remove(path, ec);
  fs::remove(path + ".pub", ec);
  must_run({kSshKeygen, "-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", path},
           "ssh-keygen " + path);
}

std::string random_loopback_address() {
  std::random_device rd;
  std::uniform_int_distribution<int> last(2, 254);
  return "127.0.0." + std::to_string(last(rd));
}

sockaddr_in loopback_sockaddr(const std::string& address, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
      (ntohl(sa.sin_addr.s_addr) >> 24) != 127) {
    throw std::runtime_error("SshServer: not a 127.0.0.0/8 address: " + address);
  }
  return sa;
}

// The readiness probe for start(): a completed connect means sshd is listening.
bool port_accepts(const std::string& address, int port) {
  sockaddr_in sa = loopback_sockaddr(address, port);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

// Decodes two hex digits per byte, so "6c73" gives "ls"; a trailing odd digit is dropped, and a
// non-hex pair makes stoi throw.
std::string hex_decode(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// These names are the words written to the faults file; the return after the switch covers values
// outside the enum.
const char* fault_name(SshFault f) {
  switch (f) {
    case SshFault::kHang:
      return "hang";
    case SshFault::kFreeze:
      return "freeze";
    case SshFault::kDrop:
      return "drop";
    case SshFault::kOversize:
      return "oversize";
    case SshFault::kGarbage:
      return "garbage";
    case SshFault::kFail:
      return "fail";
  }
  return "fail";
}

// Writes through a temporary file and a rename, so that a simulator
// starting at the same moment reads the old or the new rules, never half.
void replace_file(const std::string& path, const std::string& text) {
  write_file(path + ".tmp", text, 0644);
  fs::rename(path + ".tmp", path);
}

}  // namespace

// Binding port 0 lets the kernel pick a port, which is read back and released. It is only known to
// be free at that moment, which is why start() retries with a new one.
int free_port(const std::string& address) {
  sockaddr_in sa = loopback_sockaddr(address, 0);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    close(fd);
    throw std::runtime_error("SshServer: no free port on " + address);
  }
  close(fd);
  return ntohs(sa.sin_port);
}

// call_once means the account is set up once per process; later callers get the cached result and
// reason. The reason may be non-empty even on success, since it keeps the last useradd stderr.
bool ensure_ssh_test_user(std::string* why) {
  static std::once_flag once;
  static bool ok = false;
  static std::string reason;
  std::call_once(once, [] {
    if (geteuid() != 0) {
      reason = "the SSH tests need root (sshd and a throwaway account)";
      return;
    }
    // useradd is retried up to 10 times, 200 ms apart, until getpwnam finds the account, whoever
    // created it.
    for (int attempt = 0; getpwnam(kSshTestUser) == nullptr && attempt < 10; ++attempt) {
      // Another test process may be creating it at the same time.
      RunResult r = run_program(
          {"/usr/sbin/useradd", "-m", "-s", "/bin/sh", "-c", "kest SSH test account", kSshTestUser},
          {}, "", 30s);
      if (r.status != 0) std::this_thread::sleep_for(200ms);
      reason = r.err;
    }
    const passwd* pw = getpwnam(kSshTestUser);
    if (pw == nullptr) {
      reason = "cannot create the account " + std::string(kSshTestUser) + ": " + reason;
      return;
    }
    // sshd runs a forced command through the account's login shell, so an account left with
    // another shell is reset to /bin/sh.
    if (std::string(pw->pw_shell) != "/bin/sh") {
      run_program({"/usr/sbin/usermod", "-s", "/bin/sh", kSshTestUser}, {}, "", 30s);
    }
    // chpasswd is retried in the same way; ok is set only when it succeeds.
    for (int attempt = 0; attempt < 10; ++attempt) {
      RunResult r = run_program({"/usr/sbin/chpasswd"}, {},
                                std::string(kSshTestUser) + ":" + kSshTestPassword + "\n", 30s);
      if (r.status == 0) {
        ok = true;
        return;
      }
      reason = "chpasswd failed: " + r.err;
      std::this_thread::sleep_for(200ms);
    }
  });
  if (why != nullptr) *why = reason;
  return ok;
}

SshServer::SshServer(SshServerOptions options)
    : options_(std::move(options)), address_(options_.address), port_(options_.port) {
  if (address_.empty()) address_ = random_loopback_address();
  loopback_sockaddr(address_, 0);  // refuses anything outside 127.0.0.0/8
  // sshd's privilege separation directory.
  fs::create_directories("/run/sshd");
  ::chmod("/run/sshd", 0755);
  // The test account reads the authorised keys and runs the simulator.
  ::chmod(dir().c_str(), 0755);

  keygen(dir() + "/host_ed25519", "kest-test-host");
  keygen(client_key_path(), "kest-test-client");
  // Only the generated client key is authorised.
  write_file(dir() + "/authorized_keys", read_file(client_key_path() + ".pub"), 0644);

  const std::string sim = dir() + "/sim";
  fs::create_directories(sim + "/fixtures");
  fs::create_directories(sim + "/pids");
  ::chmod(sim.c_str(), 0755);
  ::chmod((sim + "/fixtures").c_str(), 0755);
  ::chmod((sim + "/pids").c_str(), 01777);
  // World-writable so the simulator, running as the test account, can append every command it
  // receives.
  write_file(sim + "/commands.log", "", 0666);
  write_file(sim + "/faults", "", 0644);
  fs::copy_file(KEST_DEVICE_SIM, dir() + "/device_sim.py", fs::copy_options::overwrite_existing);
  ::chmod((dir() + "/device_sim.py").c_str(), 0755);
  // Only regular files are copied, flat into one directory; a file in a later directory replaces a
  // same-named one from an earlier directory.
  for (const auto& src : options_.fixture_dirs) {
    for (const auto& entry : fs::directory_iterator(src)) {
      if (!entry.is_regular_file()) continue;
      const std::string to = sim + "/fixtures/" + entry.path().filename().string();
      fs::copy_file(entry.path(), to, fs::copy_options::overwrite_existing);
      ::chmod(to.c_str(), 0644);
    }
  }
  start();
}

SshServer::~SshServer() {
  stop();
  kill_leftovers();
}

std::string SshServer::host_public_key() const { return read_file(dir() + "/host_ed25519.pub"); }

void SshServer::start() {
  // The port is redrawn on each attempt only when none was given.
  const bool pick_port = port_ == 0;
  std::string last_err;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (pick_port) port_ = free_port(address_);
    std::string cfg;
    cfg += "ListenAddress " + address_ + ":" + std::to_string(port_) + "\n";
    cfg += "HostKey " + dir() + "/host_ed25519\n";
    cfg += "PidFile " + dir() + "/sshd.pid\n";
    cfg += "AuthorizedKeysFile " + dir() + "/authorized_keys\n";
    // Keyboard-interactive-only mode goes through PAM; otherwise password authentication is
    // handled by sshd without PAM.
    cfg += options_.keyboard_interactive_only ? "UsePAM yes\n"
                                                "PasswordAuthentication no\n"
                                                "KbdInteractiveAuthentication yes\n"
                                              : "UsePAM no\n"
                                                "PasswordAuthentication yes\n"
                                                "KbdInteractiveAuthentication no\n";
    cfg +=
        "PubkeyAuthentication yes\n"
        "PermitRootLogin prohibit-password\n"
        "PermitEmptyPasswords no\n"
        "StrictModes no\n"
        "LogLevel " +
        options_.log_level + "\n" +
        "UseDNS no\n"
        "PrintMotd no\n"
        "PrintLastLog no\n"
        "X11Forwarding no\n"
        "AllowTcpForwarding no\n"
        "AllowAgentForwarding no\n"
        "PermitTTY no\n"
        "MaxStartups 200\n"
        "MaxSessions 50\n"
        "LoginGraceTime 30\n";
    cfg += options_.extra_config;
    // Every session then runs the simulator, whatever command the client asked for.
    if (options_.simulator) {
      cfg += "ForceCommand " + std::string(kPython) + " -S " + dir() + "/device_sim.py " + dir() +
             "/sim\n";
    }
    write_file(dir() + "/sshd_config", cfg, 0644);

    sshd_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{kSshd, "-D", "-e", "-f", dir() + "/sshd_config"});
    bool exited = false;
    // The wait also ends when sshd exits, and exited tells that case apart from a listening
    // server.
    const bool up = wait_until(
        [&] {
          if (sshd_->wait(0ms)) {
            exited = true;
            return true;
          }
          return port_accepts(address_, port_);
        },
        kStartBound);
    // Otherwise sshd's stderr is kept for the error, and the next attempt starts a new process.
    if (up && !exited) return;
    last_err = sshd_->err();
    sshd_.reset();
    if (!pick_port) break;  // a fixed port that is taken will stay taken
  }
  throw std::runtime_error("SshServer: sshd did not start on " + address_ + ":" +
                           std::to_string(port_) + ": " + last_err);
}

void SshServer::stop() { sshd_.reset(); }

// Each file in sim/pids is named by a pid. atoi gives 0 for a non-numeric name, which the pid <= 1
// check skips. The cmdline check keeps an unrelated process that has reused the pid alive, and
// every entry is removed either way.
void SshServer::kill_leftovers() const {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir() + "/sim/pids", ec)) {
    const std::string name = entry.path().filename().string();
    const pid_t pid = static_cast<pid_t>(std::atoi(name.c_str()));
    if (pid <= 1) continue;
    // Only what this server's sessions started: a simulator or an sshd.
    std::string cmdline = read_file("/proc/" + name + "/cmdline");
    if (cmdline.find("device_sim") != std::string::npos ||
        cmdline.find("sshd") != std::string::npos) {
      ::kill(pid, SIGKILL);
    }
    fs::remove(entry.path(), ec);
  }
}

void SshServer::restart() {
  stop();
  start();
}

void SshServer::regenerate_host_key() {
  stop();
  keygen(dir() + "/host_ed25519", "kest-test-host");
  start();
}

// Empty once sshd_ has been reset by stop().
std::string SshServer::log() const { return sshd_ ? sshd_->err() : std::string(); }

// The directory is set to 0700 only when this call created it. The private key is written with
// mode 0600 because the ssh client ignores private keys that others can read.
void SshServer::install_client_key(const std::string& ssh_dir, const std::string& name) const {
  std::error_code ec;
  if (fs::create_directories(ssh_dir, ec)) ::chmod(ssh_dir.c_str(), 0700);
  write_file(ssh_dir + "/" + name, read_file(client_key_path()), 0600);
}

// Only the port goes into the store's ssh configuration.
void SshServer::configure_store(Database& db) const {
  insertdb_kestcfg(db, "ssh", "port", std::to_string(port_));
}

// The simulator's --add stores the output. An exit code or stderr other than the defaults is
// written beside it, under the first 64 characters of the SHA-256 hex digest of the command.
void SshServer::add_fixture(const std::string& command, const std::string& out, int rc,
                            const std::string& err) const {
  const std::string fixdir = dir() + "/sim/fixtures";
  RunResult r = must_run({kPython, "-S", dir() + "/device_sim.py", "--add", fixdir, command},
                         "adding a fixture", out);
  if (rc != 0 || !err.empty()) {
    // The same name the simulator derives from the command line.
    RunResult h = must_run({kPython, "-S", "-c",
                            "import hashlib,sys;print(hashlib.sha256(sys.stdin.buffer.read())"
                            ".hexdigest())"},
                           "hashing a command", command);
    const std::string base = fixdir + "/" + h.out.substr(0, 64);
    write_file(base + ".rc", std::to_string(rc) + "\n", 0644);
    write_file(base + ".err", err, 0644);
  }
}

// The line has the form "name[ arg][<tab>command]": a negative arg and an empty command are both
// left out.
void SshServer::add_fault(SshFault fault, const std::string& command, int arg) const {
  std::string line = fault_name(fault);
  if (arg >= 0) line += " " + std::to_string(arg);
  if (!command.empty()) line += "\t" + command;
  const std::string path = dir() + "/sim/faults";
  replace_file(path, read_file(path) + line + "\n");
}

void SshServer::clear_faults() const { replace_file(dir() + "/sim/faults", ""); }

// The log holds one hex-encoded command per line. Empty lines are skipped, and a final line
// without a newline is still read.
std::vector<std::string> SshServer::received_commands() const {
  std::vector<std::string> out;
  const std::string log = read_file(dir() + "/sim/commands.log");
  std::size_t pos = 0;
  while (pos < log.size()) {
    std::size_t nl = log.find('\n', pos);
    if (nl == std::string::npos) nl = log.size();
    if (nl > pos) out.push_back(hex_decode(log.substr(pos, nl - pos)));
    pos = nl + 1;
  }
  return out;
}

// Each record is a 7-digit counter, a space, 91 x's and a newline, 100 bytes in all. For a size of
// 250, records 0 to 2 give 300 bytes, which are cut to 250.
std::string SshServer::oversize_pattern(std::size_t size) {
  std::string out;
  char num[16];
  for (int i = 0; out.size() < size; ++i) {
    std::snprintf(num, sizeof num, "%07d ", i);
    out += num;
    out.append(91, 'x');
    out += '\n';
  }
  out.resize(size);
  return out;
}

// Appends bytes 1 to 255. The explicit length 12 keeps the embedded NUL and the text after it,
// where a plain literal would end at the NUL.
std::string SshServer::garbage_output() {
  std::string out = "\xff\xfe\x1b[31mgarbage\x01\x02\x03\xc3(";
  for (int b = 1; b < 256; ++b) out.push_back(static_cast<char>(b));
  out += std::string("\0after-zero\n", 12);
  return out;
}

}  // namespace kest::test
