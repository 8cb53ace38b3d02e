#pragma once
// Letters and digits of every script, and a strict UTF-8 decoder, for the checks of names that
// pages give (paper names, file names).
#include <optional>
#include <string_view>
#include <vector>

namespace vt::text {

// A letter or digit of any script: the Alphabetic property or the categories Nd, Nl, No.
bool unicode_alnum(char32_t c);

// The code points of UTF-8 text; nothing when the text is not valid UTF-8 (overlong forms,
// surrogates and values past U+10FFFF included).
std::optional<std::vector<char32_t>> code_points(std::string_view s);

}  // namespace vt::text
