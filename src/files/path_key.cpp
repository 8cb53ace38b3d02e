/*
 * Turns an absolute path into its grant key by looking at the text alone, without touching the
 * disk or resolving links.
 */
#include "files/path_key.h"

#include "common/text.h"

namespace vt::files {

std::optional<std::string> path_key(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  if (!text::valid_utf8(path)) return std::nullopt;

  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    // Whole components are compared, so "/a/..b" passes and "/a/.." does not.
    if (path.substr(pos, end - pos) == "..") return std::nullopt;
    pos = end + 1;
  }

  std::size_t len = path.size();
  while (len > 0 && path[len - 1] == '/') --len;
  if (len == 0) return std::nullopt;
  return std::string(path.substr(0, len));
}

}  // namespace vt::files
