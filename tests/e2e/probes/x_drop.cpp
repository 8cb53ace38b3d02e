// Drops files on a window of the X display in $DISPLAY as a file manager would, through the
// XDND protocol (version 5): x_drop <window title> <path>... It takes the selection, enters the
// window with text/uri-list at its middle, waits for the window to accept, drops, answers the
// window's request for the list, and waits for the window to finish. Prints "DROPPED" when the
// window took the drop, else what went wrong.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Plays the source side of a drag from a tiny window that is never shown but owns the selection.
// main finds the target, gets a server time, then sends the enter, position and drop messages,
// with pump running each wait. Those waits also answer requests for the list, since the target may
// ask at any point after the enter. The helpers share this connection, so it must be open before
// any of them is called. Each way to fail has its own exit status, from 2 to 8.
Display* dpy = nullptr;
// False makes the server create an atom that does not exist yet, so a name nobody has used still
// gives a valid one.
Atom a(const char* name) { return XInternAtom(dpy, name, False); }

// A missing property still returns Success, with the type set to None, so both have to be checked.
// One 32-bit unit is enough to learn whether it is there.
bool has_property(Window w, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = XGetWindowProperty(dpy, w, property, 0, 1, False, AnyPropertyType, &type, &format, &n, &after, &data) ==
                   Success &&
               type != None;
  if (data) XFree(data);
  return found;
}

// Prefers _NET_WM_NAME and falls back to the older WM_NAME; a window with neither gives an empty
// string.
std::string title_of(Window w) {
  std::string out;
  XTextProperty text{};
  if (XGetTextProperty(dpy, w, &text, a("_NET_WM_NAME")) && text.value) {
    out.assign(reinterpret_cast<char*>(text.value), text.nitems);
    XFree(text.value);
  } else if (XGetWMName(dpy, w, &text) && text.value) {
    out.assign(reinterpret_cast<char*>(text.value), text.nitems);
    XFree(text.value);
  }
  return out;
}

// The window with this title that takes drops, searched from `w` down.
Window find_target(Window w, const std::string& title) {
  // The title alone is not enough: a window of the same name without XdndAware is passed over and
  // its children are searched.
  if (title_of(w) == title && has_property(w, a("XdndAware"))) return w;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return None;
  Window found = None;
  for (unsigned int i = 0; i < n && found == None; ++i) found = find_target(children[i], title);
  if (children) XFree(children);
  return found;
}

// Xlib takes format 32 data as longs, even where a long has 64 bits. With no event mask, the event
// goes to the client that created the target window.
void send_message(Window target, Atom type, long l0, long l1, long l2, long l3, long l4) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.display = dpy;
  e.xclient.window = target;
  e.xclient.message_type = type;
  e.xclient.format = 32;
  e.xclient.data.l[0] = l0;
  e.xclient.data.l[1] = l1;
  e.xclient.data.l[2] = l2;
  e.xclient.data.l[3] = l3;
  e.xclient.data.l[4] = l4;
  XSendEvent(dpy, target, False, NoEventMask, &e);
  XFlush(dpy);
}

// Handles events until `done` says so or ten seconds pass.
bool pump(const std::function<bool(XEvent&)>& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    // XNextEvent blocks on an empty queue, so it is called only while XPending reports something.
    // Events that done turns down are dropped and not seen again.
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (done(e)) return true;
    }
    struct timespec ts {0, 5'000'000};
    nanosleep(&ts, nullptr);
  }
  return false;
}

