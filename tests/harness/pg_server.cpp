#include "harness/pg_server.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace kest::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kUseradd = "/usr/sbin/useradd";
constexpr auto kInitdbBound = 120s;
constexpr auto kStartBound = 30s;
constexpr auto kStopBound = 30s;
// The temp directory of every cluster names the test process that owns it,
// so that a later process can tell a cluster whose owner was killed (e.g. by
// a test timeout) from one that is still in use.
constexpr const char* kOwnerFile = "owner.pid";

std::string pg_bin(const std::string& name) { return std::string(kPgBinDir) + "/" + name; }

struct PgAccount {
  bool ok = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string why;
};

// Creates kPgTestUser when missing; once per process. Test processes that
// start at the same moment take turns through a lock file: of two useradd
// runs racing for one name, both may succeed, the later rewriting the entry
// with another uid, and a process that looked the account up in between
// would give its cluster to a uid that no longer exists. Should useradd fail
// anyway (the password file locked by another program), it is retried until
// the account shows up.
const PgAccount& pg_account() {
  static std::once_flag once;
  static PgAccount account;
  std::call_once(once, [] {
    if (geteuid() != 0) {
      account.why = "the PostgreSQL tests need root (initdb runs as a throwaway account)";
      return;
    }
    const char* lock_path = ::access("/run/lock", W_OK) == 0 ? "/run/lock/kest-pg-account.lock"
                                                             : "/tmp/kest-pg-account.lock";
    const int lock_fd = ::open(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock_fd >= 0) ::flock(lock_fd, LOCK_EX);
    std::string reason;
    for (int attempt = 0; getpwnam(kPgTestUser) == nullptr && attempt < 50; ++attempt) {
      RunResult r = run_program({kUseradd, "--system", "--user-group", "--no-create-home",
                                 "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin",
                                 "--comment", "kest PostgreSQL test account", kPgTestUser},
                                {}, "", 30s);
      if (r.status != 0) std::this_thread::sleep_for(100ms);
      reason = r.err;
    }
    if (lock_fd >= 0) ::close(lock_fd);  // releases the lock
    const passwd* pw = getpwnam(kPgTestUser);
    if (pw == nullptr) {
      account.why = "cannot create the account " + std::string(kPgTestUser) + ": " + reason;
      return;
    }
    account.uid = pw->pw_uid;
    account.gid = pw->pw_gid;
    account.ok = true;
  });
  return account;
}

// argv run as kPgTestUser. setpriv execs the program, so a background
// process's pid is the program's own.
std::vector<std::string> as_pg_user(const std::vector<std::string>& argv) {
  const PgAccount& a = pg_account();
  std::vector<std::string> out = {kSetpriv, "--reuid=" + std::to_string(a.uid),
                                  "--regid=" + std::to_string(a.gid), "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::string percent_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xf]);
    }
  }
  return out;
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    out.push_back(static_cast<pid_t>(std::atoi(name.c_str())));
  }
  return out;
}

std::string proc_link(pid_t pid, const char* what) {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/" + std::to_string(pid) + "/" + what, ec);
  return ec ? std::string() : p.string();
}

// Every postgres process has its data directory as working directory.
std::vector<pid_t> processes_in(const std::string& data_dir) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(data_dir, ec);
  const std::string dir = ec ? data_dir : canonical.string();
  std::vector<pid_t> out;
  for (pid_t pid : all_pids()) {
    const std::string cwd = proc_link(pid, "cwd");
    if (cwd == dir || cwd == dir + " (deleted)") out.push_back(pid);
  }
  return out;
}

void kill_processes_in(const std::string& data_dir) {
  wait_until(
      [&] {
        std::vector<pid_t> left = processes_in(data_dir);
        for (pid_t pid : left) ::kill(pid, SIGKILL);
        return left.empty();
      },
      10s);
}

bool owner_alive(const std::string& top) {
  const pid_t owner = static_cast<pid_t>(std::atoi(read_file(top + "/" + kOwnerFile).c_str()));
  return owner > 0 && (::kill(owner, 0) == 0 || errno != ESRCH);
}

