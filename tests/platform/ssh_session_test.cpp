// The SSH session library against a real sshd on loopback with the device
// simulator behind it: login, host keys, output, faults, concurrency.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "contracts/kest_ssh.h"
#include "contracts/kest_store.h"
#include "core/pass_settings.h"
#include "harness/temp_store.h"
#include "platform/ssh_server.h"
#include "ssh_settings.h"

namespace kest::test {
namespace {

using Clock = std::chrono::steady_clock;

// What the daemon does at the start of each pass: the store's settings,
// handed to the SSH library.
void apply_store_settings() {
  Database db;
  if (std::optional<PassSettings> settings = read_pass_settings(db)) apply(*settings);
}

struct SessionCloser {
  void operator()(ssh_session s) const { real_ssh_api().close_ssh_session(s); }
};
using Session = std::unique_ptr<std::remove_pointer_t<ssh_session>, SessionCloser>;

struct CmdResult {
  int rc = -1;
  std::string output;
};

// One command the way a collector runs it: a channel of its own and an
// output buffer of exactly kSshOutputBufferSize bytes (on the heap, so that
// AddressSanitizer sees a write past its end).
CmdResult run(ssh_session session, const std::string& command) {
  SshApi& api = real_ssh_api();
  std::vector<char> buffer(kSshOutputBufferSize, '\0');
  ssh_channel channel = api.new_channel(session);
  if (channel == nullptr) return {-100, ""};
  if (api.open_session_channel(session, channel) != 0) {
    api.close_session_channel(channel);
    return {-101, ""};
  }
  CmdResult r;
  r.rc = api.read_execute_cmd(channel, command.c_str(), buffer.data());
  api.close_session_channel(channel);
  r.output = std::string(buffer.data());
  return r;
}

// Descriptors open in this process now.
int open_fds() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

constexpr const char* kEcho = "echo hello";
constexpr const char* kEchoOut = "hello\n";

class SshSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!ensure_ssh_test_user(&why)) GTEST_SKIP() << why;
    server_ = std::make_unique<SshServer>();
    set("port", std::to_string(server_->port()));
    kest_get_ssh_dir_path(ssh_dir_, known_hosts_);
    server_->install_client_key(ssh_dir_);
    server_->add_fixture(kEcho, kEchoOut);
  }

  void set(const std::string& key, const std::string& value) {
    Database db;
    insertdb_kestcfg(db, "ssh", key, value);
    apply_store_settings();
  }

  int login(Session& session, const char* user, const char* password,
            const char* keyfile = "id_dsa") {
    session.reset(real_ssh_api().new_session());
    if (!session) return -100;
    return real_ssh_api().open_ssh_session(server_->address().c_str(), user, password,
                                           ssh_dir_.c_str(), keyfile, known_hosts_.c_str(),
                                           session.get());
  }

  TempStore store_;
  std::unique_ptr<SshServer> server_;
  std::string ssh_dir_;
  std::string known_hosts_;
};

TEST_F(SshSessionTest, Login) {
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    const char* keyfile;
    int rc;
  };
  const Case cases[] = {
      {"password", kSshTestUser, kSshTestPassword, "id_dsa", 0},
      {"ed25519 key when the password is empty", kSshTestUser, "", "id_dsa", 0},
      {"empty credentials: the daemon's own user with the key", "", "", "id_dsa", 0},
      {"wrong password", kSshTestUser, "Wr0ng-Secret-91", "id_dsa", kSshLoginRefused},
      {"unknown user", "kest-no-such-user", kSshTestPassword, "id_dsa", kSshLoginRefused},
      {"key file missing", kSshTestUser, "", "id_missing", kSshLoginRefused},
  };
  // Every session's socket is closed with it, whether the login worked
  // or not: a daemon opens thousands a day.
  const int fds_before = open_fds();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    testing::internal::CaptureStderr();
    const int rc = login(session, c.user, c.password, c.keyfile);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(session, nullptr);
    if (c.rc == 0) {
      ASSERT_EQ(rc, 0) << err;
      const CmdResult r = run(session.get(), kEcho);
      EXPECT_EQ(r.rc, 0);
      EXPECT_EQ(r.output, kEchoOut);
    } else {
      EXPECT_EQ(rc, c.rc);
      EXPECT_NE(err.find("kest_ssh:"), std::string::npos) << err;
    }
    // No password in any message.
    EXPECT_EQ(err.find(kSshTestPassword), std::string::npos) << err;
    if (*c.password != '\0') {
      EXPECT_EQ(err.find(c.password), std::string::npos) << err;
    }
  }
  EXPECT_EQ(open_fds(), fds_before) << "a session's socket outlived it";
}

