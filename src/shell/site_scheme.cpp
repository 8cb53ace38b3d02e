#include "shell/site_scheme.h"

#include <fstream>

#include "common/text.h"
#include "shell/start_log.h"

namespace vt::shell {
namespace {
std::filesystem::path g_root;
}

void set_site_root(std::filesystem::path root) { g_root = std::move(root); }

std::string app_url(std::string_view path) { return std::string(kSiteOrigin) + "/" + std::string(path); }

std::optional<std::filesystem::path> site_path(const std::filesystem::path& root, std::string_view url_path) {
  auto decoded = text::percent_decode(url_path);
  if (!decoded || !text::valid_utf8(*decoded)) return std::nullopt;
  std::string rest = decoded->substr(std::min(decoded->find_first_not_of('/'), decoded->size()));
  if (rest.empty() || rest.back() == '/') rest += "index.html";
  if (rest.find_first_of(std::string("\\:\0", 3)) != std::string::npos) return std::nullopt;
  std::filesystem::path out = root;
  std::size_t start = 0;
  bool first = true;
  while (start <= rest.size()) {
    std::size_t end = rest.find('/', start);
    if (end == std::string::npos) end = rest.size();
    std::string part = rest.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    if (part == "..") return std::nullopt;
    if (part == ".") {
      if (first) return std::nullopt;
      continue;
    }
    first = false;
    out /= part;
  }
  std::error_code ec;
  if (std::filesystem::is_regular_file(out, ec)) return out;
  if (std::filesystem::is_regular_file(out / "index.html", ec)) return out / "index.html";
  return std::nullopt;
}

platform::SchemeResponse serve_site(const platform::SchemeRequest& request) {
  startlog::log_stage_once("first page request served");
  platform::SchemeResponse r;
  auto file = site_path(g_root, request.path);
  if (!file) {
    r.status = 404;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    r.body = to_bytes("Not found");
    return r;
  }
  std::ifstream in(*file, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) {
    r.status = 500;
    return r;
  }
  r.headers = {{"Content-Type", file->extension() == ".html" ? "text/html; charset=utf-8" : "application/octet-stream"},
               {"X-Content-Type-Options", "nosniff"},
               {"Cache-Control", "no-cache"}};
  if (request.method != "HEAD") r.body = to_bytes(data);
  return r;
}
}  // namespace vt::shell
