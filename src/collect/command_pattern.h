// A watched process's command-line pattern: a Perl-compatible regular
// expression, matched against a process's full command line as `grep -P`
// matches a line (anywhere in it, case-sensitive).
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct pcre2_real_code_8;

class CommandPattern {
 public:
  // Compiles `pattern`; when it is no valid expression ok() is false and
  // error() says why and where.
  explicit CommandPattern(const std::string& pattern);
  ~CommandPattern();
  CommandPattern(CommandPattern&&) noexcept;
  CommandPattern& operator=(CommandPattern&&) noexcept;

  bool ok() const { return code_ != nullptr; }
  const std::string& error() const { return error_; }
  // True when the pattern matches somewhere in `command_line`. Bytes that
  // are no valid UTF-8 never match a character but do not stop the search.
  // A search that exceeds the match or depth limit (a pattern that
  // backtracks without end) counts as no match: a watch cannot hold a
  // worker.
  bool matches(std::string_view command_line) const;

 private:
  struct Free {
    void operator()(pcre2_real_code_8* code) const;
  };
  std::unique_ptr<pcre2_real_code_8, Free> code_;
  std::string error_;
};
