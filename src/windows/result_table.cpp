/*
 * Splits a wmic answer into a table of '|'-separated cells and reads single cells back by header
 * name and data row. Both readers look up row 0 for the header, then table row row + 1, and cut
 * each cell at its first NUL.
 */
#include "windows/result_table.h"

#include <cstring>

bool parse_result_table(const char* output, result_table& table) {
  if (output == nullptr) return true;
  const std::size_t len = std::strlen(output);
  std::int32_t row = 0;
  std::size_t start = 0;  // every line after the first starts at the newline before it
  for (std::size_t pos = 0; pos < len; ++pos) {
    if (output[pos] != '\n') continue;
    const std::string line(output + start, pos - start);
    std::vector<std::string> cells;
    std::size_t i = 0;
    // Skipping every '|' before a cell makes a run of separators count as one, and the break below
    // keeps a trailing '|' from adding an empty cell.
    while (i < line.size()) {
      while (i < line.size() && line[i] == '|') ++i;
      if (i >= line.size()) break;
      std::size_t end = line.find('|', i);
      if (end == std::string::npos) end = line.size();
      std::string cell = line.substr(i, end - i);
      std::size_t lead = cell.find_first_not_of('\n');
      // Strips the '\n' that each later line begins with, because start sits on the previous
      // newline.
      cell.erase(0, lead == std::string::npos ? cell.size() : lead);
      cells.push_back(std::move(cell));
      i = end;
    }
    if (!cells.empty()) table[row] = std::move(cells);
    // The cap stops the counter from overflowing, so every line past that point overwrites the
    // same last row.
    if (row < INT32_MAX) ++row;
    start = pos;
  }
  return true;
}

std::string get_column_value(const result_table& table, const std::string& column,
                             std::uint64_t row) {
  std::string result = " ";
  auto header = table.find(0);
  if (header == table.end()) return result;
  // Rows from INT32_MAX on are refused so that row + 1 still fits in int32_t; for example, row
  // INT32_MAX - 1 maps to table row INT32_MAX.
  if (row >= static_cast<std::uint64_t>(INT32_MAX)) return result;
  auto data = table.find(static_cast<std::int32_t>(row + 1));
  for (std::size_t k = 0; k < header->second.size(); ++k) {
    if (header->second[k] != column) continue;
    // A data row shorter than the header skips this column and goes on to a later header cell with
    // the same name.
    if (data == table.end() || k >= data->second.size()) continue;
    const std::string& cell = data->second[k];
    result = cell.substr(0, cell.find('\0'));
    if (result == "Unsupported") result = "0";
    return result;
  }
  return result;
}

std::optional<std::string> get_cell_value(const result_table& table, const std::string& column,
                                          std::uint64_t row) {
  auto header = table.find(0);
  if (header == table.end() || row >= static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
  auto data = table.find(static_cast<std::int32_t>(row + 1));
  if (data == table.end() || data->second.size() != header->second.size()) return std::nullopt;
  for (std::size_t k = 0; k < header->second.size(); ++k) {
    if (header->second[k] != column) continue;
    const std::string& cell = data->second[k];
    std::string value = cell.substr(0, cell.find('\0'));
    if (value.empty() || value == "(null)" || value == "Unsupported") return std::nullopt;
    return value;
  }
  return std::nullopt;
}
