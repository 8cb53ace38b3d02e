#pragma once
// The key by which grants are stored and compared.
#include <optional>
#include <string>
#include <string_view>

namespace vt::files {

// The key of an absolute path: its text with trailing "/" removed. Only "/" separates, and case
// is kept because the file system tells "Plans" from "plans". Doubled "/" and "." components
// stay in the text. None for a relative path, "/" itself, text that is not UTF-8, a NUL, or a
// ".." component anywhere.
std::optional<std::string> path_key(std::string_view path);

// Paths of this prefix name tablet documents rather than files.
inline constexpr std::string_view kDocPrefix = "vt-doc:/";
inline bool is_doc_path(std::string_view path) { return path.starts_with(kDocPrefix); }

}  // namespace vt::files
