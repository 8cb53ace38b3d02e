// Native file dialogs over GtkFileChooserNative: the desktop's own chooser (through the file
// chooser portal where the desktop offers one), and message boxes over GtkMessageDialog; both
// shown without a nested main loop.
#include <future>
#include <memory>
#include <utility>

#include "platform/gtk_app_impl.h"

namespace vt::platform {

// One dialog on screen: answers once, whether the person answers or its window goes away.
struct DialogRun {
  // Holds the reference that keeps the chooser alive: a GtkNativeDialog is not a widget, so no
  // parent window owns it for us.
  GObjectPtr<GtkFileChooserNative> native;
  std::function<void(DialogResult)> done;
  // The window's label, not a pointer: the response handler looks the window up again, as it may
  // be gone by then.
  std::string parent;
  bool finished = false;

  // The flag is set and the callback moved out before it is called, so a callback that leads back
  // here returns at the first line, and whatever it captured is released when this call ends.
  void finish(DialogResult result) {
    if (finished) return;
    finished = true;
    auto callback = std::move(done);
    done = nullptr;
    if (callback) callback(std::move(result));
  }
};

// One message box on screen; answers once.
struct MessageRun {
  GtkWidget* box = nullptr;  // owned by GTK until destroyed
  std::function<void(std::optional<std::size_t>)> done;
  std::string parent;
  bool finished = false;

  // Gives the same single answer as DialogRun::finish, but also destroys the box, before the
  // callback runs. `box` is cleared first, so the run never keeps a pointer to a destroyed widget.
  void finish(std::optional<std::size_t> answer) {
    if (finished) return;
    finished = true;
    auto callback = std::move(done);
    done = nullptr;
    if (box) {
      GtkWidget* b = std::exchange(box, nullptr);
      gtk_widget_destroy(b);
    }
    if (callback) callback(answer);
  }
};

namespace {

// The open message boxes; touched on the main thread only.
std::vector<std::shared_ptr<MessageRun>>& message_boxes() {
  // These entries own the runs; the signal handlers hold only weak pointers. A run taken off the
  // list lives on only as long as a caller still holds it.
  static std::vector<std::shared_ptr<MessageRun>> boxes;
  return boxes;
}

// Takes the box off the open list, then answers.
void end_message_run(const std::shared_ptr<MessageRun>& run, std::optional<std::size_t> answer) {
  // `run` must be a pointer held outside this list: a reference to one of its own elements would
  // change or dangle during the erase.
  std::erase(message_boxes(), run);
  run->finish(answer);
}

}  // namespace

// Answers the window's file choosers and message boxes with nullopt, then cancels its print
// dialogs. Message boxes shown without a parent are left open.
void cancel_window_dialogs(Window& w) {
  // Taken out of the window first: a callback may add or remove dialogs, which would upset a loop
  // over the live vector.
  auto runs = std::move(w.dialogs);
  w.dialogs.clear();
  for (auto& run : runs) {
    // Answered before it is hidden, so a response that still came would find the run finished and
    // change nothing.
    run->finish(std::nullopt);
    if (run->native) gtk_native_dialog_hide(GTK_NATIVE_DIALOG(run->native.get()));
  }
  // Collected into a second vector because end_message_run erases from message_boxes(), which
  // would invalidate the iteration.
  std::vector<std::shared_ptr<MessageRun>> boxes;
  for (const auto& run : message_boxes())
    if (!run->parent.empty() && run->parent == w.label) boxes.push_back(run);
  for (const auto& run : boxes) end_message_run(run, std::nullopt);
  cancel_print_dialogs(w.window);
}

// With a parent, cancels only the print dialogs transient for it; with null, every print dialog in
// the process.
void cancel_print_dialogs(GtkWidget* parent) {
  // The dialog's type is registered once the first one is made.
  const GType type = g_type_from_name("GtkPrintUnixDialog");
  if (type == 0) return;
  GList* all = gtk_window_list_toplevels();
  // The list from GTK holds no references of its own, and a response can destroy windows further
  // along it. One reference on each keeps the pointers valid until the list is freed below.
  g_list_foreach(all, reinterpret_cast<GFunc>(+[](gpointer o, gpointer) { g_object_ref(o); }), nullptr);
  for (GList* l = all; l; l = l->next) {
    if (!G_TYPE_CHECK_INSTANCE_TYPE(l->data, type)) continue;
    if (parent && GTK_WIDGET(gtk_window_get_transient_for(GTK_WINDOW(l->data))) != parent) continue;
    // Ends the dialog's own loop; WebKit then takes it as cancelled and destroys it.
    gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
  }
  g_list_free_full(all, g_object_unref);
}

void App::Impl::watch_print(WebKitWebView* view) {
  // WebKit shows its own dialog, in a loop of its own, unless a handler has taken the print: a
  // page's print once its window or the program is ending is dropped, since nothing would be
  // left to answer the dialog and the end would wait for it.
  g_signal_connect(view, "print", G_CALLBACK(+[](WebKitWebView* v, WebKitPrintOperation*, gpointer data) -> gboolean {
    auto* impl = static_cast<App::Impl*>(data);
    Window* w = impl->by_view(v);
    // TRUE tells WebKit the print is handled, so no dialog opens; FALSE lets it go on to its own.
    // A view that belongs to no known window is treated like a closing one.
    return !w || w->closing || impl->ended;
  }), this);
}

// Unlike cancel_window_dialogs, this also answers boxes without a parent. The list is emptied
// before any callback runs, so a box opened by a callback goes on the fresh list and is not
// cancelled here.
void cancel_message_dialogs() {
  auto boxes = std::move(message_boxes());
  message_boxes().clear();
  for (const auto& run : boxes) run->finish(std::nullopt);
}

namespace {

// Appends a pattern that matches one character in either case: 'p' gives "[pP]", while '7' has no
// case and stays "7".
void append_char_class(std::string& out, gunichar c) {
  char buf[8];
  auto put = [&](gunichar u) { out.append(buf, static_cast<std::size_t>(g_unichar_to_utf8(u, buf))); };
  gunichar lower = g_unichar_tolower(c);
  gunichar upper = g_unichar_toupper(c);
  if (lower != upper) {
    out += '[';
    put(lower);
    put(upper);
    out += ']';
    return;
  }
  // Caseless characters with a meaning in patterns are bracketed or escaped to stand for
  // themselves; otherwise an extension holding '*' would match far more than it says.
  switch (c) {
    case '*': out += "[*]"; return;
    case '?': out += "[?]"; return;
    case '[': out += "[[]"; return;
    case ']': out += "[]]"; return;
    case '\\': out += "\\\\"; return;
    default: put(c);
  }
}

// The filter comes back with a floating reference, which the caller must hand to a chooser or
// sink. Without extensions it has no rules and so matches nothing.
GtkFileFilter* make_filter(const FileFilter& f) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, f.name.c_str());
  for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
  return filter;
}