// Clusters left behind by test processes that died without running their
// destructors (SIGKILL, a test timeout): their servers are killed and their
// directories removed. Only directories that name their owner are touched.
void reap_orphaned_clusters() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/tmp", ec)) {
    const std::string top = entry.path().string();
    if (entry.path().filename().string().rfind("kest-test-", 0) != 0) continue;
    if (!fs::exists(top + "/" + kOwnerFile, ec) || owner_alive(top)) continue;
    kill_processes_in(top + "/data");
    fs::remove_all(top, ec);
  }
}

// Makes `top` (root's, 0700 from mkdtemp) traversable for kPgTestUser and
// records this process as its owner.
void prepare_top_dir(const std::string& top) {
  ::chmod(top.c_str(), 0711);
  write_file(top + "/" + kOwnerFile, std::to_string(getpid()) + "\n", 0644);
}

void make_pg_dir(const std::string& dir) {
  const PgAccount& account = pg_account();
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0700);
  if (::chown(dir.c_str(), account.uid, account.gid) != 0) {
    throw std::runtime_error("PgServer: cannot hand " + dir + " to " + kPgTestUser);
  }
}

// The cluster of initdb, made once per process and removed at exit. Each
// server starts from a copy, which takes a few tens of milliseconds where
// initdb takes a second or more.
struct TemplateCluster {
  std::mutex mu;
  std::string top;  // "" until initdb succeeded
  pid_t creator = getpid();
  ~TemplateCluster() {
    // Not in a forked child that exits: the cluster is the parent's.
    if (!top.empty() && getpid() == creator) {
      std::error_code ec;
      fs::remove_all(top, ec);
    }
  }
};

std::string template_cluster() {
  static TemplateCluster cluster;
  std::lock_guard<std::mutex> lock(cluster.mu);
  if (!cluster.top.empty()) return cluster.top + "/data";
  std::string top = "/tmp/kest-test-XXXXXX";
  if (mkdtemp(top.data()) == nullptr) throw std::runtime_error("PgServer: mkdtemp failed");
  try {
    prepare_top_dir(top);
    make_pg_dir(top + "/data");
    RunResult r = run_program(as_pg_user({pg_bin("initdb"), "--pgdata=" + top + "/data",
                                          "--auth=trust", "--username=kest", "--encoding=UTF8",
                                          "--locale=C.UTF-8", "--no-sync", "--no-instructions"}),
                              {}, "", kInitdbBound);
    if (r.status != 0) {
      throw std::runtime_error("PgServer: initdb failed (status " + std::to_string(r.status) +
                               (r.timed_out ? ", timed out" : "") + "): " + r.out + r.err);
    }
  } catch (...) {
    std::error_code ec;
    fs::remove_all(top, ec);
    throw;
  }
  cluster.top = top;
  return top + "/data";
}

class PgConn {
 public:
  explicit PgConn(const std::string& uri) : conn_(PQconnectdb(uri.c_str())) {}
  ~PgConn() { PQfinish(conn_); }
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;
  bool ok() const { return PQstatus(conn_) == CONNECTION_OK; }
  std::string error() const { return PQerrorMessage(conn_); }
  // "" on success, else the error.
  std::string exec(const std::string& sql) {
    PGresult* res = PQexec(conn_, sql.c_str());
    const ExecStatusType st = PQresultStatus(res);
    std::string err = (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK)
                          ? std::string()
                          : std::string(PQresStatus(st)) + ": " + error();
    PQclear(res);
    return err;
  }

 private:
  PGconn* conn_;
};

}  // namespace

bool PgServer::available(std::string* why) {
  std::string reason;
  if (geteuid() != 0) {
    reason = "the PostgreSQL tests need root (initdb runs as a throwaway account)";
  } else if (::access(pg_bin("initdb").c_str(), X_OK) != 0 ||
             ::access(pg_bin("postgres").c_str(), X_OK) != 0) {
    reason = std::string("PostgreSQL 15 is not installed (") + kPgBinDir + ")";
  } else if (::access(kSetpriv, X_OK) != 0) {
    reason = std::string(kSetpriv) + " is missing";
  }
  if (why != nullptr) *why = reason;
  return reason.empty();
}