TEST_F(SshSessionTest, NoServerListeningFails) {
  Session session(real_ssh_api().new_session());
  testing::internal::CaptureStderr();
  // The server's address on a port nothing listens on.
  set("port", "1");
  const int rc = real_ssh_api().open_ssh_session(server_->address().c_str(), kSshTestUser,
                                                 kSshTestPassword, ssh_dir_.c_str(), "id_dsa",
                                                 known_hosts_.c_str(), session.get());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, kSshUnreachable);
}

TEST_F(SshSessionTest, UnknownHostIsPinnedOnFirstContactThenAccepted) {
  EXPECT_FALSE(std::filesystem::exists(known_hosts_));
  {
    Session session;
    ASSERT_EQ(login(session, kSshTestUser, kSshTestPassword), 0);
  }
  const std::string pinned = read_file(known_hosts_);
  const std::string host_key = server_->host_public_key();
  // "ssh-ed25519 <base64>" of the server, under "[address]:port".
  const std::string key_field = host_key.substr(0, host_key.find(' ', host_key.find(' ') + 1));
  EXPECT_NE(pinned.find("[" + server_->address() + "]:" + std::to_string(server_->port())),
            std::string::npos)
      << pinned;
  EXPECT_NE(pinned.find(key_field), std::string::npos) << pinned;

  Session again;
  EXPECT_EQ(login(again, kSshTestUser, kSshTestPassword), 0);
  EXPECT_EQ(read_file(known_hosts_), pinned);
}

TEST_F(SshSessionTest, ChangedHostKeyIsRefusedBeforeLogin) {
  {
    Session session;
    ASSERT_EQ(login(session, kSshTestUser, kSshTestPassword), 0);
  }
  const std::string pinned = read_file(known_hosts_);
  server_->regenerate_host_key();

  Session session;
  testing::internal::CaptureStderr();
  const int rc = login(session, kSshTestUser, kSshTestPassword);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, kSshHostKeyMismatch);
  EXPECT_NE(err.find("HOST KEY MISMATCH for " + server_->address()), std::string::npos) << err;
  EXPECT_NE(err.find("kestctl device forget-hostkey " + server_->address()), std::string::npos)
      << err;
  EXPECT_EQ(read_file(known_hosts_), pinned) << "the old key stays pinned";
  const int fds_refused = open_fds();
  session.reset();
  EXPECT_EQ(open_fds(), fds_refused - 1) << "the refused session's socket is closed with it";
  // The key-file path is refused the same way, whatever the credentials.
  Session with_key;
  testing::internal::CaptureStderr();
  EXPECT_NE(login(with_key, kSshTestUser, ""), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(server_->received_commands().empty());
}

