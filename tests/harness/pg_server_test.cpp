// The private PostgreSQL server of the tests: reachable through its Unix
// socket only, data survive a restart, and nothing of it outlives the guard.
#include "harness/pg_server.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kest::test {
namespace {

namespace fs = std::filesystem;

// Lets a Conn close its connection even when an ASSERT leaves the test early.
struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// PQconnectdb returns an object even on failure, so the caller still gets it; the EXPECT does not
// stop the test, which is why callers ASSERT on the status again.
Conn connect(const std::string& uri) {
  Conn c(PQconnectdb(uri.c_str()));
  EXPECT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
  return c;
}

void exec(PGconn* c, const std::string& sql) {
  Result r(PQexec(c, sql.c_str()));
  // An ASSERT here returns only from exec, not from the calling test.
  ASSERT_EQ(PQresultStatus(r.get()), PGRES_COMMAND_OK) << sql << ": " << PQerrorMessage(c);
}

// The single value of a one-row, one-column query; "" on error.
std::string query_value(PGconn* c, const std::string& sql) {
  Result r(PQexec(c, sql.c_str()));
  EXPECT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK) << sql << ": " << PQerrorMessage(c);
  // Checked again because the EXPECT does not return; zero or several rows also give "".
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) != 1) return "";
  return PQgetvalue(r.get(), 0, 0);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline strips each '\n', and a final newline adds no empty line.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Listening sockets (ss -l plus `kind`: "-t" TCP, "-x" Unix) of process `pid`.
std::vector<std::string> listening(const char* kind, pid_t pid) {
  // -l listening, -n numeric, -p owning process, -H no header line.
  RunResult r = run_program({"ss", "-lnpH", kind});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out;
  // The trailing comma keeps pid=12 from matching pid=123.
  const std::string tag = "pid=" + std::to_string(pid) + ",";
  for (const std::string& line : lines_of(r.out)) {
    if (line.find(tag) != std::string::npos) out.push_back(line);
  }
  return out;
}

// Processes working in `dir`, as every postgres process of a cluster does.
int processes_in(const std::string& dir) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    // Entries of /proc that are not processes, or whose cwd cannot be read, set ec and are
    // skipped.
    const fs::path cwd = fs::read_symlink(entry.path() / "cwd", ec);
    // Prefix match: a working directory below dir counts too.
    if (!ec && cwd.string().rfind(dir, 0) == 0) ++n;
  }
  return n;
}

class PgServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // Not root, or no PostgreSQL 15 binaries: the reason goes into the skip message.
    if (!PgServer::available(&why)) GTEST_SKIP() << why;
  }
};

TEST_F(PgServerTest, StoresRowsThatSurviveARestart) {
  PgServer pg;
  std::cout << "PgServer set-up took " << pg.setup_time().count() << " ms\n";
  // %2F is an encoded '/': the host is the socket directory, not a TCP host name.
  EXPECT_NE(pg.uri().find("host=%2F"), std::string::npos) << pg.uri();
  {
    Conn c = connect(pg.uri());
    ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK);
    EXPECT_EQ(query_value(c.get(), "SELECT current_database()"), "kest");
    EXPECT_EQ(query_value(c.get(), "SELECT current_user"), "kest");
    EXPECT_EQ(query_value(c.get(), "SHOW server_encoding"), "UTF8");
    EXPECT_EQ(query_value(c.get(), "SHOW max_connections"), "200");
    // An empty listen_addresses opens no TCP socket.
    EXPECT_EQ(query_value(c.get(), "SHOW listen_addresses"), "");
    EXPECT_EQ(query_value(c.get(), "SHOW fsync"), "off");
    EXPECT_EQ(query_value(c.get(),
                          "SELECT pg_catalog.pg_get_userbyid(datdba) FROM pg_database "
                          "WHERE datname = 'kest'"),
              "kest");
    exec(c.get(), "CREATE TABLE device (id integer PRIMARY KEY, name text NOT NULL)");
    // A non-ASCII name checks that text makes the round trip in UTF8.
    exec(c.get(), "INSERT INTO device VALUES (1, 'router-ä')");
    EXPECT_EQ(query_value(c.get(), "SELECT name FROM device WHERE id = 1"), "router-ä");
  }

  const pid_t before = pg.pid();
  pg.restart();
  // A new postmaster pid shows the server really started again.
  EXPECT_NE(pg.pid(), before);
  {
    Conn c = connect(pg.uri());
    ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK);
    EXPECT_EQ(query_value(c.get(), "SELECT name FROM device WHERE id = 1"), "router-ä");
    exec(c.get(), "INSERT INTO device VALUES (2, 'switch')");
    EXPECT_EQ(query_value(c.get(), "SELECT count(*) FROM device"), "2");
  }

  // Only the Unix socket: the postmaster listens there and on no TCP port.
  const auto unix_sockets = listening("-x", pg.pid());
  ASSERT_EQ(unix_sockets.size(), 1u) << "ss finds no Unix socket of the postmaster";
  // The socket is named after the port, 5432.
  EXPECT_NE(unix_sockets[0].find(pg.socket_dir() + "/.s.PGSQL.5432"), std::string::npos)
      << unix_sockets[0];
  EXPECT_NE(unix_sockets[0].find("\"postgres\""), std::string::npos) << unix_sockets[0];
  EXPECT_TRUE(listening("-t", pg.pid()).empty());
}

