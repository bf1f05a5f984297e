// Internal helpers shared by the Windows collectors.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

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

}  // namespace windows_detail
