#pragma once
// Whether a URL is on an origin, compared part by part after parsing, never by text prefix.
#include <glib.h>

#include <string>

namespace vt::fast {

// `origin` is "scheme://host" or "scheme://host:port"; a URL matches only with the same scheme,
// host and port and no user information.
inline bool on_origin(const char* url, const std::string& origin) {
  if (!url || origin.empty()) return false;
  GUri* u = g_uri_parse(url, G_URI_FLAGS_NONE, nullptr);
  GUri* o = g_uri_parse(origin.c_str(), G_URI_FLAGS_NONE, nullptr);
  bool same = false;
  if (u && o) {
    const char* us = g_uri_get_scheme(u);
    const char* os = g_uri_get_scheme(o);
    const char* uh = g_uri_get_host(u);
    const char* oh = g_uri_get_host(o);
    same = us && os && g_ascii_strcasecmp(us, os) == 0 && uh && oh && g_strcmp0(uh, oh) == 0 &&
           g_uri_get_port(u) == g_uri_get_port(o) && g_uri_get_userinfo(u) == nullptr;
  }
  if (u) g_uri_unref(u);
  if (o) g_uri_unref(o);
  return same;
}

}  // namespace vt::fast
