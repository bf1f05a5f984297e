#include "display.h"

#include <clocale>
#include <cwchar>

#include "kest_admin.h"

namespace kestctl {

namespace {

// Columns of one printable code point, from the C library's tables for
// Unicode (C.UTF-8, for this thread only: the program's own locale stays
// as it is). One column when those tables are not there.
int columns(char32_t cp) {
  if (cp < 0x80) return 1;
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return 1;
  const locale_t previous = uselocale(utf8);
  const int w = wcwidth(static_cast<wchar_t>(cp));
  uselocale(previous);
  return w < 0 ? 1 : w;
}

}  // namespace

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = kest::admin::utf8_decode(text, i, cp);
    if (len == 0) {  // not visible() output; count the byte as one column
      len = 1;
      cp = '?';
    }
    width += static_cast<std::size_t>(columns(cp));
    i += len;
  }
  return width;
}

}  // namespace kestctl
