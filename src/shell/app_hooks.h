#pragma once
// What the program's assembly hands the frame: the other concerns' states, their commands, the
// window clean-up and the exit step. The frame runs each at its place; it knows no concern.
#include <filesystem>
#include <functional>
#include <string>

namespace vt::shell {
class StateRegistry;
struct ShellConfig;

// What setup has read when it makes the other concerns' states.
struct SetupInputs {
  const ShellConfig& config;  // `portable` already set
  const std::filesystem::path& site_root;
};

struct AppHooks {
  // Setup's states of the other concerns, each group made at its place among the shell's own
  // states so the order of the whole stays fixed.
  std::function<void(const SetupInputs&)> states_after_suite;
  std::function<void(const SetupInputs&)> states_after_site;
  std::function<void(const SetupInputs&)> states_after_popups;
  std::function<void(const SetupInputs&)> states_after_config;
  std::function<void(const SetupInputs&)> states_after_flags;
  // Binds every concern's commands; runs before any page exists.
  std::function<void()> bind_commands;
  // Ends what a destroyed window held (main thread).
  std::function<void(StateRegistry&, const std::string& label)> window_destroyed;
  // The exit was asked for; the event loop is about to end.
  std::function<void()> exit_requested;
};

}  // namespace vt::shell
