// The window-shell layer over GTK 3 and WebKitGTK 4.1: the application and its windows.
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib-unix.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/thread_name.h"

#include "platform/bus_name.h"
#include "platform/gtk_app_impl.h"
#include "platform/process.h"
#include "platform/start_signals.h"

namespace vt::platform {
namespace {
App* g_app = nullptr;

// The WebKit processes (web, network) that this process started and can still reap, ended but
// not yet reaped among them (WebKit reaps its own on GLib's worker thread): a restart must not
// leave one to the new program. One the program inherited from the copy it replaced is not
// WebKit's to reap, nor waited for. Without `web_only`, every one of them.
std::vector<pid_t> webkit_children(bool web_only, bool running_only = false) {
  std::vector<pid_t> out;
  for (const auto& child : child_processes()) {
    const bool ended = child.state == 'Z' || child.state == 'X';
    if (running_only && ended) continue;
    if (inherited_child(child.pid)) continue;
    // An ended process has no program left to read: its name, cut to 15 characters, tells.
    std::string exe = child.name;
    if (!ended) {
      std::error_code link_ec;
      exe = std::filesystem::read_symlink("/proc/" + std::to_string(child.pid) + "/exe", link_ec).filename().string();
    }
    if (!exe.starts_with("WebKit")) continue;
    if (web_only && !exe.starts_with("WebKitWebProcess")) continue;
    out.push_back(child.pid);
  }
  return out;
}

// Whether a WebKit process has not yet told WebKit its process id. It reports first thing, on a
// socket it inherited (so not close-on-exec) whose number is its third argument, and closes it
// once it has; a socket it makes itself later is close-on-exec. WebKit waits on that socket from
// the main loop, and takes it closing without an id for a launch that failed, which ends this
// process: such a process is not killed.
bool still_launching(pid_t pid) {
  const std::filesystem::path dir = "/proc/" + std::to_string(pid);
  std::ifstream cmdline(dir / "cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; args.size() < 4 && std::getline(cmdline, arg, '\0');) args.push_back(arg);
  if (args.size() < 4 || args[3].empty() || args[3].size() > 9 ||
      args[3].find_first_not_of("0123456789") != std::string::npos)
    return false;
  std::error_code ec;
  if (!std::filesystem::read_symlink(dir / "fd" / args[3], ec).string().starts_with("socket:")) return false;
  std::ifstream info(dir / "fdinfo" / args[3]);
  for (std::string line; std::getline(info, line);)
    if (line.starts_with("flags:")) return (std::strtoul(line.c_str() + 6, nullptr, 8) & O_CLOEXEC) == 0;
  return false;
}

// Kills the WebKit processes that are still there, but those still launching.
void kill_launched(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids)
    if (!still_launching(pid)) ::kill(pid, SIGKILL);
}

// Turns the main loop until `done` holds or the deadline passes; answers whether it held.
bool turn_until(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
  GMainContext* context = g_main_context_default();
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Child processes end without an event of the loop's: look again every few milliseconds.
    if (!g_main_context_iteration(context, FALSE)) g_usleep(2000);
  }
  return true;
}
}  // namespace

App::App(AppOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  g_app = this;
}

App::~App() {
  impl_->windows.clear();
  g_app = nullptr;
}

App& App::get() {
  if (!g_app) throw std::logic_error("no application");
  return *g_app;
}
bool App::exists() { return g_app != nullptr; }

void App::register_scheme(const std::string& scheme, SchemeHandler handler) {
  impl_->schemes[scheme] = std::move(handler);
}
void App::set_invoke_handler(InvokeHandler handler) { impl_->invoke_handler = std::move(handler); }
void App::set_body_limits(BodyLimits limits) { impl_->body_limits = std::move(limits); }
void App::set_hooks(Hooks hooks) { impl_->hooks = std::move(hooks); }

