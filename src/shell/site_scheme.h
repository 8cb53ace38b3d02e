#pragma once
// The site scheme `veltrane`: the site folder's files and the built-in pages under /.shell/.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell_app.h"
#include "shell/site_path.h"

namespace vt::shell {

inline constexpr std::string_view kSiteOrigin = "veltrane://localhost";

// The site folder and the extra response headers from shell.json; set once by setup and
// read without a lock afterwards, since nothing changes it.
struct Site {
  static constexpr const char* kStateName = "Site";
  std::filesystem::path root;
  std::vector<std::pair<std::string, std::string>> headers;  // by name, byte order
};

// The headers of shell.json as every answer sends them: in byte order of their names, without
// those that HTTP cannot carry (a name that is not a token, a value with a control character).
std::vector<std::pair<std::string, std::string>> site_headers(const std::map<std::string, std::string>& from_config);

// A built-in file by its exact URL path: its Content-Type and text.
struct BuiltinFile {
  std::string_view content_type;
  std::string_view text;
};
std::optional<BuiltinFile> builtin_file(std::string_view url_path);

// Answers one request of the scheme: a site file's answer carries the file opened (its bytes
// are read in pieces while they are sent, never whole). Blocks on opening, so callers run it
// off the main thread.
platform::SchemeResponse serve_site(const Site& site, const platform::SchemeRequest& request);

// The scheme's handler: each request is answered from a thread of its own, with the `Site`
// state of the process registry.
platform::SchemeHandler site_scheme_handler();

// The URL a window loads for a site path (relative, printable, may carry a query). A path
// that cannot be joined to the origin is a caller's bug and ends the process ("start url").
std::string app_url(std::string_view site_path);

}  // namespace vt::shell
