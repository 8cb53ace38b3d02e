#include "platform/start_signals.h"

#include <glib-unix.h>

#include <csignal>
#include <system_error>

#include "common/thread_name.h"

namespace vt::platform {

StartSignals::StartSignals()
    : context_(g_main_context_new()),
      cancellable_(g_cancellable_new()),
      sources_{{{this, SIGTERM, nullptr}, {this, SIGINT, nullptr}, {this, SIGHUP, nullptr}}} {
  // The handler is in place once the source is made: from here on no such signal is lost.
  for (auto& s : sources_) {
    s.source = g_unix_signal_source_new(s.signal);
    g_source_set_callback(s.source, &StartSignals::on_signal, &s, nullptr);
    g_source_attach(s.source, context_);
  }
  try {
    thread_ = std::thread([this] {
      set_thread_name("vt-start-signals");
      while (!stop_.load()) g_main_context_iteration(context_, TRUE);
    });
  } catch (const std::system_error&) {
    // No thread: the signals are looked at when asked for, and a bus call is not cut short.
  }
}

StartSignals::~StartSignals() {
  stop_.store(true);
  g_main_context_wakeup(context_);
  if (thread_.joinable()) thread_.join();
  for (auto& s : sources_) {
    g_source_destroy(s.source);
    g_source_unref(s.source);
  }
  g_main_context_unref(context_);
}

int StartSignals::heard() {
  if (!thread_.joinable())
    while (g_main_context_iteration(context_, FALSE)) {
    }
  return heard_.load();
}

gboolean StartSignals::on_signal(gpointer data) {
  auto* s = static_cast<Source*>(data);
  int none = 0;
  s->self->heard_.compare_exchange_strong(none, s->signal);
  g_cancellable_cancel(s->self->cancellable_.get());
  return G_SOURCE_CONTINUE;
}

}  // namespace vt::platform