GtkFileChooserAction action_of(DialogKind kind) {
  switch (kind) {
    case DialogKind::SaveFile: return GTK_FILE_CHOOSER_ACTION_SAVE;
    case DialogKind::PickFolder: return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    // Both open kinds use the same GTK action; show_file_dialog turns on multiple selection
    // separately for OpenFiles.
    case DialogKind::OpenFile:
    case DialogKind::OpenFiles: break;
  }
  return GTK_FILE_CHOOSER_ACTION_OPEN;
}

// The result can be empty even though the person accepted, when none of the items has a local
// path. That is still different from the nullopt of a cancelled dialog.
std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  GSList* files = gtk_file_chooser_get_files(chooser);
  for (GSList* f = files; f; f = f->next) {
    // Items the chooser gives as URIs of no local file are left out.
    GCharPtr path(g_file_get_path(G_FILE(f->data)));
    if (path) paths.emplace_back(path.get());
  }
  g_slist_free_full(files, g_object_unref);
  return paths;
}

}  // namespace

// Expects the extension without its leading dot: "png" becomes "*.[pP][nN][gG]" and "7z" becomes
// "*.7[zZ]".
std::string extension_pattern(std::string_view extension) {
  std::string out = "*.";
  std::string text(extension);
  // Text that is not valid UTF-8 cannot be walked by character, so it is appended unchanged and
  // matches case-sensitively. As the length is given, an embedded zero byte fails here too, so the
  // loop below cannot stop short.
  if (!g_utf8_validate(text.c_str(), static_cast<gssize>(text.size()), nullptr)) return out + text;
  for (const gchar* p = text.c_str(); *p; p = g_utf8_next_char(p)) append_char_class(out, g_utf8_get_char(p));
  return out;
}

