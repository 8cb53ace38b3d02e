// A desktop file-chooser service for the tests' private session bus: it owns the portal's
// name, answers OpenFile and SaveFile as a script says and writes down what it was asked, so
// the shell's native dialogs run for real with nobody at the screen.
//
//   VT_PORTAL_SCRIPT  a file of JSON lines, one answer per request, in order:
//       {"cancel":true}                 the person cancelled
//       {"paths":["/a","/b"]}           these files (as file: URIs)
//       {"uris":["https://x/y"]}        these URIs as they are
//       {"match":"/dir"}                every file in /dir whose name passes the first filter
//       {"proposed":true}               a save dialog's starting folder and proposed name
//     A request past the last line is cancelled.
//   VT_PORTAL_LOG     a file to which each request is appended as one JSON line.
// Prints "READY" once it owns the name.
#include <fnmatch.h>
#include <gio/gio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Plays the desktop's file chooser on the session bus, answering from a queue of scripted lines.
// main loads the queue and registers the object before it asks for the name, so a caller that
// finds the name also finds the object. on_call has describe() turn each request into JSON, logs
// it, and lets answer() choose the files from it. The caller first gets a request handle, and
// later a Response signal on that handle with the result. The queue and its position are shared by
// OpenFile and SaveFile, so answers follow the order of the calls.
const char* kXml = R"XML(<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SaveFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)XML";

// Lines are kept as raw text and parsed only when their turn comes.
std::vector<std::string> g_script;
std::size_t g_next = 0;
std::string g_log_path;

// Reads a byte-array path, whose length counts the closing NUL: the five bytes of "/tmp" and its
// NUL come back as the four characters "/tmp".
std::string bytes_text(GVariant* v) {
  gsize n = 0;
  const char* s = static_cast<const char*>(g_variant_get_fixed_array(v, &n, 1));
  std::string out(s, n);
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

// An option appears in the result only if the caller sent it with the expected type, so a test can
// tell "false" from "not sent". "filters" is the exception: it is there even when empty, because
// answer() indexes it without checking.
json describe(const char* method, const char* parent, const char* title, GVariant* options) {
  json r = {{"method", method}, {"parent", parent}, {"title", title}};
  gboolean b;
  if (g_variant_lookup(options, "multiple", "b", &b)) r["multiple"] = b != FALSE;
  if (g_variant_lookup(options, "directory", "b", &b)) r["directory"] = b != FALSE;
  if (g_variant_lookup(options, "modal", "b", &b)) r["modal"] = b != FALSE;
  const char* s = nullptr;
  if (g_variant_lookup(options, "current_name", "&s", &s)) r["current_name"] = s;
  if (GVariant* f = g_variant_lookup_value(options, "current_folder", G_VARIANT_TYPE_BYTESTRING)) {
    r["current_folder"] = bytes_text(f);
    g_variant_unref(f);
  }
  json filters = json::array();
  // Rule kind 0 is a glob and kind 1 a MIME type; only globs are kept. A filter ("Text", [(0,
  // "*.txt"), (1, "text/plain")]) becomes ["Text", ["*.txt"]].
  if (GVariant* fs = g_variant_lookup_value(options, "filters", G_VARIANT_TYPE("a(sa(us))"))) {
    GVariantIter it;
    g_variant_iter_init(&it, fs);
    const char* name;
    GVariantIter* rules;
    // The name is borrowed from the variant, but each round hands out a new rules iterator that
    // has to be freed.
    while (g_variant_iter_next(&it, "(&sa(us))", &name, &rules)) {
      json patterns = json::array();
      guint32 kind;
      const char* pattern;
      while (g_variant_iter_next(rules, "(u&s)", &kind, &pattern))
        if (kind == 0) patterns.push_back(pattern);
      g_variant_iter_free(rules);
      filters.push_back({name, patterns});
    }
    g_variant_unref(fs);
  }
  r["filters"] = filters;
  return r;
}

std::string file_uri(const std::string& path) {
  gchar* u = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = u ? u : "";
  g_free(u);
  return out;
}

// The answer for one request: the portal's response code and the URIs.
std::pair<guint32, std::vector<std::string>> answer(const json& request) {
  if (g_next >= g_script.size()) return {1, {}};
  // Parses without exceptions; a malformed line still uses up its turn and counts as a cancel.
  json a = json::parse(g_script[g_next++], nullptr, false);
  std::vector<std::string> uris;
  // The discarded test comes first because value() throws on anything but an object. Response code
  // 1 means cancelled, 0 success.
  if (a.is_discarded() || a.value("cancel", false)) return {1, {}};
  // The keys from here on are not exclusive: a line with several of them gets all their URIs, in
  // the order of these blocks.
  if (a.contains("paths"))
    for (const auto& p : a["paths"]) uris.push_back(file_uri(p.get<std::string>()));
  if (a.contains("uris"))
    for (const auto& u : a["uris"]) uris.push_back(u.get<std::string>());
  if (a.contains("match")) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(a["match"].get<std::string>()))
      if (e.is_regular_file()) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order; sorting makes the answer repeatable.
    std::sort(names.begin(), names.end());
    const json& filters = request["filters"];
    for (const auto& n : names) {
      // With no filters every file passes. Otherwise only the first filter counts: for ["Text",
      // ["*.txt"]], a.txt passes and b.png does not. If that filter held only MIME types, its
      // pattern list is empty and nothing passes.
      bool pass = filters.empty();
      if (!pass)
        for (const auto& pat : filters[0][1])
          if (fnmatch(pat.get<std::string>().c_str(), n.c_str(), 0) == 0) pass = true;
      if (pass) uris.push_back(file_uri(a["match"].get<std::string>() + "/" + n));
    }
  }
  if (a.value("proposed", false))
    uris.push_back(file_uri(request.value("current_folder", std::string("/tmp")) + "/" +
                            request.value("current_name", std::string("unnamed"))));
  return {0, uris};
}

