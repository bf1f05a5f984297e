// Headless Chromium (Debian's chromium) for tests that load a web page and
// look at what it did: uncaught JavaScript exceptions, console errors, every
// request and its answer, the page's DOM, and a screenshot. It is driven
// over the DevTools protocol on a pipe (--remote-debugging-pipe: one JSON
// message per NUL-terminated chunk, commands on the browser's descriptor 3,
// answers and events on its descriptor 4), so nothing but the pages it
// loads listens or connects.
//
// Traffic stays on loopback: any address outside 127.0.0.0/8 goes to a
// proxy on 127.0.0.1:9 that nothing answers, and background networking
// (updates, sync, metrics) is off.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness/temp_store.h"

namespace kest::test {

// What a page did since it was opened.
struct PageEvents {
  std::vector<std::string> exceptions;      // uncaught exceptions, with where they were thrown
  std::vector<std::string> console_errors;  // console.error()s and the browser's own errors
  std::map<std::string, int> responses;     // URL -> HTTP status, every answer the page got
  std::vector<std::string> failed;          // "URL: reason" of requests that got no answer
};

class HeadlessChromium {
 public:
  // Starts /usr/bin/chromium with a fresh profile and a window of
  // `width` x `height` CSS pixels; throws std::runtime_error when it
  // cannot.
  HeadlessChromium(int width, int height);
  // Closes the browser, and kills what is left of it.
  ~HeadlessChromium();
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  // Opens `url` in a new tab (closing the previous one) and waits for its
  // load event; throws std::runtime_error when it is not loaded in time.
  void open(const std::string& url, std::chrono::milliseconds timeout);
  // The value of JavaScript `expression` in the page (awaited when it is a
  // promise), as JSON; throws when it throws.
  nlohmann::json evaluate(const std::string& expression);
  // Polls `expression` every 100 ms until it is true; false after `timeout`.
  bool wait_for(const std::string& expression, std::chrono::milliseconds timeout);
  // The whole page (not just the window) as PNG bytes.
  std::string screenshot_png();

  const PageEvents& events() const { return events_; }
  // The browser's standard error so far.
  std::string log() const;

 private:
  // Sends a command (to the open page unless `browser`) and waits for its
  // answer, taking the events that come first; throws on an error answer.
  nlohmann::json call(const std::string& method, const nlohmann::json& params = {},
                      bool browser = false);
  // Reads one message; false when none came before `deadline`.
  bool read_message(nlohmann::json& message, std::chrono::steady_clock::time_point deadline);
  void take_event(const nlohmann::json& message);

  TempDir dir_;  // profile and log
  pid_t pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  std::string buffer_;
  int next_id_ = 0;
  std::string target_;
  std::string session_;
  bool loaded_ = false;
  std::map<std::string, std::string> request_urls_;  // request id -> URL
  PageEvents events_;
};

// Standard base64 (as the protocol sends screenshots) to bytes.
std::string base64_decode(const std::string& text);

}  // namespace kest::test
