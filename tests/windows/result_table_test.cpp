/*
 * Pins down how the pipe-separated text a WMI query prints becomes a result_table, and how single
 * cells are read back from it. parse_result_table numbers each newline-ended line from 0 and
 * splits it on '|' the way strtok does, so empty cells vanish and later cells shift left.
 * get_column_value and get_cell_value find a column by its exact name in the row-0 header and
 * index a data row from there. The lenient lookup fills gaps with " " or "0"; the strict one gives
 * nothing for any cell whose place cannot be trusted.
 */
#include "windows/result_table.h"

#include <gtest/gtest.h>

namespace {

using Rows = result_table;

// One parse: the input text and the whole table expected, as pairs of line index and cells; a last
// line with no closing newline never appears in want.
struct ParseCase {
  const char* name;
  const char* text;
  Rows want;
};

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, SplitsLikeStrtok) {
  result_table t;
  ASSERT_TRUE(parse_result_table(GetParam().text, t));
  EXPECT_EQ(t, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTest,
    testing::Values(
        ParseCase{
            "three_lines", "A|B\n1|2\n3|4\n", {{0, {"A", "B"}}, {1, {"1", "2"}}, {2, {"3", "4"}}}},
        ParseCase{"unterminated_last_line", "A|B\n1|2", {{0, {"A", "B"}}}},
        ParseCase{
            "empty_value_shifts_left", "X|Y|Z\n1||3\n", {{0, {"X", "Y", "Z"}}, {1, {"1", "3"}}}},
        ParseCase{"separators_at_ends", "|A|B|\nx|1|2|\n", {{0, {"A", "B"}}, {1, {"x", "1", "2"}}}},
        // A later line carries the newline before it, so a leading '|' there
        // leaves that newline as a cell of its own, which becomes empty.
        ParseCase{
            "leading_separator_later_line", "A|B\n|1|2\n", {{0, {"A", "B"}}, {1, {"", "1", "2"}}}},
        ParseCase{
            "empty_later_line_one_empty_cell", "A\n\n1\n", {{0, {"A"}}, {1, {""}}, {2, {"1"}}}},
        ParseCase{"later_line_of_separators", "A\n|||\n", {{0, {"A"}}, {1, {""}}}},
        ParseCase{"empty_first_line_no_row_0", "\nA|B\n1|2\n", {{1, {"A", "B"}}, {2, {"1", "2"}}}},
        ParseCase{
            "blanks_and_cr_stay", "A |B\r\n x|y\r\n", {{0, {"A ", "B\r"}}, {1, {" x", "y\r"}}}},
        ParseCase{"empty_text", "", {}},
        ParseCase{"null_cells",
                  "Name|Path\nsvc|(null)\n",
                  {{0, {"Name", "Path"}}, {1, {"svc", "(null)"}}}},
        ParseCase{"delimiter_in_value_splits",
                  "FreePhysicalMemory|Name|TotalVisibleMemorySize\n"
                  "515204|Microsoft Windows XP "
                  "Professional|C:\\WINDOWS|\\Device\\Harddisk0\\Partition1|1228272\n",
                  {{0, {"FreePhysicalMemory", "Name", "TotalVisibleMemorySize"}},
                   {1,
                    {"515204", "Microsoft Windows XP Professional", "C:\\WINDOWS",
                     "\\Device\\Harddisk0\\Partition1", "1228272"}}}}),
    [](const testing::TestParamInfo<ParseCase>& i) { return std::string(i.param.name); });

// Parsing writes into the table it is given: keys it produces are replaced (0 becomes new|h),
// others such as 5 stay, and a null text returns true and leaves both rows.
TEST(ParseResultTable, AssignsIntoCallersTableKeepingOtherRows) {
  result_table t{{0, {"old"}}, {5, {"keep"}}};
  ASSERT_TRUE(parse_result_table("new|h\n", t));
  EXPECT_EQ(t, (result_table{{0, {"new", "h"}}, {5, {"keep"}}}));
  ASSERT_TRUE(parse_result_table(nullptr, t));
  EXPECT_EQ(t.size(), 2u);
}

// row counts data rows below the header, so row 0 reads the table's key 1; want is the text
// expected, or nullptr where the strict lookup must give nothing.
struct LookupCase {
  const char* name;
  const char* text;
  const char* column;
  std::uint64_t row;
  const char* want;
};

class LookupTest : public testing::TestWithParam<LookupCase> {};

TEST_P(LookupTest, ReadsOneCell) {
  result_table t;
  ASSERT_TRUE(parse_result_table(GetParam().text, t));
  EXPECT_EQ(get_column_value(t, GetParam().column, GetParam().row), GetParam().want);
}

// A column absent from the header, a row past the end or a header on a key other than 0 reads as "
// "; with row ~0ull the index does not wrap round to the header. Only the exact text Unsupported
// reads as "0", and a lowercase or blank-padded form comes back as it is.
INSTANTIATE_TEST_SUITE_P(
    Cases, LookupTest,
    testing::Values(
        LookupCase{"second_data_row", "A|B\n1|2\n3|4\n", "B", 1, "4"},
        LookupCase{"first_data_row", "A|B\n1|2\n3|4\n", "A", 0, "1"},
        LookupCase{"missing_column", "A|B\n1|2\n3|4\n", "C", 0, " "},
        LookupCase{"missing_row", "A|B\n1|2\n", "A", 1, " "},
        LookupCase{"huge_row", "A|B\n1|2\n", "A", ~0ull, " "},
        LookupCase{"shifted_cell", "X|Y|Z\n1||3\n", "Y", 0, "3"},
        LookupCase{"cell_gone_after_shift", "X|Y|Z\n1||3\n", "Z", 0, " "},
        LookupCase{"unsupported_reads_0", "A\nUnsupported\n", "A", 0, "0"},
        LookupCase{"unsupported_other_case", "A\nunsupported\n", "A", 0, "unsupported"},
        LookupCase{"unsupported_trailing_blank", "A\nUnsupported \n", "A", 0, "Unsupported "},
        LookupCase{"case_sensitive_name", "Name\nx\n", "name", 0, " "},
        LookupCase{"no_header", "\nA\n1\n", "A", 0, " "},
        LookupCase{"duplicate_header_first_wins", "A|A\nonly\n", "A", 0, "only"},
        LookupCase{"later_duplicate_used_when_first_cell_missing", "B|A|A\n1|2\n", "A", 0, "2"},
        LookupCase{"empty_cell", "A\n\n", "A", 0, ""}),
    [](const testing::TestParamInfo<LookupCase>& i) { return std::string(i.param.name); });

// The strict lookup the figures use: a cell that holds no value, or that a
// shifted row may have moved, is nothing (want nullptr) rather than " " or
// "0".
class CellTest : public testing::TestWithParam<LookupCase> {};

// The strict lookup gives a value only from a row with as many cells as the header, and only when
// that cell is neither empty, (null) nor Unsupported.
TEST_P(CellTest, ValueOrNothing) {
  result_table t;
  ASSERT_TRUE(parse_result_table(GetParam().text, t));
  const auto got = get_cell_value(t, GetParam().column, GetParam().row);
  if (GetParam().want == nullptr) {
    EXPECT_FALSE(got.has_value()) << *got;
  } else {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, GetParam().want);
  }
}

