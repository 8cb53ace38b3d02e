/*
 * Reads the titles of the windows on one X display by walking its window tree down from the root.
 * The first call that reaches the display opens a connection, which later calls reuse; a mutex is
 * held for the whole walk, so calls on one object take turns. A window's title comes before those
 * of its children, and a window without a title is left out while its children are still visited.
 */
#include "x_titles.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <mutex>

namespace vt::e2e {

namespace {

// A window can go away between listing it and reading its name; its BadWindow is no fault.
int ignore_errors(::Display*, XErrorEvent*) { return 0; }

// The error handler is process-wide, and Xlib's default one would end the process on a BadWindow.
// XInitThreads has to come before the first XOpenDisplay here.
void init_xlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(ignore_errors);
  });
}

struct XFree_ {
  void operator()(void* p) const {
    if (p) XFree(p);
  }
};

}  // namespace

struct XTitles::Connection {
  ::Display* dpy = nullptr;
  Atom net_wm_name = None;
  Atom utf8 = None;
  ~Connection() {
    if (dpy) XCloseDisplay(dpy);
  }

  std::string name_of(Window w) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The title GTK sets in UTF-8 first, as xwininfo shows it; the legacy name else.
    if (XGetWindowProperty(dpy, w, net_wm_name, 0, 1 << 16, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
      std::unique_ptr<unsigned char, XFree_> held(data);
      // With format 8 the count is in bytes. An empty UTF-8 title returns here too, without trying
      // the legacy name.
      if (type == utf8 && format == 8) return {reinterpret_cast<char*>(data), count};
    }
    char* name = nullptr;
    if (XFetchName(dpy, w, &name) && name) {
      std::unique_ptr<char, XFree_> held(name);
      return name;
    }
    return {};
  }

  bool viewable(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable;
  }

  void walk(Window w, std::vector<std::string>& out, bool viewable_only) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return;
    std::unique_ptr<Window, XFree_> held(children);
    for (unsigned int i = 0; i < n; ++i) {
      // An unmapped window's children are not on screen either.
      if (viewable_only && !viewable(children[i])) continue;
      if (std::string t = name_of(children[i]); !t.empty()) out.push_back(std::move(t));
      walk(children[i], out, viewable_only);
    }
  }
};

XTitles::XTitles(std::string display_name) : name_(std::move(display_name)) {}
XTitles::~XTitles() = default;

std::vector<std::string> XTitles::titles(bool viewable_only) {
  std::lock_guard lock(mu_);
  if (!conn_) {
    init_xlib();
    ::Display* dpy = XOpenDisplay(name_.c_str());
    // conn_ stays empty on failure, so the next call tries to connect again.
    if (!dpy) return {};
    conn_ = std::make_unique<Connection>();
    conn_->dpy = dpy;
    conn_->net_wm_name = XInternAtom(dpy, "_NET_WM_NAME", False);
    conn_->utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  }
  std::vector<std::string> out;
  conn_->walk(DefaultRootWindow(conn_->dpy), out, viewable_only);
  return out;
}

}  // namespace vt::e2e
