/*
 * Converts text to numbers and numbers to text without throwing, falling back to 0 on bad input.
 * Also rounds a double to n decimals, removes a pid file (a missing file counts as success) and
 * zeroes a string's whole buffer with libsodium before emptying it.
 */
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "contracts/kest_utils.h"

int toInt(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  long long v = 0;
  bool any = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    any = true;
    // Digits stop accumulating once v passes INT_MAX + 1, so long input cannot overflow long long.
    // "99999999999" stops at 9999999999 and clamps to INT_MAX, while "-2147483648" reaches exactly
    // INT_MIN.
    if (v < static_cast<long long>(INT_MAX) + 1) v = v * 10 + (s[i] - '0');
  }
  // Input without digits after optional whitespace and sign, such as "", "-" or "abc", gives 0.
  // Trailing text is ignored, so "12abc" gives 12.
  if (!any) return 0;
  if (neg) v = -v;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

double toDouble(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  // from_chars takes a leading '-' but not '+', so a plus sign is skipped here.
  if (i < s.size() && s[i] == '+') ++i;
  // Only plain decimal forms: from_chars in fixed|scientific mode reads no
  // hex, "inf" or "nan" is rejected below.
  double v = 0;
  auto res = std::from_chars(s.data() + i, s.data() + s.size(), v, std::chars_format::general);
  // A parse failure or an out-of-range result gives 0 rather than an error.
  if (res.ec != std::errc() || !std::isfinite(v)) return 0;
  return v;
}

std::string toStr(int v) { return std::to_string(v); }
std::string toStr(unsigned int v) { return std::to_string(v); }
std::string toStr(std::int64_t v) { return std::to_string(v); }
std::string toStr(std::uint64_t v) { return std::to_string(v); }

std::string toStr(double v) {
  if (!std::isfinite(v)) return "0";
  char buf[400];
  // %.6f rounds to six decimals. Trailing zeros are then trimmed: 2.5 prints "2.500000" and
  // becomes "2.5", and 3.0 becomes "3".
  std::snprintf(buf, sizeof buf, "%.6f", v);
  std::string s = buf;
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  // A tiny negative such as -0.0000001 prints "-0.000000" and trims to "-0".
  if (s == "-0") s = "0";
  return s;
}

double roundDouble(double x, int n) {
  double f = std::pow(10.0, n);
  return std::round(x * f) / f;
}

void clear_vector(std::vector<std::string>& v) { v.clear(); }

int fdelete_pid(const std::string& path) {
  if (path.empty()) return 0;
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  return 0;
}

void kest_wipe(std::string& s) {
  // Resizing to the capacity first makes the zeroing reach bytes of earlier, longer contents still
  // in the buffer.
  s.resize(s.capacity());
  sodium_memzero(s.data(), s.size());
  s.clear();
}
