// The WMI result table and the column lookup. Input: the wmic answer, then
// (after a zero byte) a column name, then (after another zero byte) up to 8
// bytes of a row number. The lookup is also made for every header cell.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "windows/result_table.h"

namespace {

// The table that the documented rules give, built another way: split the
// text into lines at '\n' (every line after the first keeps the newline
// before it, text after the last newline is no line), each line into the
// non-empty pieces between '|', each piece without its leading newlines.
result_table expected_table(const std::string& text) {
  result_table table;
  std::size_t start = 0;
  std::int32_t row = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', nl + 1)) {
    const std::string line = text.substr(start, nl - start);
    std::vector<std::string> cells;
    std::size_t from = 0;
    while (from <= line.size()) {
      std::size_t bar = line.find('|', from);
      if (bar == std::string::npos) bar = line.size();
      std::string piece = line.substr(from, bar - from);
      if (!piece.empty()) {
        piece.erase(0, piece.find_first_not_of('\n') == std::string::npos
                           ? piece.size()
                           : piece.find_first_not_of('\n'));
        cells.push_back(piece);
      }
      from = bar + 1;
    }
    if (!cells.empty()) table[row] = cells;
    ++row;
    start = nl;
  }
  return table;
}

std::string expected_value(const result_table& table, const std::string& column,
                           std::uint64_t row) {
  const auto header = table.find(0);
  if (header == table.end() || row >= static_cast<std::uint64_t>(INT32_MAX)) return " ";
  const auto cells = table.find(static_cast<std::int32_t>(row + 1));
  if (cells == table.end()) return " ";
  for (std::size_t k = 0; k < header->second.size(); ++k) {
    if (header->second[k] == column && k < cells->second.size()) {
      return cells->second[k] == "Unsupported" ? "0" : cells->second[k];
    }
  }
  return " ";
}

void check_lookup(const result_table& table, const std::string& column, std::uint64_t row) {
  const std::string value = get_column_value(table, column, row);
  KEST_FUZZ_CHECK(value == expected_value(table, column, row));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [answer, rest] = kest::fuzz::split_at_zero(kest::fuzz::as_text(data, size));
  const auto [column_part, row_part] = kest::fuzz::split_at_zero(rest);
  const std::string text(answer);  // zero-terminated for the parser
  const std::string column(column_part);
  std::uint64_t row = 0;
  if (!row_part.empty()) std::memcpy(&row, row_part.data(), std::min(row_part.size(), sizeof row));

  result_table table;
  KEST_FUZZ_CHECK(parse_result_table(text.c_str(), table));
  KEST_FUZZ_CHECK(table == expected_table(text));
  for (const auto& [number, cells] : table) {
    KEST_FUZZ_CHECK(number >= 0 && !cells.empty());
    for (const std::string& cell : cells) {
      KEST_FUZZ_CHECK(cell.find_first_of("|\n") == std::string::npos);
    }
  }

  // Parsing the same answer again into the filled table changes nothing.
  result_table again = table;
  KEST_FUZZ_CHECK(parse_result_table(text.c_str(), again));
  KEST_FUZZ_CHECK(again == table);

  check_lookup(table, column, row);
  check_lookup(table, column, ~std::uint64_t{0});
  if (const auto header = table.find(0); header != table.end()) {
    // The first columns only: each lookup scans the header, and a header of
    // thousands of cells would make every input slow.
    const std::size_t columns = std::min<std::size_t>(header->second.size(), 64);
    for (std::size_t k = 0; k < columns; ++k) {
      for (std::uint64_t r = 0; r < 3; ++r) check_lookup(table, header->second[k], r);
    }
  }
  return 0;
}
