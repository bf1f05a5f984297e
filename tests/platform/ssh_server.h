// A real OpenSSH server on a loopback address for tests, optionally with a
// simulated device behind it (tests/platform/device_sim.py as ForceCommand).
//
// Needs root (sshd, and the throwaway account kSshTestUser that
// ensure_ssh_test_user() creates). Traffic stays on 127.0.0.0/8.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "harness/process.h"
#include "harness/temp_store.h"

class Database;

namespace kest::test {

// Unprivileged account the SSH tests log in as (shell /bin/sh, so that a
// command costs no heavy shell start-up).
inline constexpr const char* kSshTestUser = "kesttest";
inline constexpr const char* kSshTestPassword = "kest-Test-pw-4711";

// Creates kSshTestUser when missing and sets its password and shell; once
// per process. False (with the reason in `why`) when that is impossible,
// e.g. not root: callers skip their test then.
bool ensure_ssh_test_user(std::string* why = nullptr);

// A TCP port that nothing listens on now at `address` (a 127.0.0.0/8
// address); throws std::runtime_error when there is none.
int free_port(const std::string& address = "127.0.0.1");

enum class SshFault {
  kHang,      // the command sleeps (arg: seconds, default 300) without output
  kFreeze,    // the session's sshd is stopped: the peer stops answering
  kDrop,      // partial output, then the session's sshd is killed
  kOversize,  // arg bytes (default 50000) of oversize_pattern()
  kGarbage,   // garbage_output(): binary bytes with a zero byte inside
  kFail,      // nothing on stdout, a message on stderr, exit status 1
};

struct SshServerOptions {
  std::string address;  // "" picks a random 127.0.0.x
  int port = 0;         // 0 picks a free port on that address
  // true: every command is answered by the device simulator; false: the
  // account's shell runs the real commands on this machine.
  bool simulator = true;
  // Fixture directories (files <sha256>.out/.err/.rc) copied into the
  // server's own fixture directory at start, e.g. KEST_TEST_DATA_DIR "/ssh/...".
  std::vector<std::string> fixture_dirs;
  // true: passwords only through PAM's keyboard-interactive prompts (as
  // many distributions ship sshd); false: plain password authentication.
  bool keyboard_interactive_only = false;
  // More sshd_config lines (e.g. "MaxAuthTries 1\n").
  std::string extra_config;
  // sshd's LogLevel; "INFO" logs every accepted login ("Accepted publickey
  // for ...") in log().
  std::string log_level = "ERROR";
};

class SshServer {
 public:
  // Generates an ed25519 host key and client key, writes the sshd_config,
  // starts sshd and waits until the port accepts. Throws std::runtime_error
  // (with sshd's own message) when it cannot.
  explicit SshServer(SshServerOptions options = {});
  // Kills sshd, every simulator still running and every frozen session.
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  const std::string& address() const { return address_; }
  int port() const { return port_; }
  // The server's private temp directory (config, keys, simulator state).
  const std::string& dir() const { return dir_.path(); }
  // The ed25519 private key authorised for every account on this server.
  std::string client_key_path() const { return dir() + "/client_ed25519"; }
  // The server's public host key line ("ssh-ed25519 AAAA... comment").
  std::string host_public_key() const;

  // Copies the client key to `ssh_dir`/`name` (mode 0600; `ssh_dir` is
  // created with mode 0700 when missing).
  void install_client_key(const std::string& ssh_dir, const std::string& name = "id_dsa") const;
  // Stores ssh/port = port() in the store that `db` opened.
  void configure_store(Database& db) const;

  // Simulator: answer `command` (exact line) with `out` on stdout, `err` on
  // stderr and exit status `rc`.
  void add_fixture(const std::string& command, const std::string& out, int rc = 0,
                   const std::string& err = "") const;
  // Simulator: inject `fault` into `command`, or into every command when
  // `command` is empty; `arg` < 0 takes the fault's default. Rules added
  // later are checked after earlier ones.
  void add_fault(SshFault fault, const std::string& command = "", int arg = -1) const;
  void clear_faults() const;
  // Simulator: every command line received so far, in order.
  std::vector<std::string> received_commands() const;

  // Replaces the host key by a new one and restarts sshd on the same
  // address and port (a "changed host key" device).
  void regenerate_host_key();
  void restart();
  // sshd's standard error so far (LogLevel ERROR).
  std::string log() const;

  static std::string oversize_pattern(std::size_t size);
  static std::string garbage_output();

 private:
  void start();
  void stop();
  void kill_leftovers() const;

  SshServerOptions options_;
  TempDir dir_;
  std::string address_;
  int port_ = 0;
  std::unique_ptr<BackgroundProcess> sshd_;
};

}  // namespace kest::test