// Asks GTK's own filter, built just as for the chooser, so the result follows the same patterns: a
// filter for "png" matches "Photo.PNG".
bool filter_matches(const FileFilter& filter, std::string_view file_name) {
  GObjectPtr<GtkFileFilter> f(make_filter(filter));
  // Turns the floating reference into an ordinary one, which `f` then releases.
  g_object_ref_sink(f.get());
  std::string name(file_name);
  GtkFileFilterInfo info{};
  // Tells GTK which fields of `info` are filled in; pattern rules are tested against the display
  // name.
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = name.c_str();
  return gtk_file_filter_filter(f.get(), &info) != FALSE;
}

// Returns without waiting; `done` is called later from the response handler or a cancel. If the
// parent label is unknown, or no chooser can be made, it is called with nullopt before this
// returns.
void App::show_file_dialog(const FileDialog& dialog, std::function<void(DialogResult)> done) {
  Window* parent = impl_->by_label(dialog.parent);
  if (!parent) {
    done(std::nullopt);
    return;
  }
  auto run = std::make_shared<DialogRun>();
  run->done = std::move(done);
  run->parent = dialog.parent;
  run->native.reset(gtk_file_chooser_native_new(dialog.title ? dialog.title->c_str() : nullptr,
                                                GTK_WINDOW(parent->window), action_of(dialog.kind), nullptr,
                                                nullptr));
  if (!run->native) {
    run->finish(std::nullopt);
    return;
  }
  GtkNativeDialog* nd = GTK_NATIVE_DIALOG(run->native.get());
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(run->native.get());
  gtk_native_dialog_set_modal(nd, TRUE);
  gtk_file_chooser_set_local_only(chooser, FALSE);
  if (dialog.kind == DialogKind::OpenFiles) gtk_file_chooser_set_select_multiple(chooser, TRUE);
  if (dialog.kind == DialogKind::SaveFile) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // The chooser sinks the floating reference of each filter and owns it from here.
  for (const auto& f : dialog.filters) gtk_file_chooser_add_filter(chooser, make_filter(f));
  if (dialog.start_folder) gtk_file_chooser_set_current_folder(chooser, dialog.start_folder->c_str());
  if (dialog.file_name && dialog.kind == DialogKind::SaveFile)
    gtk_file_chooser_set_current_name(chooser, dialog.file_name->c_str());

  // Weak, because the run owns the dialog and the dialog owns this handler: a strong pointer would
  // close a cycle and neither would be freed. The closure's destroy notify deletes the holder.
  auto* held = new std::weak_ptr<DialogRun>(run);
  g_signal_connect_data(
      nd, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        auto run2 = static_cast<std::weak_ptr<DialogRun>*>(data)->lock();
        if (!run2) return;
        DialogResult result;
        // Any other response, such as cancel or closing the dialog, leaves `result` as nullopt.
        if (response == GTK_RESPONSE_ACCEPT) result = chosen_paths(GTK_FILE_CHOOSER(d));
        // Removes the window's owning pointer before answering, so the callback no longer finds
        // this dialog listed; `run2` keeps the run alive until the handler returns.
        if (App::exists())
          if (Window* w = App::get().impl_->by_label(run2->parent)) std::erase(w->dialogs, run2);
        run2->finish(std::move(result));
      }),
      held, +[](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<DialogRun>*>(data); },
      static_cast<GConnectFlags>(0));
  // This is the reference that outlives the function. Without it the run, and the chooser with it,
  // would be released on return.
  parent->dialogs.push_back(run);
  gtk_native_dialog_show(nd);
}

namespace {

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::Warning: return GTK_MESSAGE_WARNING;
    case MessageKind::Question: return GTK_MESSAGE_QUESTION;
    case MessageKind::Error: return GTK_MESSAGE_ERROR;
    case MessageKind::Info: break;
  }
  return GTK_MESSAGE_INFO;
}

}  // namespace

