/*
 * Turns GIO's default-application lookup for a scheme into yes or no.
 */
#include "platform/link_schemes.h"

#include <gio/gio.h>

#include <string>

#include "platform/gobject_ptr.h"

namespace vt::platform {

bool scheme_has_handler(std::string_view scheme) {
  // GIO needs a terminating NUL, which a string_view does not promise.
  std::string s(scheme);
  GObjectPtr<GAppInfo> app(g_app_info_get_default_for_uri_scheme(s.c_str()));
  return static_cast<bool>(app);
}

}  // namespace vt::platform