// Pinned keys and the login key are used only when they are the daemon
// user's own and nobody else can write them: a known_hosts that is a link
// to a file of another's choosing is neither read nor appended to.
TEST_F(SshSessionTest, StateFilesOthersCouldWriteAreNotUsed) {
  const std::string planted = ssh_dir_ + "/planted";
  struct Case {
    const char* name;
    std::function<void()> fault;
    std::function<void()> undo;
  } cases[] = {
      {"known_hosts is a symbolic link",
       [&] {
         write_file(planted, "", 0600);
         ASSERT_EQ(::symlink(planted.c_str(), known_hosts_.c_str()), 0);
       },
       [&] {
         ::unlink(known_hosts_.c_str());
         ::unlink(planted.c_str());
       }},
      {"login key writable by others", [&] { ::chmod((ssh_dir_ + "/id_dsa").c_str(), 0606); },
       [&] { ::chmod((ssh_dir_ + "/id_dsa").c_str(), 0600); }},
      {"SSH directory writable by its group", [&] { ::chmod(ssh_dir_.c_str(), 0770); },
       [&] { ::chmod(ssh_dir_.c_str(), 0700); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault();
    Session session;
    testing::internal::CaptureStderr();
    EXPECT_EQ(login(session, kSshTestUser, ""), kSshFailed);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("not logging in to " + server_->address()), std::string::npos) << err;
    if (std::filesystem::exists(planted)) {
      EXPECT_EQ(read_file(planted), "");
    }
    c.undo();
  }
  Session session;
  EXPECT_EQ(login(session, kSshTestUser, ""), 0);  // all well again
}

TEST_F(SshSessionTest, StrictModeRefusesUnknownHostButAcceptsPinnedOne) {
  set("hostkeys", "strict");
  {
    Session session;
    testing::internal::CaptureStderr();
    const int rc = login(session, kSshTestUser, kSshTestPassword);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(rc, 0);
    EXPECT_NE(err.find("strict"), std::string::npos) << err;
    EXPECT_EQ(read_file(known_hosts_).find(server_->address()), std::string::npos);
  }
  set("hostkeys", "accept-new");
  {
    Session session;
    ASSERT_EQ(login(session, kSshTestUser, kSshTestPassword), 0);
  }
  set("hostkeys", "strict");
  Session session;
  EXPECT_EQ(login(session, kSshTestUser, kSshTestPassword), 0);
}

TEST_F(SshSessionTest, CommandOutputIsReturnedExactly) {
  struct Case {
    const char* name;
    std::string command;
    std::string stdout_text;
    std::string stderr_text;
    int exit_status;
    std::string expected;
  };
  const std::string fits = SshServer::oversize_pattern(kSshOutputBufferSize - 1);
  const Case cases[] = {
      {"multi-line", "cat /proc/stat | grep 'cpu[0-9]'", "cpu0 1 2 3\ncpu1 4 5 6\n", "", 0,
       "cpu0 1 2 3\ncpu1 4 5 6\n"},
      {"quotes, backticks and double blanks byte for byte",
       "for usb_info in `dmesg | grep \"removable disk\" | awk '{print $3}' | uniq -u |  cut "
       "-c2-4`;  do  df | grep $usb_info | grep \"media\" | awk '{print $1,$5}';  done",
       "/dev/sdb1 42%\n", "", 0, "/dev/sdb1 42%\n"},
      {"no trailing newline", "hostname", "device-1", "", 0, "device-1"},
      {"standard error is not mixed in", "ls /proc/acpi/thermal_zone", "",
       "ls: cannot access '/proc/acpi/thermal_zone': No such file or directory\n", 2, ""},
      {"output beside standard error", "free -m", "Mem: 7914\n", "warning\n", 0, "Mem: 7914\n"},
      {"non-zero exit status keeps the output", "grep -c x /etc/hosts", "0\n", "", 1, "0\n"},
      {"exactly the buffer less one byte", "cat fits", fits, "", 0, fits},
  };
  for (const Case& c : cases) {
    server_->add_fixture(c.command, c.stdout_text, c.exit_status, c.stderr_text);
  }
  server_->add_fault(SshFault::kGarbage, "cat garbage");

  Session session;
  ASSERT_EQ(login(session, kSshTestUser, kSshTestPassword), 0);
  std::vector<std::string> sent;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CmdResult r = run(session.get(), c.command);
    sent.push_back(c.command);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.output, c.expected);
  }
  {
    SCOPED_TRACE("garbage is passed through and cut at its zero byte");
    const CmdResult r = run(session.get(), "cat garbage");
    sent.push_back("cat garbage");
    const std::string garbage = SshServer::garbage_output();
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.output, garbage.substr(0, garbage.find('\0')));
  }
  EXPECT_EQ(server_->received_commands(), sent);
}

