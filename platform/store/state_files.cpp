// Ownership and mode checks of the daemon's state: the store's directory,
// the store, its key, the SSH directory, known_hosts and the login key.
// Another user who could write any of them could read every password (the
// store with its key) or plant a host key the daemon then trusts with one.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "contracts/kest_store.h"

namespace {

std::string user_name(uid_t uid) {
  char buf[4096];
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) return found->pw_name;
  return "uid " + std::to_string(uid);
}

std::string dir_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string kest_check_private_path(const std::string& path, bool directory) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return "";
    return path + ": " + std::strerror(errno);
  }
  if (S_ISLNK(st.st_mode)) return path + " is a symbolic link; it must be the file itself";
  if (directory && !S_ISDIR(st.st_mode)) return path + " is not a directory";
  if (!directory && !S_ISREG(st.st_mode)) return path + " is not a regular file";
  if (st.st_uid != ::geteuid()) {
    return path + " belongs to " + user_name(st.st_uid) + ", not to " + user_name(::geteuid()) +
           " that the daemon runs as";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return path + " is writable by " +
           ((st.st_mode & S_IWOTH) != 0 ? std::string("others") : std::string("its group")) +
           "; only its owner may write it (chmod go-w)";
  }
  return "";
}

std::string kest_check_state_files() {
  const std::string anchor = kest_state_anchor();
  const std::string key = kest_key_path();
  for (const auto& [path, directory] :
       {std::pair<std::string, bool>{dir_of(anchor), true}, {anchor, false}, {key, false}}) {
    std::string problem = kest_check_private_path(path, directory);
    if (!problem.empty()) return problem;
  }
  std::string dir, aux;
  kest_get_ssh_dir_path(dir, aux);
  for (const auto& [path, directory] :
       {std::pair<std::string, bool>{dir, true}, {aux, false}, {dir + "/id_dsa", false}}) {
    std::string problem = kest_check_private_path(path, directory);
    if (!problem.empty()) return problem;
  }
  return "";
}
