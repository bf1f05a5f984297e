// Clients of the /metrics endpoint on loopback, for its tests and its
// benchmark: a scrape bounded in time, and clients that hold connections
// without ever completing a request.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kest::test {

// A TCP connection to 127.0.0.1:`port`, or -1. The connect is bounded by
// `bound` (a full listen backlog would otherwise keep it retrying for
// minutes).
inline int connect_loopback(int port, std::chrono::milliseconds bound) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(bound.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((bound.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// GET /metrics from 127.0.0.1:`port`, all of it (connecting, sending,
// reading to the server's close) within `bound`. The body when the answer
// is "200 OK"; nothing on any failure or when the time is up.
inline std::optional<std::string> scrape(int port, std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + bound;
  const int fd = connect_loopback(port, bound);
  if (fd < 0) return std::nullopt;
  const std::string request =
      "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string answer;
  bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size());
  while (ok) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
      ok = false;
      break;
    }
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      ok = errno == EINTR;
      continue;
    }
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::size_t body = answer.find("\r\n\r\n");
  if (!ok || answer.rfind("HTTP/1.1 200 ", 0) != 0 || body == std::string::npos) {
    return std::nullopt;
  }
  return answer.substr(body + 4);
}

// Connections to 127.0.0.1:`port` that never complete a request: `idle`
// ones connect and send nothing; `slow` ones send a request one byte every
// 100 ms, a header line too long ever to end while a test runs. The
// constructor opens them all and sends each slow one its first byte; a
// thread of their own then keeps them up until the destructor closes them.
// A connection the server closes is counted, and with `reconnect` opened
// again at once (a siege that lasts), else left closed.
//
// Thread safety: the counts may be read from any thread; everything else
// is the thread's alone once the constructor has returned.
class StallingClients {
 public:
  StallingClients(int port, int idle, int slow, bool reconnect)
      : port_(port), reconnect_(reconnect) {
    for (int i = 0; i < idle + slow; ++i) {
      Conn c;
      c.slow = i >= idle;
      if (!open(c)) ++unopened_;
      conns_.push_back(c);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~StallingClients() {
    stop_.store(true);
    thread_.join();
    for (Conn& c : conns_) {
      if (c.fd >= 0) ::close(c.fd);
    }
  }
  StallingClients(const StallingClients&) = delete;
  StallingClients& operator=(const StallingClients&) = delete;

  // Every connection was opened once (and every slow one sent a byte).
  bool all_opened() const { return unopened_ == 0; }
  int closed_idle() const { return closed_idle_.load(); }
  int closed_slow() const { return closed_slow_.load(); }

 private:
  struct Conn {
    int fd = -1;
    bool slow = false;
    std::size_t sent = 0;  // bytes of the request sent (slow ones)
  };

  static const std::string& request() {
    static const std::string text = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " +
                                    std::string(8000, 'a');  // 800 s at 10 bytes/s
    return text;
  }

  bool open(Conn& c) {
    c.fd = connect_loopback(port_, std::chrono::seconds(2));
    c.sent = 0;
    if (c.fd >= 0 && (!c.slow || drip(c))) return true;
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    return false;
  }

  // Sends the next byte of a slow connection's request; false when the
  // connection is gone.
  static bool drip(Conn& c) {
    if (c.sent >= request().size()) return true;
    const ssize_t n = ::send(c.fd, request().data() + c.sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == 1) {
      ++c.sent;
      return true;
    }
    return n < 0 && (errno == EAGAIN || errno == EINTR);
  }

  // Reads what the server sent (an error page); false once it closed.
  static bool still_open(const Conn& c) {
    char buf[4096];
    while (true) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n == 0) return false;
      return errno == EAGAIN || errno == EINTR;
    }
  }

  void closed(Conn& c) {
    ::close(c.fd);
    c.fd = -1;
    (c.slow ? closed_slow_ : closed_idle_).fetch_add(1);
    if (reconnect_) open(c);
  }

  void run() {
    using Clock = std::chrono::steady_clock;
    Clock::time_point next_drip = Clock::now() + std::chrono::milliseconds(100);
    while (!stop_.load()) {
      std::vector<pollfd> fds;
      std::vector<Conn*> of;
      for (Conn& c : conns_) {
        if (c.fd < 0) continue;
        fds.push_back({c.fd, POLLIN | POLLRDHUP, 0});
        of.push_back(&c);
      }
      const auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(next_drip - Clock::now());
      ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait.count())));
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents != 0 && !still_open(*of[i])) closed(*of[i]);
      }
      if (Clock::now() < next_drip) continue;
      next_drip += std::chrono::milliseconds(100);
      for (Conn& c : conns_) {
        if (c.fd < 0) {
          if (reconnect_) open(c);  // the server refused it before: try again
        } else if (c.slow && !drip(c)) {
          closed(c);
        }
      }
    }
  }

  const int port_;
  const bool reconnect_;
  std::vector<Conn> conns_;
  std::atomic<bool> stop_{false};
  int unopened_ = 0;  // set by the constructor only
  std::atomic<int> closed_idle_{0};
  std::atomic<int> closed_slow_{0};
  std::thread thread_;
};

}  // namespace kest::test