TEST_F(SshSessionTest, OversizedOutputIsCutAndTheSessionStaysUsable) {
  server_->add_fault(SshFault::kOversize, "cat big", 50000);
  Session session;
  ASSERT_EQ(login(session, kSshTestUser, kSshTestPassword), 0);
  const CmdResult big = run(session.get(), "cat big");
  EXPECT_EQ(big.rc, 0);
  EXPECT_EQ(big.output.size(), kSshOutputBufferSize - 1);
  EXPECT_EQ(big.output, SshServer::oversize_pattern(kSshOutputBufferSize - 1));

  const CmdResult next = run(session.get(), kEcho);
  EXPECT_EQ(next.rc, 0);
  EXPECT_EQ(next.output, kEchoOut);
}

TEST_F(SshSessionTest, FailedCommandEndsInBoundedTimeAndNextSessionWorks) {
  struct Case {
    const char* name;
    SshFault fault;
    bool waits_for_timeout;
    const char* message;
    int rc;
  };
  const Case cases[] = {
      {"command hangs", SshFault::kHang, true, "did not finish within 2 s", kSshTimedOut},
      {"peer stops answering", SshFault::kFreeze, true, "did not finish within 2 s", kSshTimedOut},
      {"connection dropped mid-session", SshFault::kDrop, false, "lost while a command ran",
       kSshConnectionLost},
  };
  constexpr int kTimeoutS = 2;
  set("command_timeout", std::to_string(kTimeoutS));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string command = std::string("fault ") + c.name;
    server_->add_fault(c.fault, command);
    {
      Session session;
      ASSERT_EQ(login(session, kSshTestUser, kSshTestPassword), 0);
      testing::internal::CaptureStderr();
      const auto start = Clock::now();
      const CmdResult r = run(session.get(), command);
      const auto took = Clock::now() - start;
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(r.rc, c.rc);
      // Bounded: the time-out plus slack for a loaded machine.
      EXPECT_LT(took, std::chrono::seconds(kTimeoutS + 15));
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
      if (c.waits_for_timeout) {
        EXPECT_GE(took, std::chrono::milliseconds(kTimeoutS * 1000 - 100));
      }
    }
    Session fresh;
    ASSERT_EQ(login(fresh, kSshTestUser, kSshTestPassword), 0);
    const CmdResult r = run(fresh.get(), kEcho);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.output, kEchoOut);
  }
}

// How a collector test sets up a second device: its own loopback address,
// the same port (ssh/port is one setting), answers from a fixture directory.
TEST_F(SshSessionTest, SecondDeviceOnTheSamePortAnswersFromFixtureDirectory) {
  TempDir fixtures;
  const RunResult added =
      run_program({"/usr/bin/python3", KEST_DEVICE_SIM, "--add", fixtures.path(), "uname -n"}, {},
                  "device-2\n");
  ASSERT_EQ(added.status, 0) << added.err;
  SshServerOptions options;
  options.port = server_->port();
  // Another address of the loopback network, free of the harness's 127.0.0.x picks.
  options.address = "127.0.1." + server_->address().substr(server_->address().rfind('.') + 1);
  options.fixture_dirs = {fixtures.path()};
  SshServer second(options);
  second.install_client_key(ssh_dir_);

  Session session(real_ssh_api().new_session());
  ASSERT_EQ(
      real_ssh_api().open_ssh_session(second.address().c_str(), kSshTestUser, "", ssh_dir_.c_str(),
                                      "id_dsa", known_hosts_.c_str(), session.get()),
      0);
  const CmdResult r = run(session.get(), "uname -n");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.output, "device-2\n");
  EXPECT_TRUE(server_->received_commands().empty());
}

