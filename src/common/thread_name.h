#pragma once
#include <string>
#include <string_view>

namespace vt {
// Names the calling thread for logs (and for the system, cut to 15 bytes).
void set_thread_name(std::string_view name);
// Names the calling thread for the system only (cut to 15 bytes); logs still call an unnamed one
// "worker".
void set_system_thread_name(std::string_view name);
// Marks the calling thread as the main thread.
void mark_main_thread();
bool is_main_thread();
// "main" for the main thread, the given name, or "worker" for an unnamed thread.
std::string thread_name();
}  // namespace vt
