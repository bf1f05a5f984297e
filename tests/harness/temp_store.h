// A throwaway store: a fresh directory under /tmp holding the SQLite file,
// named by KEST_STORE for the life of the object. Removed on destruction.
// With KEST_TEST_STORE=postgresql in the environment it is instead a fresh
// database on a private PostgreSQL server (one per test process), with
// KEST_STORE its connection URI and KEST_KEY a key file in dir(); path()
// is then the URI.
#pragma once

#include <string>

namespace kest::test {

class TempStore {
 public:
  TempStore();
  ~TempStore();
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
  std::string old_env_;
  bool had_env_ = false;
  std::string old_key_;
  bool had_key_ = false;
  std::string database_;  // PostgreSQL: the database made for it
};

// True when the tests run against PostgreSQL (KEST_TEST_STORE=postgresql).
bool store_is_postgresql();
// The test process's PostgreSQL server behind those stores (started on
// first use).
class PgServer& test_pg_server();

// A fresh temporary directory, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
// A setting of the store named by KEST_STORE; "" when unset.
std::string read_setting(const std::string& section, const std::string& key);
void write_file(const std::string& path, const std::string& text, int mode = 0644);

// Poller `from` gives up its leases and poller `to` takes device `guid`
// for a minute, as a poller taking the device over would. On a thread of
// its own, so that a JobFence of the caller's thread does not bind it.
// True when `to` holds it then.
bool hand_lease(const std::string& guid, const std::string& from, const std::string& to);

}  // namespace kest::test
