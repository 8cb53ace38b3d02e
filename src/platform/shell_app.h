#pragma once
// The window-shell layer: the application, its event loop, windows with web views by label,
// the custom schemes and the page-to-host invoke. No GTK or WebKit type appears here.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/incoming_bytes.h"
#include "common/result.h"
#include "common/shared_bytes.h"
#include "common/unique_fd.h"
#include "platform/dialogs.h"
#include "platform/invoke_body.h"

namespace vt::platform {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SchemeRequest {
  std::string method;  // "GET", "HEAD", ...
  std::string uri;     // the whole URI
  std::string path;    // the URI's path, still percent-encoded, without query or fragment
  std::string window;  // label of the window whose view asked; empty when unknown
};

// A body read from an open file, in pieces, as the view takes it.
struct FileBody {
  UniqueFd fd;               // a plain file, read from its current offset
  std::uint64_t length = 0;  // the bytes sent
};

struct SchemeResponse {
  int status = 200;
  HeaderList headers;  // sent in order; "Content-Type" among them
  Bytes body;
  FileBody file;       // when open, the body instead of `body`
};

// Answers a scheme request once, from any thread; the layer hands it to the view on the
// main thread.
using SchemeResponder = std::function<void(SchemeResponse)>;
using SchemeHandler = std::function<void(SchemeRequest, SchemeResponder)>;

// One call of a shell command from a page.
struct Invoke {
  std::string command;
  std::string window;                          // calling window's label
  bool raw = false;                            // body is application/octet-stream
  Bytes body;                                  // the payload: JSON text or raw bytes
  // A raw body still arriving, in place of `body` (a transport that can overlap passes it).
  std::shared_ptr<IncomingBytes> incoming;
  std::map<std::string, std::string> headers;  // lower-case names
  // Came on the page's channel and is handled on its thread: only a command that never waits
  // may come this way.
  bool lane = false;
  // Set by a transport that can use it: told the length of a byte answer ahead of the bytes.
  std::function<void(std::uint64_t)> size_ahead;
  // Set with size_ahead, for a byte answer that is a frame: told its length and its head's, so
  // that the page can make room for the body alone and take the head apart.
  std::function<void(std::uint64_t size, std::uint64_t head)> frame_ahead;
};

// The answer of an invoke: JSON text, bytes, or an error text.
struct InvokeReply {
  enum class Kind { Json, Bytes, Error } kind = Kind::Json;
  Bytes body;
  SharedBytes shared;  // bytes in a sealed memory file, in place of `body`
  static InvokeReply json(std::string text) { return {Kind::Json, to_bytes(text), {}}; }
  static InvokeReply bytes(Bytes b) { return {Kind::Bytes, std::move(b), {}}; }
  static InvokeReply bytes(SharedBytes b) { return {Kind::Bytes, {}, std::move(b)}; }
  static InvokeReply error(std::string text) { return {Kind::Error, to_bytes(text), {}}; }
  std::span<const std::uint8_t> data() const { return shared ? shared.view() : std::span<const std::uint8_t>(body); }
  // The bytes as a buffer of their own (a copy, for bytes in a memory file).
  Bytes take_body() && {
    if (shared) return Bytes(shared.view().begin(), shared.view().end());
    return std::move(body);
  }
};
using InvokeResponder = std::function<void(InvokeReply)>;
// Called for every accepted invoke, on the main thread (or, for Invoke::lane, a page channel's thread).
using InvokeHandler = std::function<void(Invoke, InvokeResponder)>;
// The limit of a command's body (`raw`: bytes, else JSON text), asked on the invoke's thread before
// any byte of the body is read.
using BodyLimits = std::function<BodyLimit(const std::string& command, bool raw)>;

// A call of a function that a window's page keeps on its window object, carried by the
// web-process extension: `hook(...args, answer)`, where `answer(text)` gives the page's answer.
struct PageCall {
  std::string hook;
  std::string args_json;  // a JSON array
};
struct PageAnswer {
  enum class Kind {
    Answered,  // `text` is the page's answer; `window` the label of the window that gave it
    NoWindow,  // no window has that label
    NotTaken,  // nothing ran: no extension in that page, a document that may not call the
               // shell or is not on its origin, or no such function
    Gone,      // the page took the call but will never answer it (its document went, or it
               // dropped the answer function)
  };
  Kind kind = Kind::Gone;
  std::string text;
  std::string window;
};

struct WindowOptions {
  std::string label;
  std::string url;
  std::string title;
  int width = 1440;  // inner size, logical pixels
  int height = 900;
  int min_width = 0;
  int min_height = 0;
  std::optional<std::pair<int, int>> position;  // outer position, physical pixels
  bool maximized = false;
  bool visible = true;
  bool resizable = true;  // false: the inner size stays as given
  bool centred = false;   // placed in the middle of the screen
  std::optional<std::string> owner;          // label of the window it belongs to
  std::vector<std::string> init_scripts;     // top frame, document start, in order
  std::vector<std::string> all_frame_scripts;  // every frame, document start, before the above
  bool invoke = false;                       // gets the invoke object and may call commands
  // The main frame keeps its page: every navigation of it away from the site is stopped before
  // any request leaves (in the page where it starts there, else in the web process) and handed
  // to on_navigate as the main frame's; no error page and no password prompt replace the page.
  bool guarded = false;
  std::optional<std::string> data_dir;       // own web context on this data folder
};

enum class LoadEvent { Started, Finished };

struct NavigationRequest {
  std::string window;
  std::string uri;
  // Nothing when the frame is not known: a navigation decision does not say which frame it is
  // for. A guarded window's main frame reports its own navigations away from the site, known as
  // such, before their request leaves; at the latest, at their answer or failure.
  std::optional<bool> main_frame = true;
  // Whether a person's action (a click, a key) came with it, as the web view tells it.
  bool user_action = true;
  // Whether the page holds a frame of another origin (an outside frame), which may have
  // started it: a decision does not say who did.
  bool outside_frames = false;
};

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

struct Hooks {
  std::function<void(const std::string& window, LoadEvent)> on_load;
  // Answers whether the navigation may go on.
  std::function<bool(const NavigationRequest&)> on_navigate;
  // A page asked for a new window (window.open, target=_blank). Answer the new window's label
  // to allow it as a pop-up related to the opener, or nothing to refuse.
  std::function<std::optional<std::string>(const std::string& opener, const std::string& uri)>
      on_new_window;
  std::function<void(const std::string& window, const std::string& title)> on_title;
  std::function<void(const std::string& window)> on_destroyed;
  // A pop-up from on_new_window was shown with the page's geometry (main thread).
  std::function<void(const std::string& popup)> on_popup_shown;
  // Every-frame scripts of pop-ups (document start); they get no invoke and no top-frame scripts.
  std::vector<std::string> popup_frame_scripts;
  // A download began; answer the destination path or nothing to cancel. Called on the main
  // thread; `decide` may be called later, once.
  std::function<void(const std::string& window, const std::string& uri,
                     const std::string& suggested_name,
                     std::function<void(std::optional<std::string>)> decide)>
      on_download;
};

// What happens to one window, as its own handlers see it.
enum class WindowEventKind { Moved, Resized, CloseRequested, Destroyed, Focused, Unfocused, FilesDropped };
struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Moved;
  std::vector<std::string> paths;  // FilesDropped: the local paths, in the order the system gave
};
using WindowEventHandler = std::function<void(const std::string& label, const WindowEvent& event)>;

