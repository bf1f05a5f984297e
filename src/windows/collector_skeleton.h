// Internal helpers shared by the Windows collectors.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "contracts/kest_wmic.h"

namespace windows_detail {

// A zero-filled output buffer of kWmiOutputBufferSize bytes, or null when
// memory is short (the caller then reports false and runs nothing).
inline std::unique_ptr<char[]> new_output_buffer() {
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kWmiOutputBufferSize]);
  if (buf) std::memset(buf.get(), 0, kWmiOutputBufferSize);
  return buf;
}

inline void zero(char* buf) { std::memset(buf, 0, kWmiOutputBufferSize); }

// The row walk of a collector: row 0 is always handled; the walk stops when
// i + 1 reaches the table's line count - 1 or `row_count` - 1 (unsigned: a
// row count of 0 bounds nothing). `row_count` is read anew after every row
// because a row handler may change it. handle(i) false ends the walk with
// false.
template <class F>
bool walk_rows(std::uint64_t lines, const std::uint64_t& row_count, F&& handle) {
  for (std::uint64_t i = 0;; ++i) {
    if (!handle(i)) return false;
    if (i + 1 >= lines - 1 || i + 1 >= row_count - 1) break;
  }
  return true;
}

// `cell` without the blanks, tabs and carriage returns around it, when what
// is left is made only of `allowed` characters (and is not empty).
inline std::optional<std::string> trimmed_of(const std::optional<std::string>& cell,
                                             const char* allowed) {
  if (!cell) return std::nullopt;
  const std::size_t b = cell->find_first_not_of(" \t\r");
  if (b == std::string::npos) return std::nullopt;
  const std::size_t e = cell->find_last_not_of(" \t\r");
  std::string t = cell->substr(b, e - b + 1);
  if (t.find_first_not_of(allowed) != std::string::npos) return std::nullopt;
  return t;
}

// A whole cell read as a finite decimal number ("12", "-3.5", "1e3"); nothing
// for a missing cell or any other text (hex, "nan", trailing words).
inline std::optional<double> as_number(const std::optional<std::string>& cell) {
  const auto t = trimmed_of(cell, "0123456789+-.eE");
  if (!t) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(t->c_str(), &end);
  if (end != t->c_str() + t->size() || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
  return v;
}

// A whole cell read as an unsigned 64-bit count (decimal digits only);
// nothing for a missing cell, a sign, a fraction or a value beyond 64 bits.
inline std::optional<std::uint64_t> as_count(const std::optional<std::string>& cell) {
  const auto t = trimmed_of(cell, "0123456789");
  if (!t) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(t->c_str(), &end, 10);
  if (end != t->c_str() + t->size() || errno == ERANGE) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

}  // namespace windows_detail
