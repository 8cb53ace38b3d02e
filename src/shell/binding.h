#pragma once
// Small helpers for the concerns' command bindings: each binding is a short lambda that takes
// the states it needs and calls the concern's plain command function.
#include <string>

#include "shell/dispatcher.h"
#include "shell/states.h"

namespace vt::shell {

// A text member that the dispatcher already checked is present and a string.
inline std::string text_arg(const Call& call, const char* key) { return call.args.at(key).get<std::string>(); }

// Binds a command function that takes one managed state and the call.
template <class State>
Handler with_state(CommandResult (*fn)(State&, const Call&)) {
  return [fn](const Call& call) { return fn(states().get<State>(), call); };
}

}  // namespace vt::shell