// Where a start was when it ended without a window of its own.
enum class StartStep {
  WaitingForEndingCopy,  // for a copy that is ending to go
  Registering,           // asking the session bus for the name (and the running copy, when taken)
  HandingOver,           // handing its arguments to the running copy
};
struct StartEnd {
  StartStep step = StartStep::WaitingForEndingCopy;
  int signal = 0;     // the signal that ended it; 0 when the bus failed
  std::string error;  // the bus's own error text, when it failed
};

struct AppCallbacks {
  // Before each try to become the running copy (the first one, or again after the running copy
  // went before it took this start, numbered from 1): waits for a copy that is ending, asking
  // `stop` every few milliseconds whether a signal has ended this start meanwhile.
  std::function<void(int attempt, const std::function<bool()>& stop)> before_start;
  // Once this start is the running copy (or its own copy, without a bus), before its setup: the
  // same wait, for a copy whose end began between that wait and the name being taken.
  std::function<void(const std::function<bool()>& stop)> before_setup;
  // The start ends without a window of its own before the loop runs: a signal, or the bus
  // failed. Runs once, on the main thread; `run` then answers 0 after a signal, else 1.
  std::function<void(const StartEnd&)> start_ended;
  // First start in this process: the arguments without the program path and the working
  // folder. Runs on the main thread before the loop; an error stops the start.
  std::function<Status(std::vector<std::string> args, std::string cwd)> setup;
  // A later start handed over its arguments (program path first) and working folder.
  std::function<void(std::vector<std::string> argv, std::string cwd)> second_start;
  std::function<void()> loop_ready;
  // The end has begun: it was asked for, or the last window began to close. Runs once, on the
  // main thread; no window can be made from then on.
  std::function<void()> end_begun;
  // A later start that still reached this copy after its end had begun (handed over just
  // before the name was given up), with its arguments (program path first) and working folder.
  std::function<void(std::vector<std::string> argv, std::string cwd)> late_start;
  std::function<void()> exit_requested;
  // A fatal failure to start (text of the failure).
  std::function<void(const std::string&)> start_failed;
};