bool App::single_instance_available() const {
  if (!impl_->session_bus) {
    GErrorOut error;
    impl_->session_bus.emplace(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  }
  return *impl_->session_bus != nullptr;
}

namespace {
struct ReplyUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};

// Whether a call to the running copy failed because that copy had gone (given up its name, or
// ended) before it took the call: the start is then no one's yet.
bool owner_went(const GError* error) {
  return error && error->domain == G_DBUS_ERROR &&
         (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
          error->code == G_DBUS_ERROR_NO_REPLY || error->code == G_DBUS_ERROR_DISCONNECTED);
}

// The application's object on the bus, as GApplication names it after its id.
std::string object_path_of(const std::string& app_id) {
  std::string path = "/" + app_id;
  for (char& c : path) {
    if (c == '.') c = '/';
    else if (c == '-') c = '_';
  }
  return path;
}

// Number of tries to become the running copy, or to hand this start to it.
constexpr int kStartTries = 5;
}  // namespace

void App::Impl::make_application() {
  gtk_app.reset(gtk_application_new(options.app_id.c_str(), flags));
  GtkApplication* made = gtk_app.get();
  // The shell has no resources of its own; without a base path the application's start-up skips
  // looking for icons and menus there, which loaded the whole icon theme before the first window.
  g_application_set_resource_base_path(G_APPLICATION(made), nullptr);
  g_signal_connect(made, "command-line", G_CALLBACK(+[](GApplication* app, GApplicationCommandLine* cl, gpointer data) -> int {
    auto* impl = static_cast<App::Impl*>(data);
    gint n = 0;
    GStrvPtr args(g_application_command_line_get_arguments(cl, &n));
    std::vector<std::string> argv_list;
    for (gint i = 0; i < n; ++i) argv_list.emplace_back(args.get()[i]);
    const gchar* cwd = g_application_command_line_get_cwd(cl);
    std::string cwd_text = cwd ? cwd : "";
    if (!impl->started) {
      impl->started = true;
      g_application_hold(app);  // until setup has built its windows
      std::vector<std::string> rest(argv_list.empty() ? argv_list.begin() : argv_list.begin() + 1, argv_list.end());
      Status s = impl->callbacks.setup ? impl->callbacks.setup(std::move(rest), cwd_text) : Status{};
      g_application_release(app);
      if (!s.ok()) {
        if (impl->callbacks.start_failed) impl->callbacks.start_failed(s.error());
        g_application_quit(app);
        return 1;
      }
      impl->set_up = true;
      g_idle_add_full(G_PRIORITY_LOW, +[](gpointer d) -> gboolean {
        auto* i2 = static_cast<App::Impl*>(d);
        if (i2->callbacks.loop_ready) i2->callbacks.loop_ready();
        return G_SOURCE_REMOVE;
      }, impl, nullptr);
    } else if (impl->end_begun) {
      // Sent before this copy gave up its name: it would open no window here.
      if (impl->callbacks.late_start) impl->callbacks.late_start(std::move(argv_list), cwd_text);
    } else if (impl->callbacks.second_start) {
      impl->callbacks.second_start(std::move(argv_list), cwd_text);
    }
    return 0;
  }), this);
  g_signal_connect(made, "shutdown", G_CALLBACK(+[](GApplication*, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    // The loop may also have ended with its last window, without a window's close first.
    impl->begin_end();
    // Every open dialog answers as cancelled first: the command waiting on it holds a thread of
    // the blocking pool, which the end waits for.
    std::vector<std::string> labels;
    for (const auto& [label, window] : impl->windows) labels.push_back(label);
    for (const auto& label : labels)
      if (Window* w = impl->by_label(label)) cancel_window_dialogs(*w);
    cancel_message_dialogs();
    if (impl->callbacks.exit_requested) impl->callbacks.exit_requested();
  }), this);
  // The desktop's quit (the application's "quit" action, on the bus) ends it as a signal does.
  GActionEntry quit_entry{};
  quit_entry.name = "quit";
  quit_entry.activate = +[](GSimpleAction*, GVariant*, gpointer data) { static_cast<App::Impl*>(data)->request_quit(); };
  g_action_map_add_action_entries(G_ACTION_MAP(made), &quit_entry, 1, this);
}

void App::Impl::drop_remote_application() {
  GApplication* app = G_APPLICATION(gtk_app.get());
  // GApplication ends its part on the bus only at the end of its own run: one that answers at
  // once from its local options ends there, without a word to the running copy.
  g_signal_connect(app, "handle-local-options",
                   G_CALLBACK(+[](GApplication*, GVariantDict*, gpointer) -> gint { return 0; }), nullptr);
  (void)g_application_run(app, 0, nullptr);
  gtk_app.reset();
}

