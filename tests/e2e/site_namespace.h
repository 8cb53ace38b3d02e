#pragma once
// What the end-to-end runs against the website double share: the website's host and port as
// this build names it, and the shell line that runs the program on a private session bus with
// gnome-keyring unlocked on it.
#include <string>

#ifndef VT_SITE_URL
#error "VT_SITE_URL must name the build's website"
#endif

namespace vt::e2e {

struct SiteAddress {
  std::string host;
  int port = 443;
};

inline SiteAddress built_site() {
  std::string url = VT_SITE_URL;
  std::string rest = url.substr(std::string("https://").size());
  SiteAddress a;
  auto colon = rest.find(':');
  a.host = rest.substr(0, colon);
  if (colon != std::string::npos) a.port = std::stoi(rest.substr(colon + 1));
  return a;
}

// Runs "$1" after gnome-keyring is up (the same password each time, so a later start opens
// the same keyring); meant for `sh -c` under dbus-run-session.
inline constexpr const char* kUnderKeyring =
    "printf test | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &\n"
    "i=0; while [ $i -lt 500 ]; do\n"
    "  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
    "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && break\n"
    "  i=$((i+1)); sleep 0.02\ndone\n"
    "exec \"$1\"\n";

}  // namespace vt::e2e
