// Asks the windows on the X display in $DISPLAY whose title begins with the given text to close,
// as a window manager does when a person clicks a window's close button (WM_DELETE_WINDOW):
// x_close <title prefix>. Exit status 0 when at least one was asked, 1 when none was found.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <string>

namespace {

bool titled(Display* d, Window w, const std::string& prefix) {
  char* name = nullptr;
  if (!XFetchName(d, w, &name) || !name) return false;
  const bool match = std::strncmp(name, prefix.c_str(), prefix.size()) == 0;
  XFree(name);
  return match;
}

int ask_to_close(Display* d, Window w, const std::string& prefix) {
  int asked = 0;
  if (titled(d, w, prefix)) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    ++asked;
  }
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n; ++i) asked += ask_to_close(d, children[i], prefix);
    if (children) XFree(children);
  }
  return asked;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 3;
  // A window may go while the tree is walked (one closing a moment ago): Xlib's default answer to
  // the error would end the probe before it asked the others.
  XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  const int asked = ask_to_close(d, DefaultRootWindow(d), argv[1]);
  XSync(d, False);
  XCloseDisplay(d);
  return asked > 0 ? 0 : 1;
}
