/*
 * Makes one blocking call asking the session bus to release a name, and counts an answer with any
 * result code as success.
 */
#include "platform/bus_name.h"

#include <gio/gio.h>

#include <memory>
#include <string>

#include "platform/gobject_ptr.h"

namespace vt::platform {
namespace {
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
}  // namespace

bool release_bus_name(std::string_view name) {
  GErrorOut error;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!bus) return false;
  const std::string n(name);
  GErrorOut call_error;
  // Waits at most 5000 ms; a reply that isn't a single u32 comes back as an error, with a null
  // reply.
  std::unique_ptr<GVariant, VariantUnref> reply(g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", n.c_str()),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                call_error.out()));
  // The code isn't read, since released, unknown and owned by another all mean this process
  // doesn't hold the name.
  return reply != nullptr;
}

}  // namespace vt::platform
