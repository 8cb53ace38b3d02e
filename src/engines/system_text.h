#pragma once
// The system's own words for a failure, without the code that command errors begin with: the
// engine commands put their own code in front, or none where the answer is the system's text.
#include <string>
#include <string_view>

#include "files/atomic_write.h"

namespace vt::engines {

// "code: message" -> "message"; a text without a leading code stays as it is.
inline std::string without_code(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && ((text[i] >= 'a' && text[i] <= 'z') || text[i] == '_')) ++i;
  if (i > 0 && text.substr(i).starts_with(": ")) return std::string(text.substr(i + 2));
  return std::string(text);
}

// The system's description of an errno, e.g. "No such file or directory (os error 2)".
inline std::string system_text(int error) { return without_code(files::io_error_text(error)); }

}  // namespace vt::engines
