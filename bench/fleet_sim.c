/* A simulated Linux device behind a fleet sshd (its ForceCommand): the
 * fixture format of tests/platform/device_sim.py, in C so that a fleet of
 * 200 devices does not spend its CPU on interpreter start-ups.
 *
 *     fleet_sim FIXDIR DEVDIR [passthrough]
 *
 * passthrough: a command line without fixture is run by /bin/sh on this
 * machine (for clients such as Ansible that send their own commands).
 * FIXDIR  fixtures shared by every device: <sha256 of the command line>.out
 *         (standard output, verbatim), optional .err and .rc files.
 * DEVDIR  this device's own state:
 *   faults        one rule a line, "<fault> [<number>]", optionally followed
 *                 by a tab and the exact command line it applies to; the
 *                 first matching rule wins (as device_sim.py):
 *                   hang [s]      no output for s seconds (default 300); ends
 *                                 early when the client closes the channel
 *                   freeze        SIGSTOP this session's sshd
 *                   drop          partial output, then SIGKILL the session's sshd
 *                   oversize [n]  n bytes (default 50000) of numbered lines
 *                   garbage       binary bytes with a zero byte inside
 *                   fail          nothing on stdout, a message on stderr, exit 1
 *                   slow [s]      answer normally after s seconds (default 5)
 *   commands.log  every command line received, hex-encoded, one a line
 *   pids/         one file per process that may outlive its session (hang,
 *                 frozen sshd), for the fleet's clean-up
 *
 * A command line that says "sleep N" is answered after N seconds, as the
 * real command would take: the cycle's two-sample commands cost their
 * second on a simulated device too.
 *
 * Built with: cc -O2 -o fleet_sim fleet_sim.c -lsodium
 */
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static const char kGarbage[] = "\xff\xfe\x1b[31mgarbage\x01\x02\x03\xc3(";

static void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= (size_t)w;
  }
}

/* Whole file into a malloc'd buffer; NULL when it cannot be read. */
static char* slurp(const char* path, size_t* len) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NULL;
  /* Read to the end of file, not to st_size: /proc files report size 0. */
  size_t cap = 4096, got = 0;
  char* buf = malloc(cap + 1);
  while (buf != NULL) {
    if (got == cap) {
      char* bigger = realloc(buf, 2 * cap + 1);
      if (bigger == NULL) {
        free(buf);
        buf = NULL;
        break;
      }
      buf = bigger;
      cap *= 2;
    }
    ssize_t r = read(fd, buf + got, cap - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += (size_t)r;
  }
  close(fd);
  if (buf != NULL) buf[got] = '\0';
  if (len != NULL) *len = got;
  return buf;
}

/* Sleeps `seconds`, returning early when the reader of standard output has
 * gone (the client closed the channel): a write end of a pipe or socket
 * whose peer closed reports POLLERR/POLLHUP even with no events asked. */
static void quiet_wait(double seconds) {
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    double left = seconds - ((double)(now.tv_sec - start.tv_sec) +
                             (double)(now.tv_nsec - start.tv_nsec) / 1e9);
    if (left <= 0) return;
    struct pollfd p = {.fd = 1, .events = 0, .revents = 0};
    int ms = left > 1.0 ? 1000 : (int)(left * 1000) + 1;
    if (poll(&p, 1, ms) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
  }
}

static pid_t parent_of(pid_t pid, char* comm, size_t comm_size) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  char* stat = slurp(path, NULL);
  if (stat == NULL) return -1;
  char* open_paren = strchr(stat, '(');
  char* close_paren = strrchr(stat, ')');
  pid_t ppid = -1;
  if (open_paren != NULL && close_paren != NULL && close_paren > open_paren) {
    size_t n = (size_t)(close_paren - open_paren - 1);
    if (n >= comm_size) n = comm_size - 1;
    memcpy(comm, open_paren + 1, n);
    comm[n] = '\0';
    char state;
    int pp;
    if (sscanf(close_paren + 2, "%c %d", &state, &pp) == 2) ppid = pp;
  }
  free(stat);
  return ppid;
}

/* The sshd process that serves this session. */
static pid_t sshd_ancestor(void) {
  pid_t pid = getppid();
  while (pid > 1) {
    char comm[64] = "";
    pid_t pp = parent_of(pid, comm, sizeof comm);
    if (memcmp(comm, "sshd", 4) == 0) return pid;
    if (pp <= 0) break;
    pid = pp;
  }
  return getppid();
}

static void note_pid(const char* devdir, pid_t pid) {
  char path[4096];
  snprintf(path, sizeof path, "%s/pids/%d", devdir, (int)pid);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd >= 0) {
    dprintf(fd, "%d\n", (int)pid);
    close(fd);
  }
}

static void forget_pid(const char* devdir, pid_t pid) {
  char path[4096];
  snprintf(path, sizeof path, "%s/pids/%d", devdir, (int)pid);
  unlink(path);
}

static void log_command(const char* devdir, const char* cmd) {
  char path[4096];
  snprintf(path, sizeof path, "%s/commands.log", devdir);
  size_t n = strlen(cmd);
  char* line = malloc(2 * n + 2);
  if (line == NULL) return;
  static const char hex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    line[2 * i] = hex[(unsigned char)cmd[i] >> 4];
    line[2 * i + 1] = hex[(unsigned char)cmd[i] & 15];
  }
  line[2 * n] = '\n';
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) {
    write_all(fd, line, 2 * n + 1); /* one write: lines of parallel sessions stay whole */
    close(fd);
  }
  free(line);
}

/* The first rule of DEVDIR/faults that matches `cmd`: its name in `fault`
 * and its number in `*arg` (-1 when none). False when no rule matches. */