TEST_F(SshSessionTest, TenThreadsEachWithItsOwnSession) {
  constexpr int kThreads = 10;
  constexpr int kCommandsEach = 3;
  for (int t = 0; t < kThreads; ++t) {
    server_->add_fixture("echo thread " + std::to_string(t), "thread " + std::to_string(t) + "\n");
  }
  std::atomic<int> good{0};
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Session session(real_ssh_api().new_session());
      // Half by password, half by key.
      const char* password = t % 2 == 0 ? kSshTestPassword : "";
      if (real_ssh_api().open_ssh_session(server_->address().c_str(), kSshTestUser, password,
                                          ssh_dir_.c_str(), "id_dsa", known_hosts_.c_str(),
                                          session.get()) != 0) {
        failures[t] = "login";
        return;
      }
      const std::string command = "echo thread " + std::to_string(t);
      for (int i = 0; i < kCommandsEach; ++i) {
        const CmdResult r = run(session.get(), command);
        if (r.rc != 0 || r.output != "thread " + std::to_string(t) + "\n") {
          failures[t] = "command " + std::to_string(i) + ": rc " + std::to_string(r.rc) + " '" +
                        r.output + "'";
          return;
        }
      }
      ++good;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_EQ(good.load(), kThreads);
  // Ten first contacts at once pinned the host once.
  const std::string pinned = read_file(known_hosts_);
  EXPECT_EQ(std::count(pinned.begin(), pinned.end(), '\n'), 1) << pinned;
}

// A server that takes passwords only as keyboard-interactive answers
// (PAM), as many distributions ship sshd, with `extra_config` added.
struct KeyboardInteractiveDevice {
  explicit KeyboardInteractiveDevice(const std::string& extra_config = "") {
    SshServerOptions options;
    options.keyboard_interactive_only = true;
    options.extra_config = extra_config;
    server = std::make_unique<SshServer>(options);
    server->add_fixture(kEcho, kEchoOut);
    Database db;
    server->configure_store(db);
    apply_store_settings();
    kest_get_ssh_dir_path(dir, aux);
  }
  int login(Session& session, const char* password) const {
    session.reset(real_ssh_api().new_session());
    return real_ssh_api().open_ssh_session(server->address().c_str(), kSshTestUser, password,
                                           dir.c_str(), "id_dsa", aux.c_str(), session.get());
  }
  TempStore store;
  std::unique_ptr<SshServer> server;
  std::string dir, aux;
};

TEST(SshKeyboardInteractiveTest, PasswordIsGivenAsTheAnswerToThePrompt) {
  std::string why;
  if (!ensure_ssh_test_user(&why)) GTEST_SKIP() << why;
  KeyboardInteractiveDevice device;
  struct Case {
    const char* name;
    const char* password;
    bool logged_in;
  };
  const Case cases[] = {
      {"right password", kSshTestPassword, true},
      {"wrong password", "Wr0ng-Secret-91", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    testing::internal::CaptureStderr();
    const int rc = device.login(session, c.password);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc == 0, c.logged_in) << err << device.server->log();
    if (c.logged_in) {
      EXPECT_EQ(run(session.get(), kEcho).output, kEchoOut);
    }
    EXPECT_EQ(err.find(c.password), std::string::npos) << err;
  }
}

