#pragma once
// Private to the layer's GTK sources.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gobject_ptr.h"
#include "platform/shell_app.h"

namespace vt::platform {

struct DialogRun;

struct Window {
  std::string label;
  GtkWidget* window = nullptr;  // owned by GTK until destroyed
  WebKitWebView* view = nullptr;
  std::string key;
  bool invoke = false;
  bool guarded = false;  // WindowOptions::guarded
  // The addresses of the navigations a guarded window let go on since its page last asked to stay
  // or its main frame last began a load, oldest first (a move through history as kHistoryMove):
  // the main frame's, when its document asks to stay, is one of them (see navigation.h).
  std::deque<std::string> let_go;
  // The address of a main-frame load of a page of the site that was cancelled before it
  // committed, until the main frame's next load begins, and the last one made again, until the
  // next commit (see the ask to stay in gtk_webview.cpp).
  std::string cancelled_load;
  std::string made_again;
  bool own_open = false;  // the page's own window.open is under way (fast::nav::kOwnOpen)
  // Its web process runs the navigation guard (it asked, fast::nav::kAsk). Without the guard
  // (the extension was not loaded) the page's own window.open and data: addresses cannot be told
  // from outside content's, and go on as the site's rather than failing the site's own.
  bool guard_heard = false;
  // A person's presses of a button or a key in the view, and the last one that opened a window
  // for outside content.
  guint64 presses = 0;
  guint64 press_spent = 0;
  bool shown = false;
  // Hidden and asked to close: its page runs its unload handlers, and the window goes once the
  // view says it may close (or the close's bound has passed).
  bool closing = false;
  std::vector<WindowEventHandler> event_handlers;
  std::optional<Rect> last_rect;  // to tell moves from resizes
  bool dropping = false;          // a drop from outside is waiting for its data
  std::vector<std::shared_ptr<DialogRun>> dialogs;  // open dialogs modal to this window
};

// Calls the window's event handlers in order; they may add handlers or windows meanwhile.
void emit_window_event(Window& w, const WindowEvent& event);
// Ends the dialogs still open over a window that goes away, as cancelled.
void cancel_window_dialogs(Window& w);
// Ends every open message box as closed (at exit).
void cancel_message_dialogs();
// Answers WebKit's print dialogs as cancelled: those over `parent`, or every one without it.
// Each runs a loop of its own until answered, which nothing else ends.
void cancel_print_dialogs(GtkWidget* parent);

// The page-side invoke object of a window that may call commands.
std::string invoke_script(const std::string& scheme, const std::string& key);
std::string random_key();
// A JavaScript string literal of any text.
std::string js_string(const std::string& s);
// The address a guarded page reported through `<invoke scheme>://localhost/.away?<address>`;
// nothing for any other invoke URI.
std::optional<std::string> away_address(std::string_view invoke_uri);

// What a guarded view remembers of outside content, for the decisions it cannot make alone: a
// navigation decision says neither which frame navigates nor who started it, only whether a
// person's action came with it. Kept on the view; a new main-frame document forgets the frames.
void note_navigation(WebKitWebView* view, WebKitNavigationAction* action);
void note_frame_response(WebKitWebView* view, const char* uri);
void forget_frames(WebKitWebView* view);
bool has_outside_frames(WebKitWebView* view);
// Whether the web process said the page's address stays at `uri`, the address of a foreign
// document it stopped: a load of it in the main frame would go unseen there, so no frame gets it
// until the web process says otherwise or a new main-frame document comes.
bool stale_address(WebKitWebView* view, const char* uri);
// Whether an outside address the web process stopped in the main frame goes to the window's rule
// (and so maybe to the system): with a person's action that asked for it, always; without one,
// only the first time in this document, however often outside content sends the page there.
bool hand_out_stopped(WebKitWebView* view, const std::string& uri);
// Whether a download may ask where to save: one of the site's own addresses always; any other
// (a web address, data:, another origin's blob:) only right after a person's action that asked
// for that address, or when the page's own document asked for it (note_own_ask). Where the
// page's asks cannot be heard (`guard_heard` false), a data: address goes on as the site's.
bool download_may_ask(WebKitWebView* view, const std::string& site_origin, const char* uri, bool guard_heard);
// The main frame's document itself asked for `uri` a moment ago (a data: or blob: address, or a
// new window); take_own_ask uses that ask up.
void note_own_ask(WebKitWebView* view, const char* uri);
bool take_own_ask(WebKitWebView* view, const std::string& uri);
// Whether a person's action asked for `uri` a moment ago (a navigation decision with a user
// gesture); that ask is used up.
bool take_person_asked(WebKitWebView* view, const std::string& uri);
// Ends the user agent of every pop-up's view; the shell's scripts never run under it.
inline constexpr const char* kPopupAgentMark = " VeltranePopup";

struct App::Impl {
  AppOptions options;
  GObjectPtr<GtkApplication> gtk_app;
  std::map<std::string, SchemeHandler> schemes;
  InvokeHandler invoke_handler;
  BodyLimits body_limits;
  Hooks hooks;
  AppCallbacks callbacks;
  std::map<std::string, std::unique_ptr<Window>> windows;
  GObjectPtr<WebKitWebContext> context;
  std::vector<GObjectPtr<WebKitWebContext>> own_contexts;
  GApplicationFlags flags = G_APPLICATION_DEFAULT_FLAGS;
  bool started = false;
  bool set_up = false;  // setup has built its windows
  bool bus = false;
  bool ended = false;       // the end has begun: no new window
  bool end_begun = false;   // AppCallbacks::end_begun has run
  // The session bus, asked for once and held, so that the application's registration takes the
  // same connection instead of opening another.
  std::optional<GObjectPtr<GDBusConnection>> session_bus;

