// The service monitor against the real Samba `net` client and a local Samba
// server's service-control pipe (svcctl) on 127.0.0.1, with a configuration,
// password database and state of its own. Samba's built-in services stand
// for a Windows device's: Spooler and RemoteRegistry run; WINS is stopped
// and refuses to start. The passwords have blanks at both ends: they must
// reach `net` byte for byte (through PASSWD_FD). Skipped without root (port
// 445); as root (`make check`) a missing Samba or a server that does not
// come up fails the test rather than skipping it.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "contracts/kest_wmic.h"
#include "harness/process.h"
#include "harness/temp_store.h"
#include "kest_admin.h"
#include "store_rows.h"
#include "windows/windows_zadirozarev.h"

namespace {

using namespace std::chrono_literals;

const char* kSmbd = "/usr/sbin/smbd";
const char* kDcerpcd = "/usr/libexec/samba/samba-dcerpcd";
const char* kNet = "/usr/bin/net";
// Blanks at both ends, a quote, a percent sign.
const char* kPassword = " kest pw'1% ";

bool port_445_open() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(445);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

class SambaServer {
 public:
  explicit SambaServer(const std::string& dir) : dir_(dir) {
    // samba-dcerpcd insists on 0755 for its socket directory.
    for (const char* sub : {"private", "lock", "state", "cache", "pid", "log", "ncalrpc", "share"})
      mkdir((dir + "/" + sub).c_str(), std::string(sub) == "ncalrpc" ? 0755 : 0700);
    conf_ = dir + "/smb.conf";
    kest::test::write_file(
        conf_,
        "[global]\n"
        "  workgroup = KESTTEST\n  netbios name = KESTSMB\n"
        "  server role = standalone server\n"
        "  interfaces = 127.0.0.1\n  bind interfaces only = yes\n  smb ports = 445\n"
        "  private dir = " +
            dir + "/private\n  lock directory = " + dir +
            "/lock\n"
            "  state directory = " +
            dir + "/state\n  cache directory = " + dir +
            "/cache\n"
            "  pid directory = " +
            dir + "/pid\n  ncalrpc dir = " + dir +
            "/ncalrpc\n"
            "  log file = " +
            dir +
            "/log/%m.log\n"
            "  passdb backend = tdbsam:" +
            dir +
            "/private/passdb.tdb\n"
            "  rpc start on demand helpers = no\n"
            // One "Auth: ..." line per login, to count them.
            "  log level = 1 auth_audit:3\n"
            "  load printers = no\n  printing = bsd\n  printcap name = /dev/null\n"
            "[share]\n  path = " +
            dir + "/share\n");
  }
  ~SambaServer() {
    for (auto* p : {dcerpcd_.get(), smbd_.get()}) {
      if (p == nullptr) continue;
      p->signal(SIGTERM);
      if (!p->wait(15s)) p->signal(SIGKILL);
    }
  }
  // Each server runs in a session of its own (setsid execs in place, so the
  // pid is the server's): on shutdown smbd signals its whole process group,
  // which must not be the test's. --no-process-group: in the foreground with
  // a standard input that is no socket, the servers would otherwise try to
  // make a session of their own and fail, as setsid already made one.
  bool start() {
    if (!set_password(kPassword, true)) return false;
    smbd_ = std::make_unique<kest::test::BackgroundProcess>(
        std::vector<std::string>{"setsid", kSmbd, "-F", "--no-process-group", "-s", conf_});
    dcerpcd_ = std::make_unique<kest::test::BackgroundProcess>(std::vector<std::string>{
        "setsid", kDcerpcd, "-F", "--no-process-group", "-s", conf_, "--libexec-rpcds"});
    if (!kest::test::wait_until(port_445_open, 20s)) return false;
    // The service pipe answers only once samba-dcerpcd serves svcctl. The
    // probe logs in as the daemon does: the password on PASSWD_FD.
    return kest::test::wait_until(
        [&] {
          std::vector<char> out(kWmiOutputBufferSize, '\0');
          std::string error;
          wmic_process_command_timeout("net rpc service status Spooler -I 127.0.0.1 -U 'root'",
                                       out.data(), kPassword, &error, 15s);
          last_probe_ = std::string(out.data()) + error;
          return last_probe_.rfind("Spooler service is running.", 0) == 0;
        },
        30s);
  }
  // Sets the password of root in the server's database (`new_user`: adds it).
  bool set_password(const std::string& password, bool new_user = false) {
    std::vector<std::string> argv{"smbpasswd", "-c", conf_, "-s"};
    if (new_user) argv.push_back("-a");
    argv.push_back("root");
    return kest::test::run_program(argv, {}, password + "\n" + password + "\n", 30s).status == 0;
  }
  const std::string& last_probe() const { return last_probe_; }
  // Logins the server has seen so far (its authentication audit lines).
  std::size_t logins() const {
    std::size_t n = 0;
    DIR* d = opendir((dir_ + "/log").c_str());
    if (d == nullptr) return 0;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string text = kest::test::read_file(dir_ + "/log/" + e->d_name);
      for (std::size_t at = text.find("Auth: ["); at != std::string::npos;
           at = text.find("Auth: [", at + 1))
        ++n;
    }
    closedir(d);
    return n;
  }

 private:
  std::string dir_, conf_, last_probe_;
  std::unique_ptr<kest::test::BackgroundProcess> smbd_, dcerpcd_;
};

std::vector<std::string> service_rows(const std::string& guid) {
  Database db;
  return kest::test::rows(db, "SELECT name, status FROM services WHERE guid = ?1 ORDER BY name",
                          guid);
}

