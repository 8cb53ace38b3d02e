#pragma once
// Mapping a URL path of the site scheme onto a file of the site folder. Kept free of the rest
// of the shell so that it can be built and fuzzed on its own.
#include <filesystem>
#include <optional>
#include <string_view>

namespace vt::shell {

// Resolves a URL path (still percent-encoded, without query) to an existing regular file under
// root, or nothing when the path is refused or names no such file. A folder's path gives the
// folder's index.html. Links are followed, but never to a file outside root.
std::optional<std::filesystem::path> site_path(const std::filesystem::path& root, std::string_view url_path);

// The Content-Type of a site file, by the extension of its name.
std::string_view site_content_type(const std::filesystem::path& file);

}  // namespace vt::shell