  // A new application object with the shell's handlers (another for each try to start).
  void make_application();
  // Lets go of an application object that found the running copy, as GApplication expects
  // one to be let go of: its part on the bus ends before the object does.
  void drop_remote_application();
  // Hands this start to the running copy; its answer, or none with `error` set (cancelled by
  // `cancellable`).
  std::optional<int> hand_over(int argc, char** argv, GCancellable* cancellable, GErrorOut& error);
  // The shell's polite end on SIGTERM, SIGINT and SIGHUP, from the loop.
  void end_on_signals();

  Window* by_label(const std::string& label) const {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
  Window* by_view(WebKitWebView* view) const {
    for (const auto& [_, w] : windows)
      if (w->view == view) return w.get();
    return nullptr;
  }

  // The window a window or web-view widget of this layer belongs to, while it is listed.
  static Window* window_of(GtkWidget* widget);
  void connect_window_events(GtkWidget* window, WebKitWebView* view);
  void setup_context(WebKitWebContext* ctx);
  // The web-process extension's side in the shell (gtk_fast_bytes.cpp).
  void fast_bytes_context(WebKitWebContext* ctx);
  void fast_bytes_view(WebKitWebView* view);
  WebKitWebContext* shared_context();
  BodyLimit body_limit(const std::string& command, bool raw) const {
    return body_limits ? body_limits(command, raw) : default_body_limit();
  }
  Window* build(const WindowOptions& o, WebKitWebView* related);
  // Hides the window and asks its page to close, as WebKit expects a view to be closed; the
  // window is destroyed when the view agrees, or after `bound` should its page not answer.
  void begin_close(Window& w, std::chrono::milliseconds bound);
  // The end begins (once): no new window, and the shell is told. From a quit, or when the last
  // window begins to close or goes.
  void begin_end();
  // Once no window is left that is not closing, the loop is about to end.
  void end_if_last_window();
  // Ends the loop: the end begins, and dialogs that run a loop of their own are answered first.
  void request_quit();
  // WebKit's own print dialog for a window's page; none once the window or the program ends.
  void watch_print(WebKitWebView* view);
  static void destroy_closing_later(GtkWidget* window, guint delay_ms);
  // A guarded window's main frame (gtk_navigation.cpp): its view's settings and signals, the
  // page-side script that stops its navigations away from the site, and what it hands out.
  void guard_view(Window& w);
  std::string guard_script(const Window& w) const;
  void main_frame_away(Window& w, const std::string& uri);
  void on_scheme(WebKitURISchemeRequest* request);
  void on_invoke(WebKitURISchemeRequest* request);
};

}  // namespace vt::platform