// 1||3 parses to two cells under three names, so no cell of that row is trusted, not even X, which
// still sits in its place.
INSTANTIATE_TEST_SUITE_P(
    Cases, CellTest,
    testing::Values(LookupCase{"value", "A|B\n1|2\n3|4\n", "B", 1, "4"},
                    LookupCase{"missing_column", "A|B\n1|2\n", "C", 0, nullptr},
                    LookupCase{"missing_row", "A|B\n1|2\n", "A", 1, nullptr},
                    LookupCase{"huge_row", "A|B\n1|2\n", "A", ~0ull, nullptr},
                    LookupCase{"null", "A|B\n(null)|2\n", "A", 0, nullptr},
                    LookupCase{"unsupported", "A|B\nUnsupported|2\n", "A", 0, nullptr},
                    LookupCase{"empty_cell", "A\n\n", "A", 0, nullptr},
                    // 1||3: which cell went missing cannot be told.
                    LookupCase{"shifted_row_first_cell", "X|Y|Z\n1||3\n", "X", 0, nullptr},
                    LookupCase{"shifted_row_moved_cell", "X|Y|Z\n1||3\n", "Y", 0, nullptr},
                    LookupCase{"extra_cell", "X|Y\n1|2|3\n", "X", 0, nullptr},
                    LookupCase{"no_header", "\nA\n1\n", "A", 0, nullptr}),
    [](const testing::TestParamInfo<LookupCase>& i) { return std::string(i.param.name); });

}  // namespace
