#include "store_owner.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace kestctl {

namespace {

std::string dir_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

struct Account {
  std::string name;
  gid_t gid;
};

std::optional<Account> account_of(uid_t uid) {
  char buf[16384];
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return std::nullopt;
  return Account{found->pw_name, found->pw_gid};
}

std::string name_of(uid_t uid) {
  std::optional<Account> a = account_of(uid);
  return a ? a->name : "uid " + std::to_string(uid);
}

std::string errno_text() { return std::strerror(errno); }

// The store's files that are there but that this process cannot use (left
// behind by a run as another user, root mostly): named, with the cure,
// rather than SQLite's "unable to open database file" later.
std::string unusable_leftover(const std::string& store_path, uid_t me) {
  for (const std::string& file :
       {store_path, store_path + "-wal", store_path + "-shm", store_path + ".key"}) {
    struct stat st {};
    if (lstat(file.c_str(), &st) != 0) continue;
    if (access(file.c_str(), R_OK | W_OK) == 0) continue;
    const std::string name = name_of(me);
    return file + " belongs to " + name_of(st.st_uid) + ", not to " + name +
           " that owns its directory; make it " + name + "'s (chown " + name + " " + file + ")";
  }
  return "";
}

}  // namespace

std::string become_store_owner(const std::string& store_path) {
  const std::string dir = dir_of(store_path);
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  const uid_t me = geteuid();
  const uid_t owner = st.st_uid;
  if (owner == me) return unusable_leftover(store_path, me);
  const std::string name = name_of(owner);
  if (me != 0) {
    return "the store " + store_path + " belongs to " + name + "; run kestctl as " +
           (owner == 0 ? std::string("root") : name + " or as root");
  }
  // Groups first, while still root; then the group id, then the user id
  // (real, effective and saved: there is no way back).
  const std::optional<Account> account = account_of(owner);
  const gid_t gid = account ? account->gid : st.st_gid;
  if ((account ? initgroups(account->name.c_str(), gid) : setgroups(1, &gid)) != 0) {
    return "cannot take the groups of " + name + ", the owner of " + dir + ": " + errno_text();
  }
  if (setresgid(gid, gid, gid) != 0) {
    return "cannot take the group id of " + name + ", the owner of " + dir + ": " + errno_text();
  }
  if (setresuid(owner, owner, owner) != 0) {
    return "cannot become " + name + ", the owner of " + dir + ": " + errno_text();
  }
  if (geteuid() != owner || getuid() != owner || setuid(0) == 0) {
    return "cannot become " + name + " for good, the owner of " + dir;
  }
  // Its directory may sit where that user cannot reach it (a parent
  // private to root): say so rather than "does not exist".
  if (access(dir.c_str(), W_OK | X_OK) != 0) {
    return "the store directory " + dir + " belongs to " + name + " but " + name +
           " cannot write it: " + errno_text();
  }
  return unusable_leftover(store_path, owner);
}

}  // namespace kestctl
