#pragma once
// The signals that end a start before its window shows, heard whatever the main thread is
// blocked in (the bus's calls run a loop of their own, on which no signal is looked at).
#include <gio/gio.h>

#include <array>
#include <atomic>
#include <thread>

#include "platform/gobject_ptr.h"

namespace vt::platform {

// While it lives, SIGTERM, SIGINT and SIGHUP are heard on a thread of its own: the first one is
// kept and `cancellable()` is cancelled, so that a call made with it returns at once.
class StartSignals {
 public:
  StartSignals();
  ~StartSignals();
  StartSignals(const StartSignals&) = delete;
  StartSignals& operator=(const StartSignals&) = delete;

  // The first signal heard, 0 while none.
  int heard();
  GCancellable* cancellable() const { return cancellable_.get(); }

 private:
  struct Source {
    StartSignals* self;
    int signal;
    GSource* source;
  };
  static gboolean on_signal(gpointer data);

  GMainContext* context_;
  GObjectPtr<GCancellable> cancellable_;
  std::array<Source, 3> sources_;
  std::atomic<int> heard_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;  // none when it could not be started: `heard` then looks itself
};

}  // namespace vt::platform
