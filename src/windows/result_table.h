// The result table: one `wmic` answer split into rows of cells. Pure text
// functions, no I/O.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Row 0 holds the header (column names); rows 1, 2, ... the data lines, one
// per WMI instance. The number of rows of a table is its number of entries.
using result_table = std::map<std::int32_t, std::vector<std::string>>;

// Splits zero-terminated `output` into `table`, strtok-style: lines end at
// '\n' (text after the last newline is no line); cells are split at '|',
// a run of separators counting as one and no empty cell at either end; each
// cell loses its leading newlines (blanks and '\r' stay). A line without a
// cell stores no row but still takes its row number, except that every line
// after the first carries the newline before it, so an empty later line is
// a row holding one empty cell. Rows are assigned into `table`, replacing
// rows of the same number; others stay. A null `output` is empty text.
// Always true (the line buffer is a std::string).
bool parse_result_table(const char* output, result_table& table);

// The cell of data row `row` (counted from 0, so table row row + 1) in the
// first column whose header cell equals `column` byte for byte and for
// which that cell exists. "Unsupported" reads "0"; no such column, row or
// cell reads a single blank " ".
std::string get_column_value(const result_table& table, const std::string& column,
                             std::uint64_t row);

// The same cell when it holds a value: nothing for a missing column, row or
// cell, for WMI's "(null)" and "Unsupported", and for every cell of a row
// whose number of cells differs from the header's (an empty value drops its
// cell and moves the later ones left, so none of them can be trusted).
std::optional<std::string> get_cell_value(const result_table& table, const std::string& column,
                                          std::uint64_t row);