// A peer that takes the TCP connection and never says a word (no SSH
// banner) must not hold a worker longer than ssh/connect_timeout.
TEST(SshConnectTimeoutTest, SilentPeerFailsAfterConnectTimeout) {
  TempStore store;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(fd, 8), 0);  // the kernel completes the handshake; nobody answers
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  {
    Database db;
    insertdb_kestcfg(db, "ssh", "port", std::to_string(ntohs(sa.sin_port)));
    insertdb_kestcfg(db, "ssh", "connect_timeout", "1");
  }
  apply_store_settings();
  std::string dir, aux;
  kest_get_ssh_dir_path(dir, aux);

  Session session(real_ssh_api().new_session());
  testing::internal::CaptureStderr();
  const auto start = Clock::now();
  const int rc = real_ssh_api().open_ssh_session("127.0.0.1", "nobody", "x", dir.c_str(), "id_dsa",
                                                 aux.c_str(), session.get());
  const auto took = Clock::now() - start;
  const std::string err = testing::internal::GetCapturedStderr();
  close(fd);
  EXPECT_EQ(rc, kSshUnreachable);
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_NE(err.find("no SSH session with"), std::string::npos) << err;
}

// The daemon's stop cuts every blocking step short: a command that would
// run for a minute, a peer that never finishes the handshake, and any
// later login all fail at once with kSshInterrupted.
TEST(SshInterruptTest, StopEndsBlockingStepsAtOnce) {
  std::string why;
  if (!ensure_ssh_test_user(&why)) GTEST_SKIP() << why;
  TempStore store;
  SshServer server;
  server.add_fault(SshFault::kHang, "sleep for a minute", 300);
  // A second peer on another loopback address and the same port (the port
  // is one setting for all devices): it accepts TCP and never speaks.
  const std::string silent_address = server.address() == "127.0.3.77" ? "127.0.3.78" : "127.0.3.77";
  const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(server.port()));
  ASSERT_EQ(inet_pton(AF_INET, silent_address.c_str(), &sa.sin_addr), 1);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(silent, 8), 0);
  {
    Database db;
    server.configure_store(db);
    insertdb_kestcfg(db, "ssh", "command_timeout", "60");
    insertdb_kestcfg(db, "ssh", "connect_timeout", "60");
  }
  apply_store_settings();
  std::string dir, aux;
  kest_get_ssh_dir_path(dir, aux);
  server.install_client_key(dir);

  Session busy(real_ssh_api().new_session());
  ASSERT_EQ(real_ssh_api().open_ssh_session(server.address().c_str(), kSshTestUser, "", dir.c_str(),
                                            "id_dsa", aux.c_str(), busy.get()),
            0);
  std::atomic<int> command_rc{1};
  std::atomic<int> handshake_rc{1};
  testing::internal::CaptureStderr();
  std::thread command([&] { command_rc = run(busy.get(), "sleep for a minute").rc; });
  // The silent peer: connected, but its banner never comes. The port is
  // the only setting that differs, so it goes through the same path.
  std::thread handshake([&] {
    Session s(real_ssh_api().new_session());
    handshake_rc = real_ssh_api().open_ssh_session(silent_address.c_str(), kSshTestUser, "",
                                                   dir.c_str(), "id_dsa", aux.c_str(), s.get());
  });
  // Both are blocked: the command runs on the device, the handshake waits.
  ASSERT_TRUE(
      wait_until([&] { return !server.received_commands().empty(); }, std::chrono::seconds(30)));
  // The silent peer has the connection waiting in its backlog: the login is
  // past its TCP connect, waiting for a banner that never comes.
  ASSERT_TRUE(wait_until(
      [&] {
        pollfd p{silent, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
      },
      std::chrono::seconds(30)));
  const auto start = Clock::now();
  ssh_interrupt_all();
  command.join();
  handshake.join();
  const auto took = Clock::now() - start;
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(command_rc.load(), kSshInterrupted);
  EXPECT_EQ(handshake_rc.load(), kSshInterrupted);
  EXPECT_LT(took, std::chrono::seconds(20));  // far inside the 60-s time-outs

  Session later(real_ssh_api().new_session());
  EXPECT_EQ(real_ssh_api().open_ssh_session(server.address().c_str(), kSshTestUser, "", dir.c_str(),
                                            "id_dsa", aux.c_str(), later.get()),
            kSshInterrupted);
  ssh_reset_interrupt();
  close(silent);
}

