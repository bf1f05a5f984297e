// Helpers shared by the fuzz targets: a check that aborts (so that libFuzzer
// records the input as a crash) and predicates on the text the parsers return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <string>
#include <string_view>

// Aborts with the failed condition when `cond` is false. Unlike assert it
// stays active in optimised builds.
#define KEST_FUZZ_CHECK(cond)                                                          \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "fuzz invariant failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

namespace kest::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits `text` at its first zero byte: the part before it, and the rest
// after it (empty when there is no zero byte). Targets that need several
// texts (a command's output and a follow-up answer) take them this way.
inline std::pair<std::string_view, std::string_view> split_at_zero(std::string_view text) {
  const std::size_t zero = text.find('\0');
  if (zero == std::string_view::npos) return {text, {}};
  return {text.substr(0, zero), text.substr(zero + 1)};
}

inline bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A word as the parsers cut it from a line: no white space, no zero byte.
inline bool is_word(std::string_view s) {
  for (char c : s) {
    if (is_blank(c) || c == '\0') return false;
  }
  return true;
}

// Plain decimal text as toStr prints a double: optional '-', digits, and an
// optional fraction without trailing zeros; never "-0", an exponent, "nan"
// or "inf".
inline bool is_plain_decimal(std::string_view s) {
  if (s == "-0") return false;
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  const std::size_t int_start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == int_start) return false;
  if (i == s.size()) return true;
  if (s[i] != '.') return false;
  ++i;
  const std::size_t frac_start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i == s.size() && i > frac_start && s.back() != '0';
}

// Whole-number text without sign or leading zeros, with its value.
inline bool is_whole_number(std::string_view s, long long& value) {
  if (s.empty() || s.size() > 18 || (s.size() > 1 && s[0] == '0')) return false;
  value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace kest::fuzz
