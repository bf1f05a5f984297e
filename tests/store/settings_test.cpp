// The settings table: what kestctl and the daemon's readers take, and the
// README's settings table held to it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "kest_settings.h"

namespace {

namespace ks = kest::settings;

// "| section | key | default | meaning |" rows of the README's settings
// table: "section/key" -> default.
std::map<std::string, std::string> readme_settings() {
  std::ifstream in(KEST_README);
  std::string line;
  bool in_table = false;
  std::map<std::string, std::string> rows;
  while (std::getline(in, line)) {
    if (line.rfind("| Section | Key | Default | Meaning |", 0) == 0) {
      in_table = true;
      continue;
    }
    if (!in_table) continue;
    if (line.rfind("|", 0) != 0) break;
    if (line.rfind("|---", 0) == 0) continue;
    std::vector<std::string> cells;
    std::stringstream cells_of(line.substr(1));
    for (std::string cell; std::getline(cells_of, cell, '|');) {
      const auto first = cell.find_first_not_of(' ');
      const auto last = cell.find_last_not_of(' ');
      cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
    }
    if (cells.size() >= 3) rows[cells[0] + "/" + cells[1]] = cells[2];
  }
  return rows;
}

TEST(Settings, TheReadmeListsEverySettingWithItsDefault) {
  const std::map<std::string, std::string> readme = readme_settings();
  ASSERT_FALSE(readme.empty()) << "no settings table in " << KEST_README;
  std::map<std::string, std::string> table;
  for (const ks::Setting& s : ks::all()) {
    table[std::string(s.section) + "/" + s.key] = s.documented_default;
  }
  EXPECT_EQ(readme, table);
}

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
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ks::parse_whole(c.text, 1, 86400), c.value);
  }
}

// A typo names the setting meant; a name far from every setting, none.
TEST(Settings, UnknownNamesAreNoSettingAndTyposGetTheNearest) {
  EXPECT_EQ(ks::find("kestresourcemon", "pollinterval"), nullptr);
  EXPECT_EQ(ks::nearest("kestresourcemon", "pollinterval"), "kestresourcemon/pollintv");
  EXPECT_EQ(ks::nearest("kestresorcemon", "pollintv"), "kestresourcemon/pollintv");
  EXPECT_EQ(ks::nearest("ssh", "timeout"), "ssh/connect_timeout");
  EXPECT_EQ(ks::nearest("wmi", "clinet"), "wmi/client");
  EXPECT_EQ(ks::nearest("kestresourcemon", "port"), "");
  EXPECT_EQ(ks::nearest("nosuch", "key"), "");
  ASSERT_NE(ks::find("ssh", "port"), nullptr);
}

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
  for (Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key + " " + c.value);
    const ks::Setting* s = ks::find(c.section, c.key);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ks::check(*s, c.value), c.problem);
    EXPECT_EQ(c.value, c.stored);
  }
}

}  // namespace