std::optional<int> App::Impl::hand_over(int argc, char** argv, GCancellable* cancellable, GErrorOut& error) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("aay"));
  for (int i = 0; i < argc; ++i) g_variant_builder_add(&args, "^ay", argv[i]);
  GVariantBuilder data;
  g_variant_builder_init(&data, G_VARIANT_TYPE("a{sv}"));
  GCharPtr cwd(g_get_current_dir());
  g_variant_builder_add(&data, "{sv}", "cwd", g_variant_new_bytestring(cwd.get()));
  const std::string path = object_path_of(options.app_id);
  const std::string line_path = path + "/CommandLine";
  // As GApplication's own hand-over: the running copy answers once it has taken the start, and
  // is given the time it takes; a signal cuts the wait short.
  std::unique_ptr<GVariant, ReplyUnref> reply(g_dbus_connection_call_sync(
      session_bus->get(), options.app_id.c_str(), path.c_str(), "org.gtk.Application", "CommandLine",
      g_variant_new("(o@aay@a{sv})", line_path.c_str(), g_variant_builder_end(&args), g_variant_builder_end(&data)),
      G_VARIANT_TYPE("(i)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, G_MAXINT, cancellable, error.out()));
  if (!reply) return std::nullopt;
  gint32 status = 0;
  g_variant_get(reply.get(), "(i)", &status);
  return status;
}

void App::Impl::end_on_signals() {
  // A polite termination (session end, kill) closes the shell like the last window would.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(sig, +[](gpointer data) -> gboolean {
      static_cast<App::Impl*>(data)->request_quit();
      return G_SOURCE_CONTINUE;
    }, this);
}

int App::run(int argc, char** argv, AppCallbacks callbacks) {
  impl_->callbacks = std::move(callbacks);
  impl_->flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE);
  impl_->bus = impl_->options.single_instance && single_instance_available();
  if (!impl_->bus) impl_->flags = static_cast<GApplicationFlags>(impl_->flags | G_APPLICATION_NON_UNIQUE);
  // As g_application_run would, before the toolkit's start-up reads it on registering.
  if (!g_get_prgname() && argc > 0 && argv[0]) {
    GCharPtr base(g_path_get_basename(argv[0]));
    g_set_prgname(base.get());
  }
  // Until the loop runs, a signal ends the start wherever it is: the waits look at it, and the
  // bus's calls are cancelled by it.
  std::optional<StartSignals> signals(std::in_place);
  const auto stop = [&] { return signals->heard() != 0; };
  StartStep step = StartStep::WaitingForEndingCopy;
  const auto ended = [&](const GErrorOut* error) {
    StartEnd end{step, signals->heard(), {}};
    if (end.signal == 0 && error) end.error = error->message();
    if (impl_->callbacks.start_ended) impl_->callbacks.start_ended(end);
    // Ended before it did what it was started for: never a success, and a signal's end says
    // which, as a shell reports one.
    return end.signal != 0 ? 128 + end.signal : 1;
  };
  for (int attempt = 1;; ++attempt) {
    // A copy that is ending is waited for before the name is asked for: holding it meanwhile,
    // with the loop not yet running, would leave later starts handed to a copy that answers no
    // one.
    step = StartStep::WaitingForEndingCopy;
    if (impl_->callbacks.before_start) impl_->callbacks.before_start(attempt, stop);
    if (stop()) return ended(nullptr);
    impl_->make_application();
    GApplication* app = G_APPLICATION(impl_->gtk_app.get());
    GErrorOut error;
    if (impl_->bus) {
      step = StartStep::Registering;
      if (!g_application_register(app, signals->cancellable(), error.out()) || stop()) {
        if (stop()) return ended(nullptr);
        // The running copy went between this start finding it and asking it (its end began, or
        // it ended): this start tries again to be the running copy itself. A registration that
        // failed leaves nothing on the bus.
        if (!owner_went(error.get()) || attempt >= kStartTries) return ended(&error);
        impl_->gtk_app.reset();
        continue;
      }
      if (g_application_get_is_remote(app)) {
        step = StartStep::HandingOver;
        auto status = impl_->hand_over(argc, argv, signals->cancellable(), error);
        if (status) return *status;
        if (stop()) return ended(nullptr);
        if (!owner_went(error.get()) || attempt >= kStartTries) return ended(&error);
        impl_->drop_remote_application();
        continue;
      }
    }
    step = StartStep::WaitingForEndingCopy;
    if (impl_->callbacks.before_setup) impl_->callbacks.before_setup(stop);
    // The loop's own watch comes first, so that no signal goes unheard between the two.
    impl_->end_on_signals();
    if (stop()) return ended(nullptr);
    signals.reset();
    return g_application_run(app, argc, argv);
  }
}

