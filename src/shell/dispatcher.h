#pragma once
// The command dispatcher: matches an invoke's name against the command table, takes the
// command's arguments in declared order (calling window, managed states, named members) and
// runs its handler on the main thread or as a detached task, then answers the page.
#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell_app.h"
#include "common/result.h"
#include "shell/command.h"
#include "shell/command_table.h"
#include "shell/states.h"

namespace vt::shell {

// A command's body. It sees the call after its arguments were taken: every named member it
// declared is present with the declared JSON type (an optional one may be missing or null),
// and every managed state it declared exists in the registry.
using Handler = std::function<CommandResult(const Call&)>;

class Dispatcher {
 public:
  explicit Dispatcher(StateRegistry& registry) : registry_(registry) {}

  // Binds the handler of a command, once: refuses a name that is no command and a command that
  // already has its handler. How the command runs (streamed body, in place) is the table's.
  [[nodiscard]] Status bind(std::string_view name, Handler handler);
  // Binds as bind() does; a refusal is a wiring fault: it goes to the start log and into
  // wiring_faults(), which the wiring's test requires empty.
  void bind_noting(std::string_view name, Handler handler);
  std::vector<std::string> wiring_faults() const;
  // Forgets every handler and wiring fault, for tests that bind the commands afresh.
  void forget_bindings();
  bool bound(std::string_view name) const;

  // Called for every accepted invoke: on the main thread, or on a page channel's thread for one
  // that came there (Invoke::lane). Answers false for a name that is no command (the caller
  // then refuses with not_found_text); otherwise the responder is called exactly once, now or
  // later.
  bool dispatch(platform::Invoke invoke, platform::InvokeResponder respond);

 private:
  StateRegistry& registry_;
  mutable std::mutex mu_;
  std::array<Handler, commands::kCommandCount> handlers_;
  std::vector<std::string> faults_;
};

// The process's dispatcher, over the process's state registry.
Dispatcher& dispatcher();
// Binds a command of the process's dispatcher (bind_noting).
void bind_command(std::string_view name, Handler handler);
bool dispatch(platform::Invoke invoke, platform::InvokeResponder respond);

// The refusal of a name that is no command.
std::string not_found_text(std::string_view name);
// The answer of a command whose handler was never bound.
inline constexpr std::string_view kNotBuiltText = "unsupported: not built yet";

// Takes the arguments of `command` from a call: nothing when all can be had, else the refusal
// of the first that cannot.
std::optional<std::string> take_arguments(const commands::Command& command, const Call& call,
                                          StateRegistry& registry);

// Argument wording, for handlers that read the members of a record themselves and want to
// refuse them the way the dispatcher refuses a named argument.
//   invalid_args_text("vt_x", "args", "missing field `app`")
//     -> "invalid args `args` for command `vt_x`: missing field `app`"
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view detail);
// How a conversion error names a JSON value: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
std::string describe_json(const Json& value);
// Why `value` cannot be read as `type`, worded like a deserializer ("invalid type: string
// \"true\", expected a boolean"), or nothing when it can. `record` names a Record type.
std::optional<std::string> conversion_error(commands::ArgType type, const Json& value,
                                            std::string_view record = {});

// A named member of a call's JSON payload, or nullptr when it is missing or null.
const Json* member(const Call& call, std::string_view key);

}  // namespace vt::shell
