// What kestctl prints: text from the store or from a device made harmless
// for a terminal, and the width it takes there.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestctl {

// `text` with everything a terminal would act on, or that would change the
// order or the lines of what follows, written out visibly:
// - C0 controls and DEL as \xHH (\n, \r, \t for those three), so that an
//   escape sequence stays text and a line break cannot forge a table row;
// - C1 controls (U+0080..U+009F) and the bidirectional marks, embeddings,
//   overrides and isolates (U+061C, U+200E, U+200F, U+202A..U+202E,
//   U+2066..U+2069) as \uHHHH;
// - every byte that is not part of valid UTF-8 as \xHH.
// Other valid UTF-8 ("Intel® PRO/1000", "Überwachung") stays as it is. A
// backslash already in the text is kept as it is (Windows device paths are
// full of them), so the escaped form is for reading, not for parsing back.
std::string visible(std::string_view text);

// Terminal columns of `text`, which must be visible() output: wide (East
// Asian) characters take two, combining marks none, the rest one each.
std::size_t display_width(std::string_view text);

}  // namespace kestctl