std::string file_uri(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("/-._~", c)) out += static_cast<char>(c);
    else out += '%', out += hex[c >> 4], out += hex[c & 15];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  dpy = XOpenDisplay(nullptr);
  if (!dpy) return 3;
  std::string list;
  // The text/uri-list format ends each line with CR LF, the last one included.
  for (int i = 2; i < argc; ++i) list += file_uri(argv[i]) + "\r\n";

  Window root = DefaultRootWindow(dpy);
  Window target = None;
  // The predicate never says done, so this takes the full ten seconds.
  pump([&](XEvent&) { return false; });  // nothing yet; just lets the display settle
  // Tries up to 100 times with 100 ms between, so a window that appears or gets its title late is
  // still found.
  for (int tries = 0; tries < 100 && target == None; ++tries) {
    target = find_target(root, argv[1]);
    if (target == None) {
      struct timespec ts {0, 100'000'000};
      nanosleep(&ts, nullptr);
    }
  }
  if (target == None) return std::puts("no window takes drops with that title"), 4;

  Window source = XCreateSimpleWindow(dpy, root, 0, 0, 1, 1, 0, 0, 0);
  // Needed for the PropertyNotify below; selection requests and client messages arrive without any
  // mask.
  XSelectInput(dpy, source, PropertyChangeMask);
  // A server time for the selection and the messages: that of a property change of our own.
  XChangeProperty(dpy, source, a("VT_TIME"), XA_STRING, 8, PropModeReplace, nullptr, 0);
  // Stays CurrentTime if no PropertyNotify comes before pump gives up.
  Time now = CurrentTime;
  pump([&](XEvent& e) {
    if (e.type != PropertyNotify) return false;
    now = e.xproperty.time;
    return true;
  });
  const Atom selection = a("XdndSelection"), uri_list = a("text/uri-list");
  // Owned before the enter message goes out, because the target may ask for the list as soon as it
  // hears of the drag.
  XSetSelectionOwner(dpy, selection, source, now);

  XWindowAttributes at{};
  XGetWindowAttributes(dpy, target, &at);
  int x = 0, y = 0;
  Window child = None;
  // The position message carries root coordinates, so the middle of the target is translated from
  // its own.
  XTranslateCoordinates(dpy, target, root, at.width / 2, at.height / 2, &x, &y, &child);

  auto answer_requests = [&](XEvent& e) {
    if (e.type != SelectionRequest) return;
    XSelectionRequestEvent& r = e.xselectionrequest;
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = dpy;
    reply.xselection.requestor = r.requestor;
    reply.xselection.selection = r.selection;
    reply.xselection.target = r.target;
    reply.xselection.time = r.time;
    // None tells the requestor that it was refused, and stays so for any selection or type other
    // than ours.
    reply.xselection.property = None;
    if (r.selection == selection && r.target == uri_list) {
      // Old clients may leave the property out; by convention the target atom then serves as its
      // name.
      Atom property = r.property != None ? r.property : r.target;
      XChangeProperty(dpy, r.requestor, property, uri_list, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      reply.xselection.property = property;
    }
    // Sent after the property is written, since the requestor reads it on getting this event.
    XSendEvent(dpy, r.requestor, False, NoEventMask, &reply);
    XFlush(dpy);
  };

  // The top byte holds protocol version 5. The low bit is clear, meaning that the types all fit in
  // the message's last three slots.
  send_message(target, a("XdndEnter"), static_cast<long>(source), 5L << 24, static_cast<long>(uri_list), 0, 0);
  // Packs x into the high 16 bits and y into the low: 400, 300 gives 0x0190012C.
  send_message(target, a("XdndPosition"), static_cast<long>(source), 0, (static_cast<long>(x) << 16) | y,
               static_cast<long>(now), static_cast<long>(a("XdndActionCopy")));
  bool accepted = false;
  if (!pump([&](XEvent& e) {
        answer_requests(e);
        if (e.type != ClientMessage || e.xclient.message_type != a("XdndStatus")) return false;
        // Bit 0 of the status says whether the target would take a drop here.
        accepted = (e.xclient.data.l[1] & 1) != 0;
        return true;
      }))
    return std::puts("the window never answered the drag"), 5;
  if (!accepted) {
    // Tells the target that the drag is over, so it isn't left waiting for a drop.
    send_message(target, a("XdndLeave"), static_cast<long>(source), 0, 0, 0, 0);
    return std::puts("the window refused the drag"), 6;
  }
  send_message(target, a("XdndDrop"), static_cast<long>(source), 0, static_cast<long>(now), 0, 0);
  bool took = false;
  // Requests have to be answered here too: a target that fetches the list only after the drop
  // could not finish otherwise.
  if (!pump([&](XEvent& e) {
        answer_requests(e);
        if (e.type != ClientMessage || e.xclient.message_type != a("XdndFinished")) return false;
        took = (e.xclient.data.l[1] & 1) != 0;
        return true;
      }))
    return std::puts("the window never finished the drop"), 7;
  // Closing destroys the source window and gives up the selection, so it waits until the target
  // has finished.
  XCloseDisplay(dpy);
  std::puts(took ? "DROPPED" : "the window did not take the drop");
  return took ? 0 : 8;
}
