/*
 * Turns a request path into a file of the site folder and picks its content type by extension. The
 * path is decoded once, checked, and joined to the root part by part; the result must then be a
 * regular file whose real location is under the real root. The text checks refuse odd spellings
 * early, while the canonical comparison is what stops links that lead outside. Nothing is cached,
 * so each call asks the file system again.
 */
#include "shell/site_path.h"

#include <array>
#include <string>
#include <utility>

#include "common/text.h"

namespace vt::shell {
namespace fs = std::filesystem;

namespace {

// Compares whole components rather than text, so "/srv/site2" is not under "/srv/site". Both paths
// must be canonical already. The root itself answers false, since a component must be left over
// after it.
bool lies_under(const fs::path& root_real, const fs::path& file_real) {
  auto f = file_real.begin();
  for (const auto& part : root_real) {
    if (f == file_real.end() || *f != part) return false;
    ++f;
  }
  return f != file_real.end();
}

// The candidate when it is a regular file (links followed) whose real place is inside the
// real root: a link may point elsewhere in the site, but never out of it.
std::optional<fs::path> regular_file_inside(const fs::path& root, const fs::path& candidate) {
  // With an error code passed in, these calls report a missing or unreadable path instead of
  // throwing, and each failure becomes "no file".
  std::error_code ec;
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  fs::path root_real = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path real = fs::canonical(candidate, ec);
  if (ec || !lies_under(root_real, real)) return std::nullopt;
  return candidate;
}

}  // namespace

std::optional<fs::path> site_path(const fs::path& root, std::string_view url_path) {
  auto decoded = text::percent_decode(url_path);
  if (!decoded || !text::valid_utf8(*decoded)) return std::nullopt;

  // For "" or "///" the search gives npos, and substr beyond the end would throw; min turns that
  // into an empty rest, which becomes index.html.
  std::string rest = decoded->substr(std::min(decoded->find_first_not_of('/'), decoded->size()));
  if (rest.empty() || rest.back() == '/') rest += "index.html";
  // Checked after decoding, so %5C, %3A and %00 are caught as well.
  if (rest.find_first_of(std::string_view("\\:\0", 3)) != std::string::npos) return std::nullopt;

  fs::path out = root;
  bool first = true;
  std::size_t start = 0;
  // After the last part `start` is one past the size, which ends the loop. Empty parts are
  // skipped, so "a//b" names a/b.
  while (start <= rest.size()) {
    std::size_t end = rest.find('/', start);
    if (end == std::string::npos) end = rest.size();
    std::string_view part = std::string_view(rest).substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    // Refused rather than resolved, even where the result would stay inside: "/a/../b" gives
    // nothing.
    if (part == "..") return std::nullopt;
    if (part == ".") {
      // "/./a" is refused, while "/a/./b" names a/b.
      if (first) return std::nullopt;
      continue;
    }
    first = false;
    out /= part;
  }

  if (auto file = regular_file_inside(root, out)) return file;
  // Serves a folder asked for without its closing slash: "/docs" is no regular file, so
  // docs/index.html is tried.
  return regular_file_inside(root, out / "index.html");
}

std::string_view site_content_type(const fs::path& file) {
  // The count must equal the number of rows. A larger one would leave empty pairs at the end, and
  // a name ending in a dot would match them and get an empty type.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 29> kTypes{{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"cjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"map", "application/json; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/plain; charset=utf-8"},
      {"xml", "application/xml"},
      {"xsd", "application/xml"},
      {"wasm", "application/wasm"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"bcmap", "application/octet-stream"},
      {"pfb", "application/octet-stream"},
      {"icc", "application/octet-stream"},
  }};
  constexpr std::string_view kDefault = "application/octet-stream";

  std::string name = file.filename().string();
  std::size_t dot = name.rfind('.');
  // "README" and ".htaccess" have no extension.
  if (dot == std::string::npos || dot == 0) return kDefault;
  // Only the last extension counts, in any letter case: "app.min.JS" is looked up as "js".
  std::string ext = text::ascii_lower(std::string_view(name).substr(dot + 1));
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return kDefault;
}

}  // namespace vt::shell
