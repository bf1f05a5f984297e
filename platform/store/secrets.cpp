#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "contracts/kest_utils.h"
#include "store_internal.h"

namespace kest::store {

namespace {

bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::string key_path(const std::string& store_path) {
  return is_pg_uri(store_path) ? kest_key_path() : store_path + ".key";
}

// The key is read only from a regular file of the user's own that nobody
// else can write (not through a symbolic link): a key another user planted
// would let that user read every password sealed with it.
bool read_key(const std::string& path, unsigned char (&key)[crypto_secretbox_KEYBYTES]) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(fd);
    return false;
  }
  ssize_t n = read(fd, key, sizeof key);
  close(fd);
  return n == static_cast<ssize_t>(sizeof key);
}

// Loads the key, creating it on first use. The new key is written to a
// private temporary file and linked into place, so a concurrent reader
// never sees a partial key and two creators agree on one.
bool load_key(const std::string& store_path, unsigned char (&key)[crypto_secretbox_KEYBYTES],
              bool create) {
  const std::string path = key_path(store_path);
  if (read_key(path, key)) return true;
  if (!create) return false;
  std::string tmp = path + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return false;
  fchmod(fd, 0600);
  unsigned char fresh[crypto_secretbox_KEYBYTES];
  crypto_secretbox_keygen(fresh);
  bool wrote =
      write(fd, fresh, sizeof fresh) == static_cast<ssize_t>(sizeof fresh) && fsync(fd) == 0;
  close(fd);
  sodium_memzero(fresh, sizeof fresh);
  // EEXIST: another creator won, and its key is the one read below.
  if (wrote && link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    unlink(tmp.c_str());
    return false;
  }
  unlink(tmp.c_str());
  return read_key(path, key);
}

}  // namespace

bool seal_secret(const std::string& store_path, const std::string& plain, std::string& sealed) {
  if (!sodium_ready()) return false;
  unsigned char key[crypto_secretbox_KEYBYTES];
  if (!load_key(store_path, key, true)) return false;
  std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  randombytes_buf(o, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(o + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), o, key);
  sodium_memzero(key, sizeof key);
  sealed = std::move(out);
  return true;
}

bool open_secret(const std::string& store_path, const std::string& sealed, std::string& plain) {
  if (!sodium_ready()) return false;
  if (sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return false;
  unsigned char key[crypto_secretbox_KEYBYTES];
  if (!load_key(store_path, key, false)) return false;
  const auto* s = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string out(sealed.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()),
                                      s + crypto_secretbox_NONCEBYTES,
                                      sealed.size() - crypto_secretbox_NONCEBYTES, s, key);
  sodium_memzero(key, sizeof key);
  if (rc != 0) {
    sodium_memzero(out.data(), out.size());
    return false;
  }
  kest_wipe(plain);
  plain = std::move(out);
  return true;
}

}  // namespace kest::store
