/*
 * Starts a headless Chromium child whose descriptors 3 and 4 are pipes, and drives it with
 * NUL-terminated JSON commands. call sends a numbered command and reads messages until the answer
 * with that id comes. Every other message goes to take_event, which records the open page's load,
 * exceptions, console errors and network results. open must come before evaluate, wait_for and
 * screenshot_png, since it sets the session that page commands are sent to, and each open clears
 * what was recorded. call, open and wait_for all read through read_message and its shared buffer_,
 * so each message is taken once.
 */
#include "headless_chromium.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <stdexcept>
#include <thread>

namespace kest::test {

namespace {

using Clock = std::chrono::steady_clock;

// A pipe write may take only part of the data, so this loops until every byte is written. A result
// of zero, or an error other than EINTR, means the browser's end is gone.
void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("chromium: the DevTools pipe is closed");
    done += static_cast<std::size_t>(n);
  }
}

// "text (url:line)" of an exception or a log entry.
std::string where(const std::string& text, const nlohmann::json& at) {
  std::string out = text;
  const std::string url = at.value("url", "");
  if (!url.empty()) {
    out += " (" + url;
    if (at.contains("lineNumber")) out += ":" + std::to_string(at["lineNumber"].get<int>() + 1);
    out += ")";
  }
  return out;
}

}  // namespace

// Collects 6 bits per character and emits a byte whenever 8 are pending. For "TWE=", T, W and E
// give 19, 22 and 4; W completes 'M' and E completes 'a', while the 2 bits left over and the '='
// are dropped. Bits shifted out of the unsigned top do not matter, since only the lowest count+8
// are read.
std::string base64_decode(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  // Four characters carry three bytes, so this is an upper bound when padding is present.
  out.reserve(text.size() / 4 * 3);
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) continue;  // padding, line breaks
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

HeadlessChromium::HeadlessChromium(int width, int height) {
  int commands[2];
  int answers[2];
  // Both pipes are close-on-exec, so the browser keeps only the ends that are duplicated below,
  // because copies made by dup2 and F_DUPFD do not inherit that flag.
  if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0) {
    throw std::runtime_error("chromium: no pipe");
  }
  const std::vector<std::string> argv{
      "/usr/bin/chromium",
      "--headless",
      "--no-sandbox",  // as root
      "--disable-gpu",
      "--remote-debugging-pipe",
      "--user-data-dir=" + dir_.path() + "/profile",
      "--window-size=" + std::to_string(width) + "," + std::to_string(height),
      "--hide-scrollbars",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-extensions",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-default-apps",
      "--mute-audio",
      "--proxy-server=127.0.0.1:9",
      "--proxy-bypass-list=127.0.0.0/8",
      "about:blank",
  };
  const std::string log_path = dir_.path() + "/stderr";
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_ = fork();
  if (pid_ == 0) {
    // A process group of its own, so that its renderers go with it; and
    // gone with the test process.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(null_fd, 0);
    dup2(log_fd, 1);
    dup2(log_fd, 2);
    // Out of the way first: either end may be descriptor 3 or 4 already.
    const int in = fcntl(commands[0], F_DUPFD, 10);
    const int out = fcntl(answers[1], F_DUPFD, 10);
    // These copies, like 0 to 2, survive execv, while the close-on-exec originals close.
    dup2(in, 3);
    dup2(out, 4);
    // Drops every other inherited descriptor below 1024, including the temporary copies at 10 and
    // above.
    for (int fd = 5; fd < 1024; ++fd) close(fd);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv failed. _exit skips the parent's atexit handlers and stdio buffers
    // copied by fork.
    _exit(127);
  }
  // The parent drops the child's ends, so a read on from_browser_ sees end-of-file once the
  // browser exits.
  close(log_fd);
  close(null_fd);
  close(commands[0]);
  close(answers[1]);
  to_browser_ = commands[1];
  from_browser_ = answers[0];
  if (pid_ < 0) throw std::runtime_error("chromium: cannot fork");
  // The browser answers once it is up.
  try {
    // The first answer shows the browser is ready. On failure its stderr is appended to the
    // message.
    call("Browser.getVersion", {}, true);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(e.what()) + "\n" + log());
  }
}

