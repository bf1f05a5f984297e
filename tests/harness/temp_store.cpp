#include "harness/temp_store.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "contracts/kest_store.h"

namespace kest::test {

namespace {
std::string make_temp_dir() {
  std::string tmpl = "/tmp/kest-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}
}  // namespace

TempDir::TempDir() : path_(make_temp_dir()) {}
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TempStore::TempStore() : dir_(make_temp_dir()), path_(dir_ + "/kest.db") {
  if (const char* old = std::getenv("KEST_STORE")) {
    had_env_ = true;
    old_env_ = old;
  }
  setenv("KEST_STORE", path_.c_str(), 1);
}

TempStore::~TempStore() {
  if (had_env_) {
    setenv("KEST_STORE", old_env_.c_str(), 1);
  } else {
    unsetenv("KEST_STORE");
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
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

}  // namespace kest::test