// How the pages' end went.
struct PagesEnd {
  bool pages_closed = true;     // every page agreed to close in time
  bool web_ended = true;        // the web processes ended in time
  bool data_written = true;     // the network process ended in time, its data written
  std::chrono::milliseconds took{0};
};

struct AppOptions {
  std::string app_id;
  std::optional<std::string> web_data_dir;   // the shared web context's data folder
  std::optional<std::string> web_cache_dir;
  std::string invoke_scheme = "veltrane-ipc";
  std::string origin = "veltrane://localhost";  // the only origin that may invoke
  bool single_instance = true;
  // Folder of the web-process extension that carries large invoke payloads; none: `webext`
  // beside the program. Loaded only when nobody but this user or root can write there.
  std::optional<std::string> web_extensions_dir;
};

class App {
 public:
  explicit App(AppOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The one application of the process (valid while it lives).
  static App& get();
  static bool exists();

  // Before run: custom schemes, the invoke handler and the page hooks.
  void register_scheme(const std::string& scheme, SchemeHandler handler);
  void set_invoke_handler(InvokeHandler handler);
  // Without limits every command takes bodies up to default_body_limit().
  void set_body_limits(BodyLimits limits);
  void set_hooks(Hooks hooks);
  // Whether a session bus is there, so that a second start can find this one.
  bool single_instance_available() const;

  // Runs the event loop; answers the exit status when it ends.
  int run(int argc, char** argv, AppCallbacks callbacks);

  // Any thread: runs `fn` on the main thread.
  static void post(std::function<void()> fn);

  // Main thread only from here on.
  Status create_window(const WindowOptions& options);
  // A window that is closing (hidden, its page running its unload handlers) is not counted.
  bool has_window(const std::string& label) const;
  std::vector<std::string> window_labels() const;
  void eval(const std::string& label, const std::string& script);
  // Calls the page's function; `done` runs once, on the main thread (at once when nothing ran).
  void call_page(const std::string& label, PageCall call, std::function<void(PageAnswer)> done);
  void close_window(const std::string& label);    // as if the person closed it
  void destroy_window(const std::string& label);  // at once
  void focus_window(const std::string& label);    // un-minimise, raise, focus
  void set_title(const std::string& label, const std::string& title);
  std::optional<std::string> window_title(const std::string& label) const;
  // Whether the window has the keyboard focus; nothing when there is no such window.
  std::optional<bool> window_focused(const std::string& label) const;
  // Adds a handler of the window's events; handlers run in the order added. Files dragged in
  // from outside go to these handlers only: the page never sees them and WebKit never opens
  // them, so a window without handlers ignores such a drop.
  void add_window_event_handler(const std::string& label, WindowEventHandler handler);
  // Shows a native file dialog modal to its parent window and calls `done` once, on the main
  // thread, with the answer; a parent that is gone, or goes, answers nothing.
  void show_file_dialog(const FileDialog& dialog, std::function<void(DialogResult)> done);
  // Shows a message box and calls `done` once, on the main thread, with the chosen button's
  // index, or nothing when it is closed, its parent goes, or the program ends.
  void show_message_dialog(const MessageDialog& dialog, std::function<void(std::optional<std::size_t>)> done);
  void set_fullscreen(const std::string& label, bool on);
  std::optional<bool> is_fullscreen(const std::string& label) const;
  std::optional<Rect> window_rect(const std::string& label) const;  // outer pos, inner size

  // Geometry in physical pixels (logical units times the window's scale) unless said otherwise.
  // The monitors' rectangles; empty when they cannot be read.
  std::vector<Rect> monitors() const;
  std::optional<Rect> primary_monitor() const;
  // The monitor the window is on.
  std::optional<Rect> monitor_of(const std::string& label) const;
  // Outer position and outer (frame) size.
  std::optional<Rect> window_outer(const std::string& label) const;
  // Outer position and inner size.
  std::optional<Rect> window_inner(const std::string& label) const;
  std::optional<bool> window_maximized(const std::string& label) const;
  std::optional<double> window_scale(const std::string& label) const;
  std::optional<bool> window_decorated(const std::string& label) const;
  void move_window(const std::string& label, int x, int y);
  // Inner size in logical units.
  void resize_window(const std::string& label, int w, int h);
  // Whether the window's widget still exists and has its native window.
  bool window_realized(const std::string& label) const;
  // Sets the window's icon from RGBA pixels (row by row), or clears it with empty pixels.
  void set_icon(const std::string& label, const Bytes& rgba, int width, int height);
  // Ends the loop. Dialogs that run a loop of their own (WebKit's print dialog) answer as
  // cancelled first, else the end would wait for the person.
  void quit();
  // Gives up the single-running-copy name on the bus, so that a later start becomes the running
  // copy instead of being handed to this one. True when the name is no longer this copy's (or
  // it never held it).
  bool give_up_bus_name();
  // Main thread, at the program's end, with the loop no longer run by its owner: closes every
  // window's page as a person's close would (told it is hidden, then closed, its unload handlers
  // run), waits for the web processes to end, then lets go of the web contexts and waits for the
  // network process, which writes the pages' website data (local storage, IndexedDB, cookies)
  // before it ends. Whatever is still there at `bound` is killed, but a WebKit process that has
  // not yet reported its id to WebKit (which stops the program when one dies before it has): it
  // has a quarter of the bound more to report, and is left when it still has not. No window can
  // be made after.
  PagesEnd end_pages(std::chrono::milliseconds bound);
  // Main thread, once the loop has ended for good and before the process replaces itself (the
  // restart): every WebKit process this program started is ended and reaped, one still launching
  // too, since nothing waits on its launch any more; else it would pass to the new program,
  // which knows nothing of it. Answers how many were still there at `bound`.
  static int end_webkit_processes(std::chrono::milliseconds bound);
  // Main thread: runs `work` on a thread of its own ("vt-exit") while this thread keeps turning
  // the main loop, so that whatever `work` waits for that needs the loop still happens and the
  // windows still answer; returns once `work` has ended and its thread is joined.
  static void run_off_main(std::function<void()> work);
  // The window's invoke key, for the layer's own tests; pages never see it through this.
  std::string invoke_key_for_tests(const std::string& label) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vt::platform
