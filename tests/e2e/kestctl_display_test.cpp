// What kestctl makes of stored and device text before it prints it.
#include <gtest/gtest.h>

#include <string>

#include "display.h"

namespace {

// Each case runs kestctl::visible and compares its output with the expected text. Valid UTF-8 that
// is neither a control nor a direction mark passes through unchanged, and so do backslashes.
TEST(KestctlDisplay, ControlAndDirectionCharactersAreWrittenOutVisibly) {
  // One row per input: a label for failure messages, the raw bytes, and what visible must return
  // for them.
  struct Case {
    const char* name;
    // Raw input. NUL needs the length-taking string constructor. Split literals stop a hex escape
    // from swallowing the letters after it.
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain", "eth0", "eth0"},
      {"registered sign", "Intel\xc2\xae PRO/1000", "Intel\xc2\xae PRO/1000"},
      {"umlaut",
       "\xc3\x9c"
       "berwachung",
       "\xc3\x9c"
       "berwachung"},
      {"CJK", "\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},
      {"emoji", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"backslash kept", "\\\\.\\PHYSICALDRIVE0", "\\\\.\\PHYSICALDRIVE0"},
      {"escape sequence", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
      {"title-setting OSC", "\x1b]0;pwned\x07", "\\x1b]0;pwned\\x07"},
      {"line breaks and tab", "a\nb\rc\td", "a\\nb\\rc\\td"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"C1 CSI as UTF-8",
       "a\xc2\x9b"
       "31m",
       "a\\u009b31m"},
      {"C1 NEL as UTF-8", "a\xc2\x85", "a\\u0085"},
      {"C1 CSI as a lone byte",
       "a\x9b"
       "31m",
       "a\\x9b31m"},
      {"right-to-left override",
       "abc\xe2\x80\xae"
       "fed",
       "abc\\u202efed"},
      {"left-to-right embedding", "\xe2\x80\xaa", "\\u202a"},
      {"pop directional formatting", "\xe2\x80\xac", "\\u202c"},
      {"left-to-right override", "\xe2\x80\xad", "\\u202d"},
      {"isolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
       "\\u2066\\u2067\\u2068\\u2069"},
      {"marks", "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c"},
      {"invalid bytes",
       "a\xff\xfe"
       "b",
       "a\\xff\\xfeb"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"truncated at the end", "ok\xe2\x82", "ok\\xe2\\x82"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    // The streamed name shows which case failed, and EXPECT lets the loop go on to the rest.
    EXPECT_EQ(kestctl::visible(c.text), c.shown) << c.name;
  }
}

// A combining mark adds no column, so U plus a combining diaeresis is 1. Each CJK character adds
// two, so two of them make 4.
TEST(KestctlDisplay, WidthIsInTerminalColumns) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t width;
  } cases[] = {
      {"ASCII", "eth0", 4},
      {"escaped escape", "\\x1b[2J", 7},
      {"registered sign", "Intel\xc2\xae PRO/1000", 15},
      {"umlaut",
       "\xc3\x9c"
       "berwachung",
       11},
      {"combining diaeresis", "U\xcc\x88", 1},
      {"CJK (two columns each)", "\xe4\xb8\xad\xe6\x96\x87", 4},
      {"empty", "", 0},
  };
  // Already-escaped text counts every character of the escape, so the seven characters of \x1b[2J
  // are 7 columns.
  for (const auto& c : cases) {
    EXPECT_EQ(kestctl::display_width(c.text), c.width) << c.name;
  }
}

}  // namespace