HeadlessChromium::~HeadlessChromium() {
  if (pid_ > 0) {
    try {
      call("Browser.close", {}, true);
    } catch (const std::exception&) {
      // It is killed below.
    }
    int st = 0;
    bool reaped = false;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // Polls every 50 ms, for at most 10 seconds, for the browser to exit after Browser.close.
    while (!(reaped = waitpid(pid_, &st, WNOHANG) == pid_) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Whatever is left of its group (renderers, the zygote).
    kill(-pid_, SIGKILL);
    // After SIGKILL this blocking wait returns promptly.
    if (!reaped) waitpid(pid_, &st, 0);
  }
  if (to_browser_ >= 0) close(to_browser_);
  if (from_browser_ >= 0) close(from_browser_);
}

std::string HeadlessChromium::log() const { return read_file(dir_.path() + "/stderr"); }

// One read may hold part of a message or several messages, so any bytes after the first NUL stay
// in buffer_ for the next call.
bool HeadlessChromium::read_message(nlohmann::json& message, Clock::time_point deadline) {
  while (true) {
    const std::size_t end = buffer_.find('\0');
    if (end != std::string::npos) {
      message = nlohmann::json::parse(buffer_.substr(0, end));
      buffer_.erase(0, end + 1);
      return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{from_browser_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[65536];
    const ssize_t n = read(from_browser_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // A read of zero is end-of-file: the browser closed its end.
    if (n <= 0) throw std::runtime_error("chromium: the DevTools pipe is closed");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

nlohmann::json HeadlessChromium::call(const std::string& method, const nlohmann::json& params,
                                      bool browser) {
  // The id is unique per call and is how the answer is told apart from events.
  const int id = ++next_id_;
  nlohmann::json command{{"id", id}, {"method", method}};
  command["params"] = params.is_null() ? nlohmann::json::object() : params;
  if (!browser) command["sessionId"] = session_;
  write_all(to_browser_, command.dump() + std::string(1, '\0'));
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  nlohmann::json message;
  while (read_message(message, deadline)) {
    // Events carry no id and fall to -1, so they are recorded and the wait goes on.
    if (message.value("id", -1) != id) {
      take_event(message);
      continue;
    }
    if (message.contains("error")) {
      throw std::runtime_error("chromium: " + method + ": " + message["error"].dump());
    }
    return message["result"];
  }
  throw std::runtime_error("chromium: no answer to " + method);
}

void HeadlessChromium::take_event(const nlohmann::json& message) {
  // Messages from other sessions, such as a tab that was closed, are ignored.
  if (!message.contains("method") || message.value("sessionId", "") != session_) return;
  const std::string method = message["method"];
  const nlohmann::json& p = message["params"];
  if (method == "Page.loadEventFired") {
    loaded_ = true;
  } else if (method == "Runtime.exceptionThrown") {
    const auto& d = p["exceptionDetails"];
    std::string text = d.value("text", "exception");
    if (d.contains("exception")) text += " " + d["exception"].value("description", "");
    events_.exceptions.push_back(where(text, d));
  } else if (method == "Runtime.consoleAPICalled") {
    const std::string type = p.value("type", "");
    if (type != "error" && type != "assert") return;
    std::string text = "console." + type + ":";
    for (const auto& a : p["args"]) {
      // Primitive arguments carry "value" and are dumped as JSON, so console.error("x", 1) gives:
      // console.error: "x" 1.
      text += " " + (a.contains("value") ? a["value"].dump() : a.value("description", ""));
    }
    events_.console_errors.push_back(text);
  } else if (method == "Log.entryAdded") {
    if (p["entry"].value("level", "") == "error") {
      events_.console_errors.push_back(where(p["entry"].value("text", ""), p["entry"]));
    }
  } else if (method == "Network.requestWillBeSent") {
    // Remembered because Network.loadingFailed carries only the requestId.
    request_urls_[p.value("requestId", "")] = p["request"].value("url", "");
  } else if (method == "Network.responseReceived") {
    // A later answer for the same URL overwrites the earlier status.
    events_.responses[p["response"].value("url", "")] = p["response"].value("status", 0);
  } else if (method == "Network.loadingFailed") {
    // A request the page itself called off (a graph asking again) is no
    // failure of the server's.
    if (p.value("canceled", false)) return;
    // An unknown requestId gives an empty URL through operator[].
    events_.failed.push_back(request_urls_[p.value("requestId", "")] + ": " +
                             p.value("errorText", ""));
  }
}

void HeadlessChromium::open(const std::string& url, std::chrono::milliseconds timeout) {
  if (!target_.empty()) call("Target.closeTarget", {{"targetId", target_}}, true);
  events_ = {};
  request_urls_.clear();
  loaded_ = false;
  // The tab starts blank so that the domains can be enabled before navigation, and no early event
  // of the page is missed.
  target_ = call("Target.createTarget", {{"url", "about:blank"}}, true)["targetId"];
  session_ =
      call("Target.attachToTarget", {{"targetId", target_}, {"flatten", true}}, true)["sessionId"];
  for (const char* domain : {"Runtime.enable", "Page.enable", "Network.enable", "Log.enable"}) {
    call(domain);
  }
  // The load event of about:blank may come; only the page's counts.
  loaded_ = false;
  // Default parameters address the new session.
  const auto navigated = call("Page.navigate", {{"url", url}});
  if (navigated.contains("errorText")) {
    throw std::runtime_error("chromium: " + url + ": " + navigated["errorText"].dump());
  }
  const auto deadline = Clock::now() + timeout;
  nlohmann::json message;
  // Events are taken as they come until Page.loadEventFired sets loaded_.
  while (!loaded_) {
    if (!read_message(message, deadline)) {
      throw std::runtime_error("chromium: " + url + " not loaded in time");
    }
    take_event(message);
  }
}

nlohmann::json HeadlessChromium::evaluate(const std::string& expression) {
  const auto r =
      call("Runtime.evaluate",
           {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
  if (r.contains("exceptionDetails")) {
    throw std::runtime_error("chromium: " + expression + ": " + r["exceptionDetails"].dump());
  }
  // A result without "value", such as undefined, becomes JSON null.
  return r["result"].value("value", nlohmann::json());
}

bool HeadlessChromium::wait_for(const std::string& expression, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // Boolean() makes any truthy value count. The comparison is against JSON true.
    if (evaluate("Boolean(" + expression + ")") == true) return true;
    // The time is checked after evaluating, so even a zero timeout evaluates once.
    if (Clock::now() > deadline) return false;
    // Take the events meanwhile (and wait a little).
    nlohmann::json message;
    const auto until = Clock::now() + std::chrono::milliseconds(100);
    while (read_message(message, until)) take_event(message);
  }
}

std::string HeadlessChromium::screenshot_png() {
  // A window as tall as the page for the shot, so that what is fixed to
  // the window's bottom (a toolbar) is at the page's.
  const auto size = call("Page.getLayoutMetrics")["cssContentSize"];
  call("Emulation.setDeviceMetricsOverride",
       {{"width", static_cast<int>(std::ceil(size["width"].get<double>()))},
        {"height", static_cast<int>(std::ceil(size["height"].get<double>()))},
        {"deviceScaleFactor", 1},
        {"mobile", false}});
  const auto shot = call("Page.captureScreenshot", {{"format", "png"}});
  // Restores the window size given to the constructor for later evaluations.
  call("Emulation.clearDeviceMetricsOverride");
  return base64_decode(shot["data"].get<std::string>());
}

}  // namespace kest::test