void App::post(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      heap, +[](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

Status App::create_window(const WindowOptions& options) {
  if (impl_->ended) return err("the program is ending");
  // A window that is closing has gone for everyone else: its label is free again.
  if (Window* old = impl_->by_label(options.label); old && old->closing) gtk_widget_destroy(old->window);
  if (impl_->by_label(options.label)) return err("a window with the label `" + options.label + "` already exists");
  impl_->build(options, nullptr);
  return {};
}

bool App::has_window(const std::string& label) const {
  Window* w = impl_->by_label(label);
  return w && !w->closing;
}

std::vector<std::string> App::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [label, w] : impl_->windows)
    if (!w->closing) out.push_back(label);
  return out;
}

void App::eval(const std::string& label, const std::string& script) {
  if (Window* w = impl_->by_label(label))
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void App::close_window(const std::string& label) {
  if (Window* w = impl_->by_label(label)) gtk_window_close(GTK_WINDOW(w->window));
}

void App::destroy_window(const std::string& label) {
  if (Window* w = impl_->by_label(label)) gtk_widget_destroy(w->window);
}

void App::focus_window(const std::string& label) {
  if (Window* w = impl_->by_label(label); w && !w->closing) {
    gtk_window_deiconify(GTK_WINDOW(w->window));
    gtk_window_present(GTK_WINDOW(w->window));
  }
}

void App::set_title(const std::string& label, const std::string& title) {
  if (Window* w = impl_->by_label(label)) gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
}

std::optional<std::string> App::window_title(const std::string& label) const {
  Window* w = impl_->by_label(label);
  if (!w) return std::nullopt;
  const gchar* t = gtk_window_get_title(GTK_WINDOW(w->window));
  return std::string(t ? t : "");
}

std::optional<bool> App::window_focused(const std::string& label) const {
  Window* w = impl_->by_label(label);
  if (!w) return std::nullopt;
  return gtk_window_has_toplevel_focus(GTK_WINDOW(w->window)) != FALSE;
}

void App::add_window_event_handler(const std::string& label, WindowEventHandler handler) {
  if (Window* w = impl_->by_label(label)) w->event_handlers.push_back(std::move(handler));
}

void App::set_fullscreen(const std::string& label, bool on) {
  if (Window* w = impl_->by_label(label)) {
    if (on) gtk_window_fullscreen(GTK_WINDOW(w->window));
    else gtk_window_unfullscreen(GTK_WINDOW(w->window));
  }
}

std::optional<bool> App::is_fullscreen(const std::string& label) const {
  Window* w = impl_->by_label(label);
  if (!w) return std::nullopt;
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  if (!gdk) return false;
  return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

std::optional<Rect> App::window_rect(const std::string& label) const {
  Window* w = impl_->by_label(label);
  if (!w) return std::nullopt;
  Rect r;
  gtk_window_get_position(GTK_WINDOW(w->window), &r.x, &r.y);
  gtk_window_get_size(GTK_WINDOW(w->window), &r.w, &r.h);
  return r;
}

std::string App::invoke_key_for_tests(const std::string& label) const {
  Window* w = impl_->by_label(label);
  return w ? w->key : std::string();
}

void App::set_icon(const std::string& label, const Bytes& rgba, int width, int height) {
  Window* w = impl_->by_label(label);
  if (!w) return;
  if (rgba.empty() || width <= 0 || height <= 0 ||
      rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
    gtk_window_set_icon(GTK_WINDOW(w->window), nullptr);
    return;
  }
  auto* copy = new Bytes(rgba);
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(
      copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4,
      [](guchar*, gpointer data) { delete static_cast<Bytes*>(data); }, copy));
  gtk_window_set_icon(GTK_WINDOW(w->window), pixbuf.get());
}

void App::run_off_main(std::function<void()> work) {
  GMainContext* context = g_main_context_default();
  std::atomic<bool> done{false};
  std::thread worker;
  try {
    worker = std::thread([&] {
      set_thread_name("vt-exit");
      try {
        work();
      } catch (...) {
        // Nothing may escape; the exit goes on.
      }
      done.store(true);
      g_main_context_wakeup(context);
    });
  } catch (const std::system_error&) {
    return work();  // no thread: the work runs here, the loop waits
  }
  while (!done.load()) g_main_context_iteration(context, TRUE);
  worker.join();
}

PagesEnd App::end_pages(std::chrono::milliseconds bound) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  PagesEnd out;
  impl_->ended = true;
  // Half the bound for the pages' own close, a quarter for their web processes to end, the rest
  // for the network process.
  std::vector<std::string> labels = window_labels();
  for (const auto& label : labels)
    if (Window* w = impl_->by_label(label)) impl_->begin_close(*w, bound / 2);
  out.pages_closed = turn_until([&] { return impl_->windows.empty(); }, start + bound / 2);
  std::vector<std::string> left;
  for (const auto& [label, _] : impl_->windows) left.push_back(label);
  for (const auto& label : left)
    if (Window* w = impl_->by_label(label)) gtk_widget_destroy(w->window);
  // A closed page's unload handlers store through its web process, which ends once it has no
  // page; the network process must still be there to take what it sends.
  out.web_ended = turn_until([] { return webkit_children(true).empty(); }, start + bound * 3 / 4);
  // A web process still there is hung: the network process need not wait for it.
  kill_launched(webkit_children(true, true));
  // Without a view or a context the website data store goes: WebKit closes its session and
  // drops the network process's connection, on which that process writes what it holds
  // (local storage's open transaction, IndexedDB, cookies) and ends.
  impl_->context.reset();
  impl_->own_contexts.clear();
  out.data_written = turn_until([] { return webkit_children(false).empty(); }, start + bound);
  // Past the bound a hung process of WebKit's is not waited for. One still launching (WebKit
  // starts a network process anew for a web process that asks after the first one ended) is
  // given a moment to report; one that does not ends by itself once this process has gone, as
  // it then has no one to report to.
  if (!out.data_written) {
    auto launching = [] {
      for (pid_t pid : webkit_children(false, true))
        if (still_launching(pid)) return true;
      return false;
    };
    turn_until([&] { return !launching(); }, clock::now() + bound / 4);
    kill_launched(webkit_children(false, true));
  }
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start);
  return out;
}

