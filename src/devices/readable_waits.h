#pragma once
// Waits for device sockets to become readable or writable without holding a thread per wait:
// every wait of the process is watched by one thread ("vt-device-wait") with one poll over all
// of them.
#include <chrono>
#include <functional>

namespace vt::devices {

using WaitClock = std::chrono::steady_clock;

// Calls `fn(true)` once `fd` is readable, has an error or was hung up, or `fn(false)` once
// `deadline` has passed, whichever comes first; exactly once, on the waiting thread. `fn` must
// keep `fd` open until it is called, and must not block: it may start another wait.
void when_readable(int fd, WaitClock::time_point deadline, std::function<void(bool)> fn);
// The same for room to write (or an error or hang-up).
void when_writable(int fd, WaitClock::time_point deadline, std::function<void(bool)> fn);

// The exit step: every pending wait ends with `fn(false)`, later ones at once on the caller's
// thread, and the waiting thread is joined. Nothing when no wait was ever made. A waiter that
// waits again on `fn(false)` checks readable_waits_stopped() first, or it never ends.
void stop_readable_waits();
bool readable_waits_stopped();

}  // namespace vt::devices
