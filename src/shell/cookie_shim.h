#pragma once
// document.cookie for the shell's own origin. The web view keeps no cookies for a custom
// scheme, so a start-of-document script in every frame keeps them in local storage instead.
#include <string>
#include <string_view>

namespace vt::shell {

// The local-storage item that holds the origin's cookies.
inline constexpr std::string_view kCookieStoreItem = "veltrane.shell.cookies";

// The script for every frame of every shell window. The same text for the whole process: it
// carries this run's id, which session cookies are kept under, so that they end with the run.
const std::string& cookie_shim_script();

// The script for a given origin and run id (tests).
std::string cookie_shim_script_for(std::string_view origin, std::string_view run_id);

}  // namespace vt::shell