// Builds the handle the portal convention prescribes, which a caller can work out and subscribe to
// beforehand: sender ":1.42" with token "t7" gives a path ending in "/request/1_42/t7".
std::string request_path(const char* sender, const char* token) {
  std::string s = sender[0] == ':' ? sender + 1 : sender;
  std::replace(s.begin(), s.end(), '.', '_');
  return std::string("/org/freedesktop/portal/desktop/request/") + s + "/" + token;
}

void on_call(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  const char* parent = nullptr;
  const char* title = nullptr;
  GVariant* options = nullptr;
  // The strings are borrowed from params, while options is a new reference, released below.
  g_variant_get(params, "(&s&s@a{sv})", &parent, &title, &options);
  json request = describe(method, parent, title, options);
  const char* token = "vt";
  // The token, when found, points into options, so the handle must be built before options is
  // released.
  g_variant_lookup(options, "handle_token", "&s", &token);
  std::string handle = request_path(sender, token);
  // The temporary stream closes at the end of this statement, so the line is written out before
  // the caller gets any reply.
  std::ofstream(g_log_path, std::ios::app) << request.dump() << "\n";
  auto [code, uris] = answer(request);
  g_variant_unref(options);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));

  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const auto& u : uris) g_variant_builder_add(&list, "s", u.c_str());
  // A cancelled request carries an empty "uris" list too.
  g_variant_builder_add(&results, "{sv}", "uris", g_variant_builder_end(&list));
  std::string dest = sender;
  // A moment later, as a person would answer, after the caller has its handle.
  struct Pending {
    GDBusConnection* conn;
    std::string dest, handle;
    GVariant* body;
  };
  // Sinking the floating variant gives Pending its own reference until the timer fires. The
  // strings are copies because sender belongs to this call; conn is only borrowed, and main never
  // releases it.
  auto* p = new Pending{conn, dest, handle, g_variant_ref_sink(g_variant_new("(u@a{sv})", code, g_variant_builder_end(&results)))};
  g_timeout_add(150, +[](gpointer d) -> gboolean {
    auto* q = static_cast<Pending*>(d);
    // Naming the destination sends the signal to the caller alone, not to the whole bus.
    g_dbus_connection_emit_signal(q->conn, q->dest.c_str(), q->handle.c_str(), "org.freedesktop.portal.Request",
                                  "Response", q->body, nullptr);
    g_variant_unref(q->body);
    delete q;
    // Removing the source makes the timer fire once; a second run would use the deleted Pending.
    return G_SOURCE_REMOVE;
  }, p);
}

// Version 3 is the one that brought the chooser's "directory" option, so callers may ask for
// folders.
GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**, gpointer) {
  if (std::string(name) == "version") return g_variant_new_uint32(3);
  return nullptr;
}

}  // namespace

int main() {
  if (const char* s = std::getenv("VT_PORTAL_SCRIPT")) {
    std::ifstream in(s);
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) g_script.push_back(line);
  }
  if (const char* l = std::getenv("VT_PORTAL_LOG")) g_log_path = l;
  GError* error = nullptr;
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!conn) {
    std::cerr << "no bus: " << (error ? error->message : "?") << std::endl;
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, &error);
  static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
  g_dbus_connection_register_object(conn, "/org/freedesktop/portal/desktop", info->interfaces[0], &vtable, nullptr,
                                    nullptr, &error);
  // Owning the name is asynchronous: READY is printed from the main loop once the name is held. If
  // it cannot be had or is lost, the process exits with 2 instead of leaving a test waiting.
  g_bus_own_name_on_connection(conn, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
                               +[](GDBusConnection*, const gchar*, gpointer) { std::cout << "READY" << std::endl; },
                               +[](GDBusConnection*, const gchar*, gpointer) { std::exit(2); }, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
