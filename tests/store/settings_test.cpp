// The settings table: what kestctl and the daemon's readers take, and the
// README's settings table held to it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "contracts/kest_store.h"
#include "harness/temp_store.h"
#include "kest_settings.h"

namespace {

namespace ks = kest::settings;

// "| section | key | default | meaning |" rows of the README's settings
// table: "section/key" -> default.
std::map<std::string, std::string> readme_settings() {
  // A README that cannot be opened reads as no lines, so the map comes back empty and the test
  // below stops on its ASSERT_FALSE rather than comparing against nothing.
  std::ifstream in(KEST_README);
  std::string line;
  bool in_table = false;
  std::map<std::string, std::string> rows;
  while (std::getline(in, line)) {
    // rfind at position 0 is a starts-with test: only a line beginning with exactly this header,
    // capital letters included, opens the table, and the header row itself is skipped.
    if (line.rfind("| Section | Key | Default | Meaning |", 0) == 0) {
      in_table = true;
      continue;
    }
    if (!in_table) continue;
    // The first line after the header that does not start with a pipe ends the table, so a blank
    // line closes it and any later table in the README is never read.
    if (line.rfind("|", 0) != 0) break;
    // Separator rows such as |---|---| carry no setting and are skipped.
    if (line.rfind("|---", 0) == 0) continue;
    std::vector<std::string> cells;
    // Dropping the leading pipe makes the first cell the section, and getline yields no token
    // after the final pipe, so "| ssh | port | 22 | text |" gives four cells: ssh, port, 22 and
    // text.
    std::stringstream cells_of(line.substr(1));
    for (std::string cell; std::getline(cells_of, cell, '|');) {
      // Only spaces are trimmed, not tabs; a cell of nothing but spaces becomes the empty string,
      // so an empty default in the README compares equal to an empty documented_default.
      const auto first = cell.find_first_not_of(' ');
      const auto last = cell.find_last_not_of(' ');
      cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
    }
    // Only the section, key and default are kept; a row with fewer than three cells is dropped,
    // and a repeated section/key keeps the last row's default.
    if (cells.size() >= 3) rows[cells[0] + "/" + cells[1]] = cells[2];
  }
  return rows;
}

// Whole maps are compared, so a setting missing from the README, a README row with no setting
// behind it, and a default that differs as text all fail the one check.
TEST(Settings, TheReadmeListsEverySettingWithItsDefault) {
  const std::map<std::string, std::string> readme = readme_settings();
  ASSERT_FALSE(readme.empty()) << "no settings table in " << KEST_README;
  std::map<std::string, std::string> table;
  // Keys are built as section/key, the same way readme_settings builds them, and
  // documented_default is compared as written, not parsed.
  for (const ks::Setting& s : ks::all()) {
    table[std::string(s.section) + "/" + s.key] = s.documented_default;
  }
  EXPECT_EQ(readme, table);
}

// parse_whole takes the text only as a plain decimal number inside the inclusive bounds, here 1 to
// 86400. So 1 and 86400 pass, while 0 and 86401 fail. Whitespace, a sign, an exponent, a fraction,
// trailing letters or a value too large for long all give nullopt rather than a clamped or partial
// number.
TEST(Settings, WholeNumbersAreParsedOneWay) {
  struct Case {
    const char* text;
    std::optional<long> value;
  } cases[] = {
      {"15", 15},
      {"1", 1},
      {"86400", 86400},
      {"0", std::nullopt},
      {"86401", std::nullopt},
      {"", std::nullopt},
      {" 15", std::nullopt},
      {"15 ", std::nullopt},
      {"+15", std::nullopt},
      {"-1", std::nullopt},
      {"1e3", std::nullopt},
      {"15x", std::nullopt},
      {"10.5", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE names the input on any failure inside this iteration.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ks::parse_whole(c.text, 1, 86400), c.value);
  }
}

// A typo names the setting meant; a name far from every setting, none.
TEST(Settings, UnknownNamesAreNoSettingAndTyposGetTheNearest) {
  // find is exact: a misspelt key is no setting at all.
  EXPECT_EQ(ks::find("kestresourcemon", "pollinterval"), nullptr);
  // nearest answers with the full section/key text; as the next line shows, a typo in the section
  // is matched too.
  EXPECT_EQ(ks::nearest("kestresourcemon", "pollinterval"), "kestresourcemon/pollintv");
  EXPECT_EQ(ks::nearest("kestresorcemon", "pollintv"), "kestresourcemon/pollintv");
  // wmi/timeout has this very key, yet the setting in the section given is the one returned.
  EXPECT_EQ(ks::nearest("ssh", "timeout"), "ssh/connect_timeout");
  EXPECT_EQ(ks::nearest("wmi", "clinet"), "wmi/client");
  // An empty string means nothing is near; a key that exists only in another section, such as
  // ssh/port checked below, is not offered.
  EXPECT_EQ(ks::nearest("kestresourcemon", "port"), "");
  EXPECT_EQ(ks::nearest("nosuch", "key"), "");
  ASSERT_NE(ks::find("ssh", "port"), nullptr);
}

// check returns the empty string for an accepted value, or else one line naming the setting and
// its rule. It may rewrite the value in place, as when an address is stored in canonical form, and
// it leaves a refused value as given.
TEST(Settings, ValuesAreCheckedByKind) {
  struct Case {
    const char* section;
    const char* key;
    std::string value;
    std::string problem;  // "" accepted
    std::string stored;   // the value after the check
  } cases[] = {
      {"ssh", "port", "2222", "", "2222"},
      {"ssh", "port", "0", "ssh/port must be a whole number from 1 to 65535", "0"},
      {"wmi", "timeout", "86400", "", "86400"},
      {"ssh", "hostkeys", "yes", "ssh/hostkeys must be accept-new or strict", "yes"},
      {"kestresourcemon", "runstate", "pause", "", "pause"},
      {"appliance", "ip", "::FFFF:10.0.0.1", "", "10.0.0.1"},
      {"appliance", "ip", "host", "appliance/ip must be an IP address", "host"},
      {"ssh", "dir", "rel/dir",
       "ssh/dir must be an absolute path (or empty for the default): rel/dir", "rel/dir"},
      {"kestresourcemon", "status", "on", "kestresourcemon/status is written only by the daemon",
       "on"},
  };
  // Each case is taken by non-const reference so check can rewrite c.value; both the verdict and
  // the value left behind are then compared.
  for (Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key + " " + c.value);
    const ks::Setting* s = ks::find(c.section, c.key);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ks::check(*s, c.value), c.problem);
    EXPECT_EQ(c.value, c.stored);
  }
}

