// What kestctl prints: text from the store or from a device made harmless
// for a terminal, and the width it takes there.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kest_admin.h"

namespace kestctl {

// `text` with what a terminal would act on written out visibly (see
// kest::admin::visible).
using kest::admin::visible;

// Terminal columns of `text`, which must be visible() output: wide (East
// Asian) characters take two, combining marks none, the rest one each.
std::size_t display_width(std::string_view text);

}  // namespace kestctl