// The answer is an index into `dialog.buttons`, or nullopt if none was chosen. An empty parent
// gives a free-standing, centred box; a label that names no window is answered with nullopt at
// once.
void App::show_message_dialog(const MessageDialog& dialog, std::function<void(std::optional<std::size_t>)> done) {
  Window* parent = dialog.parent.empty() ? nullptr : impl_->by_label(dialog.parent);
  if (!dialog.parent.empty() && !parent) {
    done(std::nullopt);
    return;
  }
  auto run = std::make_shared<MessageRun>();
  run->done = std::move(done);
  run->parent = dialog.parent;
  auto flags = parent ? static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT)
                      : static_cast<GtkDialogFlags>(0);
  // The text goes in as an argument, never as a format.
  run->box = gtk_message_dialog_new(parent ? GTK_WINDOW(parent->window) : nullptr, flags, message_type(dialog.kind),
                                    GTK_BUTTONS_NONE, "%s", dialog.text.c_str());
  if (!run->box) {
    run->finish(std::nullopt);
    return;
  }
  GtkWindow* win = GTK_WINDOW(run->box);
  gtk_window_set_title(win, dialog.title.c_str());
  if (!parent) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  // Each button's index is its response id, so with buttons "Yes" and "No" a click on "No"
  // responds 1 and answers 1.
  for (std::size_t i = 0; i < dialog.buttons.size(); ++i)
    gtk_dialog_add_button(GTK_DIALOG(run->box), dialog.buttons[i].c_str(), static_cast<gint>(i));
  // A default index past the last button is ignored, leaving GTK's own choice of focus.
  if (dialog.default_button && *dialog.default_button < dialog.buttons.size()) {
    gint id = static_cast<gint>(*dialog.default_button);
    gtk_dialog_set_default_response(GTK_DIALOG(run->box), id);
    if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(run->box), id))
      gtk_widget_grab_focus(button);
  }

  // The list owns the run, not this handler, so a response after the run is dropped locks nothing
  // and is ignored.
  auto* held = new std::weak_ptr<MessageRun>(run);
  g_signal_connect_data(
      run->box, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer data) {
        auto run2 = static_cast<std::weak_ptr<MessageRun>*>(data)->lock();
        if (!run2) return;
        // Escape and the close box answer GTK_RESPONSE_DELETE_EVENT, a negative id.
        std::optional<std::size_t> answer;
        if (response >= 0) answer = static_cast<std::size_t>(response);
        end_message_run(run2, answer);
      }),
      held, +[](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<MessageRun>*>(data); },
      static_cast<GConnectFlags>(0));
  message_boxes().push_back(run);
  gtk_window_present(win);
}

// Blocking form for threads other than the main one: it posts the dialog to the main thread and
// waits on a future for the answer.
std::optional<std::size_t> run_message_dialog(const MessageDialog& dialog) {
  // Waiting on the thread that runs the main loop would block the very loop that has to show and
  // answer the box, so it gets nullopt straight away.
  if (g_main_context_is_owner(g_main_context_default())) return std::nullopt;
  // Shared because std::function needs a copyable callable and std::promise can only be moved.
  auto promise = std::make_shared<std::promise<std::optional<std::size_t>>>();
  auto answer = promise->get_future();
  App::post([dialog, promise] {
    if (!App::exists()) {
      promise->set_value(std::nullopt);
      return;
    }
    App::get().show_message_dialog(dialog, [promise](std::optional<std::size_t> r) { promise->set_value(r); });
  });
  try {
    return answer.get();
  } catch (...) {
    // The main loop ended before the box answered.
    return std::nullopt;
  }
}

// The same hand-over as run_message_dialog, for the file chooser. A nullopt does not tell a cancel
// from an unknown parent, a missing App or a call on the main loop's thread.
DialogResult run_file_dialog(const FileDialog& dialog) {
  if (g_main_context_is_owner(g_main_context_default())) return std::nullopt;
  auto promise = std::make_shared<std::promise<DialogResult>>();
  std::future<DialogResult> answer = promise->get_future();
  // The dialog description is captured by copy, so the posted work does not depend on the caller's
  // reference.
  App::post([dialog, promise] {
    if (!App::exists()) {
      promise->set_value(std::nullopt);
      return;
    }
    App::get().show_file_dialog(dialog, [promise](DialogResult r) { promise->set_value(std::move(r)); });
  });
  try {
    return answer.get();
  } catch (...) {
    // The main loop ended before the dialog answered.
    return std::nullopt;
  }
}

}  // namespace vt::platform
