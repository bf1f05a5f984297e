// The service monitor against the real Samba `net` client and a local Samba
// server's service-control pipe (svcctl) on 127.0.0.1, with a configuration,
// password database and state of its own. Samba's built-in services stand
// for a Windows device's: Spooler and RemoteRegistry run; WINS is stopped
// and refuses to start. Skipped where smbd, samba-dcerpcd or net is missing,
// without root (port 445), or when the server's service pipe does not answer
// a probe.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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
const char* kPassword = "kest pw'1";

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
    auto added = kest::test::run_program({"smbpasswd", "-c", conf_, "-s", "-a", "root"}, {},
                                         std::string(kPassword) + "\n" + kPassword + "\n", 30s);
    if (added.status != 0) return false;
    smbd_ = std::make_unique<kest::test::BackgroundProcess>(
        std::vector<std::string>{"setsid", kSmbd, "-F", "--no-process-group", "-s", conf_});
    dcerpcd_ = std::make_unique<kest::test::BackgroundProcess>(std::vector<std::string>{
        "setsid", kDcerpcd, "-F", "--no-process-group", "-s", conf_, "--libexec-rpcds"});
    if (!kest::test::wait_until(port_445_open, 20s)) return false;
    // The service pipe answers only once samba-dcerpcd serves svcctl.
    kest::test::write_file(dir_ + "/auth",
                           std::string("username = root\npassword = ") + kPassword + "\n", 0600);
    return kest::test::wait_until(
        [&] {
          auto probe = kest::test::run_program({kNet, "rpc", "service", "status", "Spooler", "-I",
                                                "127.0.0.1", "-A", dir_ + "/auth"},
                                               {}, "", 15s);
          last_probe_ = probe.out + probe.err;
          return probe.out.rfind("Spooler service is running.", 0) == 0;
        },
        30s);
  }
  const std::string& last_probe() const { return last_probe_; }

 private:
  std::string dir_, conf_, last_probe_;
  std::unique_ptr<kest::test::BackgroundProcess> smbd_, dcerpcd_;
};

TEST(SambaNet, ServiceMonitorAgainstLocalSambaServer) {
  if (geteuid() != 0 || access(kSmbd, X_OK) != 0 || access(kDcerpcd, X_OK) != 0 ||
      access(kNet, X_OK) != 0)
    GTEST_SKIP() << "needs root and Samba (smbd, samba-dcerpcd, net)";
  if (port_445_open()) GTEST_SKIP() << "port 445 on 127.0.0.1 is taken";
  kest::test::TempDir dir;
  SambaServer server(dir.path());
  if (!server.start())
    GTEST_SKIP() << "the local Samba server's service pipe did not answer: " << server.last_probe();

  kest::test::TempStore store;
  std::string guid;
  {
    Database db;
    insertdb_kestcfg(db, "wmi", "timeout", "15");
    std::string error;
    ASSERT_TRUE(kest::admin::add_device(db, "127.0.0.1", "Windows", "root", "", kPassword, true,
                                        guid, error));
    for (const char* s : {"Spooler", "WINS", "RemoteRegistry", "NoSuchService"})
      ASSERT_TRUE(kest::admin::watch_service(db, guid, s));
  }
  WindowsZadirozarev w{guid, "127.0.0.1", "", "root", kPassword};
  testing::internal::CaptureStdout();
  EXPECT_TRUE(w.monitor_services());
  const std::string out = testing::internal::GetCapturedStdout();
  // WINS: stopped, one start refused, still stopped.
  EXPECT_EQ(out.rfind("\nCould not able to start the service...\nError: WINS service is "
                      "stopped.\nConfiguration "
                      "details:\n",
                      0),
            0u)
      << out;
  Database db;
  EXPECT_EQ(
      kest::test::rows(db, "SELECT name, status FROM services WHERE guid = ?1 ORDER BY name", guid),
      (std::vector<std::string>{"NoSuchService|1", "RemoteRegistry|1", "Spooler|1", "WINS|0"}));
}

}  // namespace
