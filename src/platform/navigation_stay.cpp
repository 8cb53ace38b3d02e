/*
 * Decides from the remembered addresses whether a navigation ends early; one address that
 * outside_only does not match is enough to let it go on.
 */
#include "platform/navigation_stay.h"

#include <glib.h>

#include "platform/webext/navigation.h"
#include "platform/webext/origin.h"

namespace vt::platform {

bool outside_only(const std::string& uri, const std::string& site_origin) {
  const char* scheme = g_uri_peek_scheme(uri.c_str());  // lower case, interned
  if (!scheme) return false;
  // Skips the five characters of "blob:" to compare the address inside it.
  if (g_str_equal(scheme, "blob")) return !fast::on_origin(uri.c_str() + 5, site_origin);
  return g_str_equal(scheme, "about") || g_str_equal(scheme, "data") || uri == fast::nav::kStopped;
}

bool ends_before_it_begins(const std::deque<std::string>& let_go, const std::string& site_origin) {
  if (let_go.empty()) return false;
  for (const auto& uri : let_go)
    if (!outside_only(uri, site_origin)) return false;
  return true;
}

}  // namespace vt::platform
