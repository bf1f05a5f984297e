// A private PostgreSQL 15 server for tests: a fresh cluster in a temporary
// directory, reachable only through a Unix socket of its own (no TCP at all),
// with trust authentication for the superuser "kest" and a database "kest".
//
// initdb refuses to run as root, so the server runs as the unprivileged
// account kPgTestUser, which is created once per process when missing. Needs
// root and Debian's postgresql-15 (kPgBinDir); see PgServer::available().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "harness/process.h"
#include "harness/temp_store.h"

namespace kest::test {

inline constexpr const char* kPgBinDir = "/usr/lib/postgresql/15/bin";
// System account (no home, no login shell) that owns and runs the clusters.
inline constexpr const char* kPgTestUser = "kestpg";

struct PgServerOptions {
  // More postgresql.conf lines (e.g. "log_statement = 'all'\n"); they win
  // over the harness's own settings, except listen_addresses, which is
  // refused (std::invalid_argument): no TCP.
  std::string extra_config;
};

class PgServer {
 public:
  // Makes a fresh cluster (a copy of one initdb run per process), starts the
  // server and creates the database "kest" owned by "kest". Throws
  // std::runtime_error, with the server's log, when it cannot.
  explicit PgServer(PgServerOptions options = {});
  // Immediate shutdown; kills whatever is left of the server and removes
  // the cluster. Never leaves a postgres process behind.
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // True when the tests can run a server here: root, and the binaries are
  // installed. Otherwise false with the reason in `why` (callers skip).
  static bool available(std::string* why = nullptr);

  // libpq URI of the database "kest" over the Unix socket, e.g.
  // postgresql://kest@/kest?host=%2Ftmp%2Fkest-test-Ab12Cd%2Fsock&port=5432
  std::string uri() const;
  // The same for another database of this server (e.g. "postgres").
  std::string uri(const std::string& dbname) const;
  // The directory holding the server's socket (.s.PGSQL.<port>).
  std::string socket_dir() const { return dir_.path() + "/sock"; }
  std::string data_dir() const { return dir_.path() + "/data"; }
  int port() const { return kPort; }
  // The postmaster's process id; -1 while stopped.
  pid_t pid() const;
  bool running() const { return postmaster_ != nullptr; }

  // Fast shutdown (clients are disconnected, a checkpoint is written);
  // falls back to immediate shutdown and then SIGKILL when it takes too long.
  void stop();
  // Starts the server again on the same cluster and waits until it accepts
  // connections. No-op while running. Throws like the constructor.
  void start();
  void restart();

  // The server's log (its stderr) since the last start.
  std::string log() const;

  // How long the constructor took: copying the cluster (after initdb, for
  // the first server of a process), start-up and CREATE DATABASE.
  std::chrono::milliseconds setup_time() const { return setup_time_; }

 private:
  static constexpr int kPort = 5432;  // the socket's name only: no TCP

  void init_cluster();
  void create_database();
  // Signals the postmaster and waits for it; escalates on timeout.
  void shut_down(int sig, std::chrono::milliseconds bound);

  PgServerOptions options_;
  TempDir dir_;
  std::unique_ptr<BackgroundProcess> postmaster_;
  std::string last_log_;
  std::chrono::milliseconds setup_time_{0};
};

}  // namespace kest::test