// One authentication attempt per login, and keyboard-interactive only where
// the server offers no password method: with MaxAuthTries 1 a password
// tried first on a keyboard-interactive server would use up the account's
// only try.
TEST(SshKeyboardInteractiveTest, OneAttemptWithTheMethodTheServerOffers) {
  std::string why;
  if (!ensure_ssh_test_user(&why)) GTEST_SKIP() << why;
  KeyboardInteractiveDevice device("MaxAuthTries 1\n");
  Session session;
  testing::internal::CaptureStderr();
  const int rc = device.login(session, kSshTestPassword);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(rc, 0) << err << device.server->log();
  EXPECT_EQ(run(session.get(), kEcho).output, kEchoOut);
}

// Without the simulator the account's shell runs real commands: the mode
// the end-to-end test uses to poll this machine.
TEST(SshRealCommandsTest, RunsCommandsAsTheAccountThatLoggedIn) {
  std::string why;
  if (!ensure_ssh_test_user(&why)) GTEST_SKIP() << why;
  TempStore store;
  SshServerOptions options;
  options.simulator = false;
  SshServer server(options);
  {
    Database db;
    server.configure_store(db);
  }
  apply_store_settings();
  std::string dir, aux;
  kest_get_ssh_dir_path(dir, aux);
  server.install_client_key(dir);

  Session session(real_ssh_api().new_session());
  ASSERT_EQ(
      real_ssh_api().open_ssh_session(server.address().c_str(), kSshTestUser, kSshTestPassword,
                                      dir.c_str(), "id_dsa", aux.c_str(), session.get()),
      0);
  CmdResult r = run(session.get(), "id -un");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.output, std::string(kSshTestUser) + "\n");
  r = run(session.get(), "grep -c '^cpu[0-9]' /proc/stat");
  EXPECT_EQ(r.rc, 0);
  // The same figure as this process reads from the same machine.
  const std::string stat = read_file("/proc/stat");
  int cpus = 0;
  for (std::size_t pos = stat.find("\ncpu"); pos != std::string::npos;
       pos = stat.find("\ncpu", pos + 1)) {
    if (std::isdigit(static_cast<unsigned char>(stat[pos + 4]))) ++cpus;
  }
  EXPECT_EQ(r.output, std::to_string(cpus) + "\n");

  // A command's exit status and first line of error come back beside its
  // output; the output holds no error text.
  struct StatusCase {
    const char* command;
    const char* output;
    int exit_status;
    const char* error_line;
  };
  const StatusCase cases[] = {
      {"echo out; printf '\\n  first error  \\nsecond\\n' >&2; exit 3", "out\n", 3,
       "  first error"},
      {"true", "", 0, ""},
      {"kest-no-such-tool", "", 127, "sh: 1: kest-no-such-tool: not found"},
      // What sshd says of an account without a home is not the command's.
      {"echo 'Could not chdir to home directory /nonexistent: No such file' >&2; "
       "echo 'cron: unrecognized service' >&2; exit 1",
       "", 1, "cron: unrecognized service"},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.command);
    std::vector<char> buffer(kSshOutputBufferSize, '\0');
    ssh_channel channel = real_ssh_api().new_channel(session.get());
    ASSERT_NE(channel, nullptr);
    ASSERT_EQ(real_ssh_api().open_session_channel(session.get(), channel), 0);
    SshCommandStatus status;
    EXPECT_EQ(real_ssh_api().read_execute_cmd_status(channel, c.command, buffer.data(), &status),
              0);
    real_ssh_api().close_session_channel(channel);
    EXPECT_EQ(std::string(buffer.data()), c.output);
    EXPECT_EQ(status.exit_status, c.exit_status);
    EXPECT_EQ(status.error_line, c.error_line);
  }
}

}  // namespace
}  // namespace kest::test
