#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace vt::text {
bool valid_utf8(std::string_view s);
// Text with each invalid sequence replaced by one U+FFFD per maximal subpart (Unicode's
// practice: "E2 82 41" gives one, "ED A0 80" three).
std::string lossy_utf8(std::string_view bytes);
// Decodes %XX escapes (either letter case); "+" stays "+". Nothing on a bad escape.
std::optional<std::string> percent_decode(std::string_view s);
// Cuts the front so that at most max_bytes remain, starting on a character boundary.
std::string keep_tail(std::string s, std::size_t max_bytes);
std::string ascii_lower(std::string_view s);
// The first max_chars characters of UTF-8 text (a character begins at every byte that is not a
// continuation byte).
std::string head_chars(std::string_view s, std::size_t max_chars);
// A page-facing display text: the characters that are not controls (U+0000..U+001F,
// U+007F..U+009F), in order, at most max_chars of them. Invalid UTF-8 reads as U+FFFD.
std::string clean_text(std::string_view s, std::size_t max_chars);
// Text without leading and trailing Unicode white space. Invalid UTF-8 stays as it is.
std::string_view trim_unicode_space(std::string_view s);
// Text without leading and trailing ASCII white space (" \t\n\r\f\v").
std::string_view trim_ascii_space(std::string_view s);
inline bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
}  // namespace vt::text
