/*
 * Takes the plain entries for one host and port out of a known_hosts file. It reads the whole file
 * and filters it line by line. Only when some line matched does it write the result to a temporary
 * file beside the old one and rename that over it. Comment lines, blank lines and lines that
 * cannot be split into hosts and key stay unchanged.
 */
#include "known_hosts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

namespace kest::ssh {
namespace {

std::string system_error(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Reads until end of file, retrying a read cut short by a signal.
bool read_all(int fd, std::string& text) {
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// Loops over partial writes and retries after EINTR.
bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int forget_host_key(const std::string& path, const std::string& host, int port,
                    std::string& error) {
  // With O_NOFOLLOW, a symbolic link at `path` makes the open fail, which is reported as an error.
  // Only ENOENT counts as nothing to remove.
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) {
    if (errno == ENOENT) return 0;
    error = system_error("cannot read", path);
    return -1;
  }
  struct stat st {};
  std::string text;
  // `st` supplies the owner and mode for the replacement file.
  const bool read_ok = ::fstat(in, &st) == 0 && read_all(in, text);
  ::close(in);
  if (!read_ok) {
    error = system_error("cannot read", path);
    return -1;
  }
  // Example: host "h" at port 2222 matches "[h]:2222"; at port 22 it matches both "h" and
  // "[h]:22".
  const std::string name = port == 22 ? host : "[" + host + "]:" + std::to_string(port);
  const std::string also = "[" + host + "]:22";  // the same host at 22, spelt out
  int removed = 0;
  std::string kept;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // "[@marker ]hosts keytype key [comment]"; comments and blank lines stay.
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') {
      kept += line + "\n";
      continue;
    }
    std::size_t hosts_at = first;
    if (line[first] == '@')
      hosts_at = line.find_first_not_of(" \t", line.find_first_of(" \t", first));
    const std::size_t hosts_end =
        hosts_at == std::string::npos ? std::string::npos : line.find_first_of(" \t", hosts_at);
    // A line of a single field has no key after its hosts, so it is kept as it is.
    if (hosts_at == std::string::npos || hosts_end == std::string::npos) {
      kept += line + "\n";
      continue;
    }
    std::string others;
    bool matched = false;
    std::istringstream names(line.substr(hosts_at, hosts_end - hosts_at));
    for (std::string n; std::getline(names, n, ',');) {
      if (n == name || (port == 22 && n == also)) {
        matched = true;
        continue;
      }
      // The remaining names keep their order.
      others += (others.empty() ? "" : ",") + n;
    }
    if (!matched) {
      kept += line + "\n";
      continue;
    }
    ++removed;
    // A line naming only this host is dropped. Otherwise its marker, key type, key and comment
    // stay around the shortened hosts list. `removed` counts lines, not names.
    if (!others.empty()) kept += line.substr(0, hosts_at) + others + line.substr(hosts_end) + "\n";
  }
  // With nothing matched, the file is not touched, even when its last line lacks a newline.
  if (removed == 0) return 0;
  // A file beside it, with the owner and mode of the old one before it
  // holds anything, then put in its place.
  std::string temp = path + ".XXXXXX";
  // mkostemp fills in the XXXXXX of `temp` in place, so `temp` then names the real file for rename
  // and unlink.
  const int out = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) {
    error = system_error("cannot write beside", path);
    return -1;
  }
  // Owner and mode are set before any content is written, and fsync runs before the rename, so the
  // new contents are on disk when the new file takes the old name.
  const bool ok = ::fchown(out, st.st_uid, st.st_gid) == 0 &&
                  ::fchmod(out, st.st_mode & 07777) == 0 && write_all(out, kept) &&
                  ::fsync(out) == 0;
  // close may change errno, so the errno of the failed step is kept.
  const int saved = errno;
  ::close(out);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    // When every step succeeded, the failure came from rename and its errno stands; otherwise the
    // saved errno is put back.
    if (ok)
      error = system_error("cannot replace", path);
    else {
      errno = saved;
      error = system_error("cannot write", temp);
    }
    ::unlink(temp.c_str());
    return -1;
  }
  // Lines that were dropped or shortened.
  return removed;
}

}  // namespace kest::ssh
