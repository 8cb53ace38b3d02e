#pragma once
// Small helpers for the concerns' command bindings: each binding is a short lambda that takes
// the states it needs and calls the concern's plain command function.
#include <exception>
#include <functional>
#include <string>

#include "shell/async_runtime.h"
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

// Answers a synchronous command from the blocking pool: `work` waits there (on another program,
// the credential store) while the main thread goes on, and its result answers the page. Outside
// the dispatcher it runs in place. `work` must own what it uses.
inline CommandResult answer_off_main(const Call& call, std::function<CommandResult()> work) {
  if (!call.defer) return work();
  auto done = call.defer();
  auto run = [work = std::move(work), done]() {
    CommandResult result = err("error: the command failed");
    try {
      result = work();
    } catch (const std::exception& e) {
      result = err(std::string("error: ") + e.what());
    } catch (...) {
    }
    done(std::move(result));
  };
  try {
    async_rt::spawn_blocking(std::move(run));
  } catch (const std::exception& e) {
    done(err(std::string("error: ") + e.what()));
  }
  return Json(nullptr);
}

}  // namespace vt::shell