TEST(SambaNet, ServiceMonitorAgainstLocalSambaServer) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (a Samba server on port 445)";
  ASSERT_TRUE(access(kSmbd, X_OK) == 0 && access(kDcerpcd, X_OK) == 0 && access(kNet, X_OK) == 0)
      << "Samba (smbd, samba-dcerpcd, net) is missing: run scripts/install-deps.sh";
  ASSERT_FALSE(port_445_open()) << "port 445 on 127.0.0.1 is taken";
  kest::test::TempDir dir;
  SambaServer server(dir.path());
  ASSERT_TRUE(server.start()) << "the local Samba server's service pipe did not answer: "
                              << server.last_probe();

  // Both paths: Samba's `net` per call, and MS-SCMR in the job's session
  // (kest-wmic --serve, one SMB login for all the job's service calls).
  kest::test::TempStore store;
  std::string guid;
  const std::string saved_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  setenv("PATH", (std::string(KEST_BIN_DIR) + ":" + saved_path).c_str(), 1);
  {
    Database db;
    insertdb_kestcfg(db, "wmi", "timeout", "15");
    wmi_configure(std::chrono::seconds(15), "");  // as the daemon hands it over
    std::string error;
    ASSERT_TRUE(kest::admin::add_device(db, "127.0.0.1", "Windows", "root", "", kPassword, true,
                                        guid, error));
  }
  for (const bool in_session : {false, true}) {
    SCOPED_TRACE(in_session ? "in the session" : "net per call");
    ASSERT_TRUE(server.set_password(kPassword));
    {
      Database db;
      kest::test::exec(db, "DELETE FROM services");
      for (const char* s : {"Spooler", "WINS", "RemoteRegistry", "NoSuchService", "-d10"})
        ASSERT_TRUE(kest::admin::watch_service(db, guid, s));
    }
    wmi_configure_sessions(2, in_session);
    std::optional<WmiSession> session;
    session.emplace();
    const std::size_t logins_before = server.logins();
    WindowsZadirozarev w{guid, "127.0.0.1", "", "root", kPassword};
    testing::internal::CaptureStdout();
    EXPECT_TRUE(w.monitor_services());
    const std::string out = testing::internal::GetCapturedStdout();
    // "-d10" never reaches net (which would take it for its debug option and
    // report nothing, exit 0); WINS: stopped, one start refused, still stopped.
    EXPECT_EQ(out.rfind("Skipping the watched service \"-d10\" of device 127.0.0.1: a name must "
                        "not begin with \"-\"\n"
                        "\nCould not able to start the service...\nError: WINS service is "
                        "stopped.\nConfiguration details:\n",
                        0),
              0u)
        << out;
    EXPECT_TRUE(w.reached);
    EXPECT_FALSE(w.job_ended());
    // Seven calls (five statuses, a start, a status after it): one login in
    // the session; net logs in for each call.
    if (in_session) {
      EXPECT_EQ(server.logins() - logins_before, 1u);
    } else {
      EXPECT_GE(server.logins() - logins_before, 5u);  // one or more per call
    }
    // A service the server does not have is not running.
    EXPECT_EQ(service_rows(guid),
              (std::vector<std::string>{"-d10|NULL", "NoSuchService|0", "RemoteRegistry|1",
                                        "Spooler|1", "WINS|0"}));

    // The longest password net reads (127 bytes), blanks at both ends; and an
    // empty one ('root%' on the command line, no pipe).
    for (const std::string& password :
         {" " + std::string(kWmiMaxPassword - 2, 'k') + " ", std::string()}) {
      SCOPED_TRACE("password of " + std::to_string(password.size()) + " bytes");
      ASSERT_TRUE(server.set_password(password));
      {
        Database db;
        kest::test::exec(db, "UPDATE services SET status = NULL");
      }
      session.reset();  // each job its session
      session.emplace();
      WindowsZadirozarev v{guid, "127.0.0.1", "", "root", password};
      testing::internal::CaptureStdout();
      EXPECT_TRUE(v.monitor_services());
      const std::string said = testing::internal::GetCapturedStdout();
      if (v.job_ended()) {
        std::vector<char> out(kWmiOutputBufferSize, '\0');
        std::string error;
        wmic_process_command_timeout(("net rpc service status Spooler -I 127.0.0.1 -U 'root" +
                                      std::string(password.empty() ? "%" : "") + "'")
                                         .c_str(),
                                     out.data(), password, &error, 15s);
        ADD_FAILURE() << said << out.data() << error;
      }
      EXPECT_EQ(service_rows(guid)[3], "Spooler|1");
    }

    // A password the server does not take: the login is refused, the job ends
    // at the first call and nothing is recorded.
    {
      Database db;
      kest::test::exec(db, "UPDATE services SET status = NULL");
    }
    session.reset();
    session.emplace();
    WindowsZadirozarev wrong{guid, "127.0.0.1", "", "root", "not it"};
    testing::internal::CaptureStdout();
    EXPECT_TRUE(wrong.monitor_services());
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(wrong.job_ended());
    EXPECT_EQ(wrong.failure(), PollFailure::kLoginRefused);
    EXPECT_EQ(service_rows(guid),
              (std::vector<std::string>{"-d10|NULL", "NoSuchService|NULL", "RemoteRegistry|NULL",
                                        "Spooler|NULL", "WINS|NULL"}));
  }
  setenv("PATH", saved_path.c_str(), 1);
}

}  // namespace