int App::end_webkit_processes(std::chrono::milliseconds bound) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + bound;
  for (pid_t pid : webkit_children(false, true)) ::kill(pid, SIGKILL);
  // GLib's worker reaps what WebKit started as it learns of its end: it is given most of the
  // bound, so that the two do not reap the same process; what it leaves is reaped here.
  std::vector<pid_t> left;
  const auto own_from = deadline - bound / 4;
  while (!(left = webkit_children(false)).empty() && clock::now() < deadline) {
    if (clock::now() >= own_from)
      for (pid_t pid : left) {
        ::kill(pid, SIGKILL);  // started after the first look
        int status = 0;
        (void)::waitpid(pid, &status, WNOHANG);
      }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return static_cast<int>(left.size());
}

void App::quit() { impl_->request_quit(); }

bool App::give_up_bus_name() { return !impl_->bus || release_bus_name(impl_->options.app_id); }

void App::Impl::begin_end() {
  ended = true;
  if (end_begun) return;
  end_begun = true;
  if (callbacks.end_begun) callbacks.end_begun();
}

void App::Impl::end_if_last_window() {
  // Before setup has built its windows the application is held, and does not end.
  if (!set_up) return;
  for (const auto& [_, w] : windows)
    if (!w->closing) return;
  begin_end();
}

void App::Impl::request_quit() {
  if (!gtk_app) return;
  begin_end();
  // The print dialog's own loop runs inside this loop's turn: until it returns, the loop
  // cannot see that it is to end.
  cancel_print_dialogs(nullptr);
  g_application_quit(G_APPLICATION(gtk_app.get()));
}

}  // namespace vt::platform