PgServer::PgServer(PgServerOptions options) : options_(std::move(options)) {
  const auto t0 = std::chrono::steady_clock::now();
  if (options_.extra_config.find("listen_addresses") != std::string::npos) {
    throw std::invalid_argument("PgServer: the server listens on its Unix socket only");
  }
  std::string why;
  if (!available(&why)) throw std::runtime_error("PgServer: " + why);
  const PgAccount& account = pg_account();
  if (!account.ok) throw std::runtime_error("PgServer: " + account.why);
  static std::once_flag reaped;
  std::call_once(reaped, reap_orphaned_clusters);
  try {
    init_cluster();
    start();
    create_database();
  } catch (...) {
    // No destructor runs for a half-made server.
    shut_down(SIGQUIT, 10s);
    throw;
  }
  setup_time_ =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

PgServer::~PgServer() {
  try {
    shut_down(SIGQUIT, 10s);  // immediate: nothing of the cluster is kept
    kill_processes_in(data_dir());
  } catch (...) {
  }
}

void PgServer::init_cluster() {
  prepare_top_dir(dir_.path());
  make_pg_dir(socket_dir());
  // cp -a keeps the owner and the modes that postgres insists on.
  RunResult r = run_program({"cp", "-a", template_cluster(), data_dir()}, {}, "", kInitdbBound);
  if (r.status != 0) throw std::runtime_error("PgServer: cannot copy the cluster: " + r.err);
  // Later settings win over initdb's. Durability is of no use to a
  // throwaway cluster; start-up and commits are the faster for it.
  std::string cfg = "\n# kest test server: Unix socket only\n";
  cfg += "listen_addresses = ''\n";
  cfg += "port = " + std::to_string(kPort) + "\n";
  cfg += "unix_socket_directories = '" + socket_dir() + "'\n";
  cfg +=
      "max_connections = 200\n"
      "shared_buffers = 32MB\n"
      "fsync = off\n"
      "synchronous_commit = off\n"
      "full_page_writes = off\n"
      "jit = off\n"
      "huge_pages = off\n"
      "logging_collector = off\n"
      "log_destination = 'stderr'\n"
      "log_line_prefix = '%m [%p] '\n";
  cfg += options_.extra_config;
  const std::string conf = data_dir() + "/postgresql.conf";
  write_file(conf, read_file(conf) + cfg, 0600);
}

void PgServer::start() {
  if (postmaster_) return;
  postmaster_ =
      std::make_unique<BackgroundProcess>(as_pg_user({pg_bin("postgres"), "-D", data_dir()}));
  const std::string ping = uri("postgres") + "&connect_timeout=5";
  bool exited = false;
  const bool up = wait_until(
      [&] {
        if (postmaster_->wait(0ms)) {
          exited = true;
          return true;
        }
        return PQping(ping.c_str()) == PQPING_OK;
      },
      kStartBound);
  if (up && !exited) return;
  const std::string why = exited ? "exited with status " + std::to_string(postmaster_->status())
                                 : "did not accept connections in time";
  shut_down(SIGQUIT, 5s);
  throw std::runtime_error("PgServer: postgres " + why + " (" + data_dir() + "): " + last_log_);
}

void PgServer::create_database() {
  PgConn conn(uri("postgres"));
  std::string err = conn.ok() ? conn.exec("CREATE DATABASE kest OWNER kest") : conn.error();
  if (!err.empty()) {
    throw std::runtime_error("PgServer: cannot create the database kest: " + err + "\n" + log());
  }
}

void PgServer::stop() { shut_down(SIGINT, kStopBound); }

void PgServer::restart() {
  stop();
  start();
}

void PgServer::shut_down(int sig, std::chrono::milliseconds bound) {
  if (!postmaster_) return;
  postmaster_->signal(sig);
  if (!postmaster_->wait(bound)) {
    postmaster_->signal(SIGQUIT);
    if (!postmaster_->wait(5s)) {
      postmaster_->signal(SIGKILL);
      postmaster_->wait(5s);
    }
  }
  last_log_ = postmaster_->err();
  postmaster_.reset();
  // Backends of a postmaster that had to be killed outlive it.
  kill_processes_in(data_dir());
}

pid_t PgServer::pid() const { return postmaster_ ? postmaster_->pid() : -1; }

std::string PgServer::log() const { return postmaster_ ? postmaster_->err() : last_log_; }

std::string PgServer::uri() const { return uri("kest"); }

std::string PgServer::uri(const std::string& dbname) const {
  return "postgresql://kest@/" + percent_encode(dbname) + "?host=" + percent_encode(socket_dir()) +
         "&port=" + std::to_string(kPort);
}

}  // namespace kest::test
