/*
 * Manages the throwaway stores and files of the tests. TempStore makes a private directory and
 * points KEST_STORE at a SQLite file in it or, when the tests run against PostgreSQL, at a new
 * database on the one server kept by test_pg_server, whose commands each go over a fresh
 * connection; the destructor restores the environment and drops that database. TempDir, the file
 * helpers and hand_lease stand alone.
 */
#include "harness/temp_store.h"

#include <libpq-fe.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "contracts/kest_store.h"
#include "harness/pg_server.h"

namespace kest::test {

namespace {
std::string make_temp_dir() {
  std::string tmpl = "/tmp/kest-test-XXXXXX";
  // mkdtemp fills in the Xs in place and makes the directory with mode 0700.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}
}  // namespace

TempDir::TempDir() : path_(make_temp_dir()) {}
TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(path_, ec);
}

bool store_is_postgresql() {
  const char* mode = std::getenv("KEST_TEST_STORE");
  return mode != nullptr && std::string(mode) == "postgresql";
}

PgServer& test_pg_server() {
  // One server for the test process, stopped with it.
  static PgServer server;
  return server;
}

namespace {
PgServer& shared_pg_server() { return test_pg_server(); }

void pg_command(const std::string& sql) {
  PGconn* c = PQconnectdb(shared_pg_server().uri().c_str());
  PGresult* r = PQexec(c, sql.c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  const std::string error = PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
  if (!ok) throw std::runtime_error("PostgreSQL: " + sql + ": " + error);
}
}  // namespace

TempStore::TempStore() : dir_(make_temp_dir()), path_(dir_ + "/kest.db") {
  if (const char* old = std::getenv("KEST_STORE")) {
    had_env_ = true;
    old_env_ = old;
  }
  if (store_is_postgresql()) {
    if (const char* old = std::getenv("KEST_KEY")) {
      had_key_ = true;
      old_key_ = old;
    }
    // Unquoted identifiers fold to lower case, so the name is lowered to match the URI:
    // /tmp/kest-test-Ab12Cd gives tab12cd.
    database_ = "t" + dir_.substr(dir_.rfind('-') + 1);
    for (char& c : database_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    pg_command("CREATE DATABASE " + database_);
    path_ = shared_pg_server().uri(database_);
    setenv("KEST_KEY", (dir_ + "/kest.key").c_str(), 1);
  }
  setenv("KEST_STORE", path_.c_str(), 1);
}

TempStore::~TempStore() {
  if (had_env_) {
    setenv("KEST_STORE", old_env_.c_str(), 1);
  } else {
    unsetenv("KEST_STORE");
  }
  if (!database_.empty()) {
    if (had_key_) {
      setenv("KEST_KEY", old_key_.c_str(), 1);
    } else {
      unsetenv("KEST_KEY");
    }
    // Its pooled connections first: a database in use cannot be dropped.
    kest_store_pool_close_idle();
    try {
      // FORCE ends any other session still on the database.
      pg_command("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
    } catch (const std::exception&) {
      // Left for the server's removal at the end of the process.
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string read_setting(const std::string& section, const std::string& key) {
  Database db;
  std::string v;
  getdb_kestcfg(db, section, key, v);
  return v;
}

void write_file(const std::string& path, const std::string& text, int mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // chmod after writing, so the mode applies also when the file already existed; the inner scope
  // closes the stream first.
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

bool hand_lease(const std::string& guid, const std::string& from, const std::string& to) {
  bool held = false;
  // Captures by reference, which the join makes last long enough.
  std::thread([&] {
    Database db;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    std::vector<std::string> taken;
    // Short-circuit: a failed release skips the claim; 60000 ms is the minute of the lease.
    held = release_leases(db, from) && claim_devices(db, to, {guid}, 1, now, 60000, taken) &&
           taken.size() == 1;
  }).join();
  return held;
}

}  // namespace kest::test