// A stored value is taken only in a form its setting accepts; any other
// counts as unset (the reader's default applies, never another value) and
// is said in one line naming the setting, the value and why.
TEST(Settings, StoredValuesInAnotherFormCountAsUnsetAndAreSaid) {
  struct Case {
    const char* section;
    const char* key;
    std::string stored;
    // Whole numbers are turned back into decimal text so one optional<string> holds what either
    // kind of reader took; nullopt means the value counted as unset.
    std::optional<std::string> taken;  // whole numbers in decimal
    std::string line;                  // "" when nothing is said
  } cases[] = {
      {"kestresourcemon", "pollintv", "20", "20", ""},
      {"kestresourcemon", "pollintv", "1e300", std::nullopt,
       R"(kestresourcemon/pollintv is "1e300", not a whole number from 1 to 86400; )"
       "ignored, using the default (15)"},
      {"kestresourcemon", "pollintv", "1.5", std::nullopt,
       R"(kestresourcemon/pollintv is "1.5", not a whole number from 1 to 86400; )"
       "ignored, using the default (15)"},
      {"kestresourcemon", "pollintv", "0", std::nullopt,
       R"(kestresourcemon/pollintv is "0", not a whole number from 1 to 86400; )"
       "ignored, using the default (15)"},
      {"kestresourcemon", "pollintv", "-1", std::nullopt,
       R"(kestresourcemon/pollintv is "-1", not a whole number from 1 to 86400; )"
       "ignored, using the default (15)"},
      {"kestresourcemon", "pollintv", "", std::nullopt,
       R"(kestresourcemon/pollintv is "", not a whole number from 1 to 86400; )"
       "ignored, using the default (15)"},
      {"kestresourcemon", "lease_seconds", "99999999999999999999", std::nullopt,
       R"(kestresourcemon/lease_seconds is "99999999999999999999", not a whole number from 1 )"
       "to 86400; ignored, using the default (3 × pollintv)"},
      // Control characters are shown escaped, a long value cut.
      {"ssh", "port", "22\n", std::nullopt,
       R"(ssh/port is "22\n", not a whole number from 1 to 65535; ignored, using the default )"
       "(22)"},
      {"wmi", "timeout", "\x1b[31m60", std::nullopt,
       R"(wmi/timeout is "\x1b[31m60", not a whole number from 1 to 86400; ignored, using )"
       "the default (60)"},
      {"ssh", "command_timeout", std::string(50, '7'), std::nullopt,
       "ssh/command_timeout is \"" + std::string(40, '7') +
           "...\", not a whole number from 1 to 86400; ignored, using the default (60)"},
      {"ssh", "hostkeys", "strict", "strict", ""},
      {"ssh", "hostkeys", "Strict", std::nullopt,
       R"(ssh/hostkeys is "Strict", not accept-new or strict; ignored, using the default )"
       "(accept-new)"},
      {"appliance", "ip", "::FFFF:10.0.0.1", "10.0.0.1", ""},
      {"appliance", "ip", "10.0.0.300", std::nullopt,
       R"(appliance/ip is "10.0.0.300", not an IP address; ignored, using the default )"
       "(first non-loopback IPv4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key + " = \"" + c.stored + "\"");
    // A fresh store for each case keeps an earlier case's stored value from being read.
    kest::test::TempStore store;
    Database db;
    ASSERT_TRUE(insertdb_kestcfg(db, c.section, c.key, c.stored));
    ks::Reading reading(db);
    std::optional<std::string> taken;
    // Every case names a known setting, so find does not return null here; the setting's kind
    // decides whether the whole-number reader or the text reader is asked.
    if (ks::find(c.section, c.key)->kind == ks::Kind::kWhole) {
      const std::optional<long> value = reading.whole(c.section, c.key);
      if (value) taken = std::to_string(*value);
      // ks::whole reads straight from the handle, without a Reading, and must agree with the
      // Reading on every case.
      EXPECT_EQ(ks::whole(db, c.section, c.key), value);  // kestctl's reader takes the same
    } else {
      taken = reading.text(c.section, c.key);
    }
    EXPECT_EQ(taken, c.taken);
    std::vector<std::string> said;
    // IgnoredValues hands each line it says to this callback, and report speaks only of what the
    // given reading ignored, so a case says either nothing or exactly one line.
    ks::IgnoredValues notes([&](const std::string& line) { said.push_back(line); });
    notes.report(reading);
    EXPECT_EQ(said, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
  }
}

// A bad value is said when it is first read, not at every pass after it;
// another bad value is said again, and so is one stored again after a
// valid value. A reading with nothing stored says nothing.
TEST(Settings, AnIgnoredValueIsSaidOncePerValue) {
  // One IgnoredValues object serves every pass, so it remembers across passes which bad value was
  // last said for each setting.
  kest::test::TempStore store;
  Database db;
  std::vector<std::string> said;
  ks::IgnoredValues notes([&](const std::string& line) { said.push_back(line); });
  using Lines = std::vector<std::string>;
  // A pass's reading of two settings: the interval taken, and what was said.
  const auto pass = [&] {
    // Each pass builds a new Reading, so only the notes object carries anything from one pass to
    // the next.
    ks::Reading reading(db);
    const std::optional<long> interval = reading.whole("kestresourcemon", "pollintv");
    // ssh/port is read only so its notes can be checked; its value is not part of the pass's
    // result.
    reading.whole("ssh", "port");
    notes.report(reading);
    // Moving out leaves said valid but in an unspecified state, so it is cleared before the next
    // pass appends to it.
    const Lines lines = std::move(said);
    said.clear();
    return std::make_pair(interval, lines);
  };
  const auto line = [](const char* value) {
    return "kestresourcemon/pollintv is \"" + std::string(value) +
           "\", not a whole number from 1 to 86400; ignored, using the default (15)";
  };
  const std::optional<long> unset;
  // With nothing stored the setting is unset, yet no line is said: unset is not an ignored value.
  EXPECT_EQ(pass(), std::make_pair(unset, Lines{}));
  ASSERT_TRUE(insertdb_kestcfg(db, "kestresourcemon", "pollintv", "1e300"));
  EXPECT_EQ(pass(), std::make_pair(unset, Lines{line("1e300")}));
  // The same bad value on the following passes is silent.
  EXPECT_EQ(pass(), std::make_pair(unset, Lines{}));
  EXPECT_EQ(pass(), std::make_pair(unset, Lines{}));
  ASSERT_TRUE(insertdb_kestcfg(db, "kestresourcemon", "pollintv", "2e300"));
  // A different bad value is said again, since insertdb_kestcfg replaces the stored value.
  EXPECT_EQ(pass(), std::make_pair(unset, Lines{line("2e300")}));
  // Both settings bad: the new one said, the old one not again.
  ASSERT_TRUE(insertdb_kestcfg(db, "ssh", "port", "0"));
  // Only the port's line comes out; pollintv still holds 2e300, which has already been said.
  EXPECT_EQ(pass().second, Lines{"ssh/port is \"0\", not a whole number from 1 to 65535; "
                                 "ignored, using the default (22)"});
  ASSERT_TRUE(insertdb_kestcfg(db, "kestresourcemon", "pollintv", "30"));
  // A valid value is taken and clears what was remembered, so storing 2e300 again below is said
  // once more.
  EXPECT_EQ(pass(), std::make_pair(std::optional<long>(30), Lines{}));
  ASSERT_TRUE(insertdb_kestcfg(db, "kestresourcemon", "pollintv", "2e300"));
  EXPECT_EQ(pass(), std::make_pair(unset, Lines{line("2e300")}));
}

}  // namespace