static int find_fault(const char* devdir, const char* cmd, char* fault, size_t fault_size,
                      long* arg) {
  char path[4096];
  snprintf(path, sizeof path, "%s/faults", devdir);
  char* text = slurp(path, NULL);
  if (text == NULL) return 0;
  int found = 0;
  for (char* line = text; line != NULL && *line != '\0' && !found;) {
    char* next = strchr(line, '\n');
    if (next != NULL) *next++ = '\0';
    char* tab = strchr(line, '\t');
    if (tab != NULL) *tab = '\0';
    char name[32] = "";
    long number = -1;
    int words = sscanf(line, "%31s %ld", name, &number);
    if (words >= 1 && (tab == NULL || strcmp(tab + 1, cmd) == 0)) {
      snprintf(fault, fault_size, "%s", name);
      *arg = words >= 2 ? number : -1;
      found = 1;
    }
    line = next;
  }
  free(text);
  return found;
}

/* Seconds that the real command line would sleep: the sum of its
 * "sleep N" words. */
static long command_sleep_seconds(const char* cmd) {
  long total = 0;
  for (const char* p = strstr(cmd, "sleep "); p != NULL; p = strstr(p + 6, "sleep ")) {
    if (p != cmd && !(isspace((unsigned char)p[-1]) || p[-1] == '&' || p[-1] == ';')) continue;
    char* end = NULL;
    long n = strtol(p + 6, &end, 10);
    if (end != p + 6 && n > 0 && n < 3600) total += n;
  }
  return total;
}

static int answer_from_fixture(const char* fixdir, const char* cmd, int passthrough) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, (const unsigned char*)cmd, strlen(cmd));
  char base[4096];
  int n = snprintf(base, sizeof base, "%s/", fixdir);
  for (size_t i = 0; i < sizeof digest; ++i) n += snprintf(base + n, sizeof base - (size_t)n, "%02x", digest[i]);
  char path[4200];
  snprintf(path, sizeof path, "%s.out", base);
  size_t out_len = 0;
  char* out = slurp(path, &out_len);
  if (out == NULL && passthrough) {
    /* A command line without fixture runs for real (e.g. Ansible's modules). */
    execl("/bin/sh", "sh", "-c", cmd, (char*)NULL);
    return 127;
  }
  if (out == NULL) {
    static const char msg[] = "fleet_sim: no fixture for this command line\n";
    write_all(2, msg, sizeof msg - 1);
    return 127;
  }
  long sleep_s = command_sleep_seconds(cmd);
  if (sleep_s > 0) quiet_wait((double)sleep_s);
  snprintf(path, sizeof path, "%s.err", base);
  size_t err_len = 0;
  char* err = slurp(path, &err_len);
  if (err != NULL) write_all(2, err, err_len);
  free(err);
  int rc = 0;
  snprintf(path, sizeof path, "%s.rc", base);
  char* rc_text = slurp(path, NULL);
  if (rc_text != NULL) rc = atoi(rc_text);
  free(rc_text);
  write_all(1, out, out_len);
  free(out);
  return rc;
}

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && strcmp(argv[3], "passthrough") == 0)) {
    fprintf(stderr, "usage: fleet_sim FIXDIR DEVDIR [passthrough] (as an sshd ForceCommand)\n");
    return 2;
  }
  const char* fixdir = argv[1];
  const char* devdir = argv[2];
  const char* cmd = getenv("SSH_ORIGINAL_COMMAND");
  if (cmd == NULL) {
    fprintf(stderr, "fleet_sim: interactive sessions are not simulated\n");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  if (sodium_init() < 0) return 1;
  log_command(devdir, cmd);

  char fault[32];
  long arg = -1;
  if (find_fault(devdir, cmd, fault, sizeof fault, &arg)) {
    if (strcmp(fault, "hang") == 0) {
      note_pid(devdir, getpid());
      quiet_wait(arg >= 0 ? (double)arg : 300.0);
      forget_pid(devdir, getpid());
      return 0;
    }
    if (strcmp(fault, "freeze") == 0) {
      pid_t sshd = sshd_ancestor();
      note_pid(devdir, sshd);
      kill(sshd, SIGSTOP);
      return 0;
    }
    if (strcmp(fault, "drop") == 0) {
      static const char partial[] = "partial output before the connection drops\n";
      write_all(1, partial, sizeof partial - 1);
      usleep(200 * 1000);
      kill(sshd_ancestor(), SIGKILL);
      return 0;
    }
    if (strcmp(fault, "oversize") == 0) {
      long size = arg >= 0 ? arg : 50000;
      char line[101];
      for (long i = 0, done = 0; done < size; ++i) {
        snprintf(line, sizeof line, "%07ld ", i);
        memset(line + 8, 'x', 91);
        line[99] = '\n';
        long take = size - done < 100 ? size - done : 100;
        write_all(1, line, (size_t)take);
        done += take;
      }
      return 0;
    }
    if (strcmp(fault, "garbage") == 0) {
      char buf[512];
      size_t n = sizeof kGarbage - 1;
      memcpy(buf, kGarbage, n);
      for (int b = 1; b < 256; ++b) buf[n++] = (char)b;
      memcpy(buf + n, "\0after-zero\n", 12);
      n += 12;
      write_all(1, buf, n);
      return 0;
    }
    if (strcmp(fault, "fail") == 0) {
      static const char msg[] = "fleet_sim: injected failure\n";
      write_all(2, msg, sizeof msg - 1);
      return 1;
    }
    if (strcmp(fault, "slow") == 0) {
      quiet_wait(arg >= 0 ? (double)arg : 5.0);
    }
  }
  return answer_from_fixture(fixdir, cmd, argc == 4);
}