TEST_F(PgServerTest, StopRefusesConnectionsUntilStart) {
  PgServer pg;
  Conn c = connect(pg.uri());
  exec(c.get(), "CREATE TABLE t (v text)");
  pg.stop();
  EXPECT_FALSE(pg.running());
  EXPECT_EQ(pg.pid(), -1);
  // NO_RESPONSE: nothing answers on the socket at all.
  EXPECT_EQ(PQping(pg.uri().c_str()), PQPING_NO_RESPONSE);
  // The fast shutdown closed the session.
  Result r(PQexec(c.get(), "SELECT 1"));
  EXPECT_NE(PQresultStatus(r.get()), PGRES_TUPLES_OK);

  pg.start();
  EXPECT_TRUE(pg.running());
  Conn again = connect(pg.uri());
  // The table made before the stop is still there, and empty.
  EXPECT_EQ(query_value(again.get(), "SELECT count(*) FROM t"), "0");
}

TEST_F(PgServerTest, LeavesNoProcessOrFileBehind) {
  std::string top, data;
  pid_t postmaster = -1;
  // Declared outside the block, so the client stays connected while the server is destroyed.
  Conn c;
  {
    PgServer pg;
    data = pg.data_dir();
    top = fs::path(data).parent_path().string();
    postmaster = pg.pid();
    c = connect(pg.uri());  // a backend that is busy with a client
    EXPECT_EQ(query_value(c.get(), "SELECT 1"), "1");
    // More than one: the postmaster and its child processes, which work in the data directory too.
    EXPECT_GT(processes_in(data), 1);
  }
  EXPECT_EQ(processes_in(data), 0);
  // Signal 0 only probes: ESRCH means no process has that pid any more.
  EXPECT_EQ(::kill(postmaster, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(fs::exists(top));
}

TEST_F(PgServerTest, ThrowsWithTheLogWhenTheServerCannotStart) {
  std::string message;
  try {
    // 'plenty' is not a valid size, so the server cannot start and the constructor throws.
    PgServer pg({.extra_config = "shared_buffers = 'plenty'\n"});
    ADD_FAILURE() << "started with a broken configuration";
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  EXPECT_NE(message.find("shared_buffers"), std::string::npos) << message;
  // Nothing of the half-made server is left.
  std::smatch m;
  // The message names the temporary directory, through which the test checks that no process or
  // file is left.
  ASSERT_TRUE(std::regex_search(message, m, std::regex("/tmp/kest-test-[A-Za-z0-9]+"))) << message;
  EXPECT_EQ(processes_in(m.str()), 0);
  EXPECT_FALSE(fs::exists(m.str()));
}

TEST_F(PgServerTest, RefusesToListenOnTcp) {
  EXPECT_THROW(PgServer({.extra_config = "listen_addresses = '127.0.0.1'\n"}),
               std::invalid_argument);
}

}  // namespace
}  // namespace kest::test
