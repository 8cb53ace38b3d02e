#pragma once
// Page-given texts shown in the shell's own boxes and lists.
#include <cstddef>
#include <string>
#include <string_view>

namespace vt {

// The characters of `text` that are not control characters (U+0000 to U+001F, U+007F to
// U+009F), in order, stopping after `n` of them; `n` counts characters, not bytes. `text` is
// UTF-8; a byte that starts no valid character is dropped with it.
std::string clean_text(std::string_view text, std::size_t n);

}  // namespace vt
