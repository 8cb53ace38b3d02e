#pragma once
// The site scheme `veltrane`: the site folder's files and the built-in pages.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell_app.h"

namespace vt::shell {
inline constexpr std::string_view kSiteOrigin = "veltrane://localhost";
void set_site_root(std::filesystem::path root);
// The URL a window loads for a site path.
std::string app_url(std::string_view site_path);
// A URL path (still percent-encoded) resolved to an existing regular file under root.
std::optional<std::filesystem::path> site_path(const std::filesystem::path& root, std::string_view url_path);
platform::SchemeResponse serve_site(const platform::SchemeRequest& request);
}  // namespace vt::shell
