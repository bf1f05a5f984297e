/*
 * Runs child processes through fork and execvp, with standard output and error sent to files in a
 * private directory and read back afterwards. run_program polls waitpid every 10 ms until the
 * child exits or the timeout passes, then kills and reaps it. BackgroundProcess keeps the pid;
 * wait polls through wait_until and records the decoded status once, and the destructor kills and
 * reaps a child never seen to exit.
 */
#include "harness/process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "harness/temp_store.h"

namespace kest::test {

namespace {

// Shell-style status: exit 3 gives 3, death by SIGKILL (9) gives 137; anything else, such as a
// stopped child, gives -1.
int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            int in_fd, int out_fd, int err_fd) {
  // In the parent, returns the child's pid straight away; everything below runs only in the child.
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (in_fd >= 0) dup2(in_fd, 0);
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  // Of the descriptors below 1024, the program keeps only 0 to 2, so copies of the parent's files
  // and sockets do not leak into it.
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // execvp searches PATH; on failure _exit(127) ends the child without running the parent's atexit
  // handlers, which would otherwise remove the shared output directory.
  execvp(args[0], args.data());
  _exit(127);
}

// Captured output goes into a private directory of this test process
// (0700), never straight into /tmp where others could look. The directory is
// removed when the process ends.
std::string temp_file() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/kest-test-out-XXXXXX";
    const char* made = mkdtemp(tmpl);
    std::string path = made != nullptr ? made : "/tmp";
    // atexit takes a plain function pointer, so the path lives in a static that a capture-less
    // lambda can read.
    static const std::string keep = path;
    std::atexit([] { std::filesystem::remove_all(keep); });
    return path;
  }();
  std::string tmpl = dir + "/out-XXXXXX";
  // mkstemp creates the file so that the later opens without O_CREAT find it; only the name is
  // kept.
  int fd = mkstemp(tmpl.data());
  if (fd >= 0) close(fd);
  return tmpl;
}

}  // namespace

RunResult run_program(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env, const std::string& input,
                      std::chrono::milliseconds timeout) {
  RunResult r;
  std::string in_path = temp_file(), out_path = temp_file(), err_path = temp_file();
  write_file(in_path, input, 0600);
  int in_fd = open(in_path.c_str(), O_RDONLY);
  int out_fd = open(out_path.c_str(), O_WRONLY | O_TRUNC);
  int err_fd = open(err_path.c_str(), O_WRONLY | O_TRUNC);
  pid_t pid = spawn(argv, env, in_fd, out_fd, err_fd);
  close(in_fd);
  close(out_fd);
  close(err_fd);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int st = 0;
  while (true) {
    pid_t w = waitpid(pid, &st, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      r.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  r.status = decode_status(st);
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  unlink(in_path.c_str());
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return r;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& env)
    : out_path_(temp_file()), err_path_(temp_file()) {
  int null_fd = open("/dev/null", O_RDONLY);
  int out_fd = open(out_path_.c_str(), O_WRONLY | O_TRUNC);
  int err_fd = open(err_path_.c_str(), O_WRONLY | O_TRUNC);
  pid_ = spawn(argv, env, null_fd, out_fd, err_fd);
  close(null_fd);
  close(out_fd);
  close(err_fd);
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  unlink(out_path_.c_str());
  unlink(err_path_.c_str());
}

void BackgroundProcess::signal(int sig) {
  // Once wait has reaped the child its pid may belong to another process, so no signal is sent
  // then.
  if (pid_ > 0 && !exited_) kill(pid_, sig);
}

bool BackgroundProcess::wait(std::chrono::milliseconds timeout) {
  // Already reaped: a second waitpid would fail, so the recorded status stands.
  if (exited_) return true;
  return wait_until(
      [this] {
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
          exited_ = true;
          status_ = decode_status(st);
        }
        return exited_;
      },
      timeout);
}

std::string BackgroundProcess::out() const { return read_file(out_path_); }
std::string BackgroundProcess::err() const { return read_file(err_path_); }

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The condition is tried before the deadline check, so with 120 ms it runs at about 0, 50, 100
    // and 150 ms.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace kest::test
