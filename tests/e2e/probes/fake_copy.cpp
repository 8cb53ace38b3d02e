// A stand-in for the running copy on the tests' private session bus: it owns the program's name
// and answers a later start as a broken or hung copy would.
//
//   fake_copy nothing   owns the name and answers nothing of the application (no actions)
//   fake_copy refuse    answers the actions; a hand-over gets an error back
//   fake_copy silent    answers the actions; a hand-over is never answered
//   fake_copy vanish    answers the actions; on a hand-over it leaves the bus without an answer
//
// Prints "READY" once it owns the name, and "HANDED <n> arguments" for each hand-over it gets.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char* kName = "com.veltrane.brevan";
const char* kPath = "/com/veltrane/brevan";

const char* kXml = R"XML(<node>
  <interface name="org.gtk.Application">
    <method name="CommandLine">
      <arg type="o" name="path" direction="in"/>
      <arg type="aay" name="arguments" direction="in"/>
      <arg type="a{sv}" name="platform_data" direction="in"/>
      <arg type="i" name="exit_status" direction="out"/>
    </method>
  </interface>
</node>)XML";

std::string g_mode;

void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
  if (std::string(method) != "CommandLine") {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    return;
  }
  GVariant* args = g_variant_get_child_value(params, 1);
  std::printf("HANDED %zu arguments\n", static_cast<std::size_t>(g_variant_n_children(args)));
  std::fflush(stdout);
  g_variant_unref(args);
  if (g_mode == "refuse") {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                               "this copy takes no starts");
  } else if (g_mode == "vanish") {
    std::_Exit(0);
  }
  // silent: the invocation is kept, never answered.
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fake_copy nothing|refuse|silent|vanish\n");
    return 2;
  }
  g_mode = argv[1];
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "no bus: %s\n", error->message);
    return 1;
  }
  if (g_mode != "nothing") {
    GSimpleActionGroup* actions = g_simple_action_group_new();
    if (g_dbus_connection_export_action_group(bus, kPath, G_ACTION_GROUP(actions), &error) == 0) {
      std::fprintf(stderr, "actions: %s\n", error->message);
      return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, &error);
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    if (!node || g_dbus_connection_register_object(bus, kPath, node->interfaces[0], &vtable, nullptr, nullptr,
                                                   &error) == 0) {
      std::fprintf(stderr, "object: %s\n", error ? error->message : "no interface");
      return 1;
    }
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", kName, 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      &error);
  guint32 result = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
  }
  if (result != 1 /* PRIMARY_OWNER */) {
    std::fprintf(stderr, "the name is not ours: %s\n", error ? error->message : std::to_string(result).c_str());
    return 1;
  }
  std::printf("READY\n");
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
