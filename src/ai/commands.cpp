/*
 * Connects command names to the functions that carry them out and turns a call's JSON arguments
 * into typed parameters. Handlers look up shared state through states() when a call arrives, not
 * when the command is bound. Work that may wait, on the credential store or on Claude Code, goes
 * through answer_off_main, while the short commands answer on the calling thread. A provider call
 * answers later through the call's defer callback when it has one.
 */
#include "ai/commands.h"

#include "ai/ask_keys.h"
#include "ai/connect_ai.h"
#include "ai/control.h"
#include "ai/provider_call.h"
#include "shell/binding.h"
#include "shell/window_state.h"

namespace vt::ai {

using shell::bind_command;
using shell::Call;
using shell::states;

// Nothing is refused here for coming from the wrong window: the caller's window name is passed on,
// and the called functions decide.
void bind_commands() {
  // The local MCP server; only the hub drives it.
  auto plain = [](CommandResult (*fn)(Control&, const shell::Suite&, const std::string&)) {
    // The function pointer is copied into the handler, which stays usable after the local helper
    // is gone.
    return [fn](const Call& c) { return fn(states().get<Control>(), states().get<shell::Suite>(), c.window); };
  };
  bind_command("vt_control_start", plain(&vt_control_start));
  bind_command("vt_control_stop", plain(&vt_control_stop));
  bind_command("vt_control_server", plain(&vt_control_server));
  bind_command("vt_control_new_token", plain(&vt_control_new_token));
  bind_command("vt_control_drop_session", [](const Call& c) {
    return vt_control_drop_session(states().get<Control>(), states().get<shell::Suite>(), c.window,
                                   shell::text_arg(c, "id"));
  });
  bind_command("vt_control_reply", [](const Call& c) {
    const auto* missing = shell::member(c, "missing");
    // "id" and "answer" must be present, since at() throws on an absent member; an absent
    // "missing" counts as false.
    return vt_control_reply(states().get<Control>(), c.window, c.args.at("id").get<std::uint64_t>(),
                            c.args.at("answer"), missing && missing->get<bool>());
  });

  // Connect your AI; hub only.
  auto suite = [] { return states().get<shell::Suite>().suite; };
  bind_command("vt_connect_env", [suite](const Call& c) { return vt_connect_env(suite(), c.window); });
  auto on_path = [suite](CommandResult (*fn)(bool, std::string_view, const std::string&), const char* key) {
    return [suite, fn, key](const Call& c) { return fn(suite(), c.window, shell::text_arg(c, key)); };
  };
  bind_command("vt_connect_exists", on_path(&vt_connect_exists, "path"));
  bind_command("vt_connect_read", on_path(&vt_connect_read, "path"));
  bind_command("vt_connect_mkdirp", on_path(&vt_connect_mkdirp, "path"));
  bind_command("vt_connect_which", on_path(&vt_connect_which, "cmd"));
  bind_command("vt_connect_write", [suite](const Call& c) {
    return vt_connect_write(suite(), c.window, shell::text_arg(c, "path"), shell::text_arg(c, "text"));
  });
  bind_command("vt_connect_rename", [suite](const Call& c) {
    return vt_connect_rename(suite(), c.window, shell::text_arg(c, "from"), shell::text_arg(c, "to"));
  });
  // Claude Code is waited for off the main thread, so the windows stay responsive.
  bind_command("vt_connect_run", [suite](const Call& c) {
    // Window, suite flag and arguments are captured by value, so the worker does not depend on the
    // Call still being there.
    return shell::answer_off_main(c, [s = suite(), w = c.window, cmd = shell::text_arg(c, "cmd"),
                                      args = c.args.at("args").get<std::vector<std::string>>()] {
      return vt_connect_run(s, w, cmd, args);
    });
  });

  // Provider keys and calls.
  // The credential store is waited for off the main thread.
  bind_command("vt_ask_key_set", [suite](const Call& c) {
    // The keys state is captured by reference and must outlive the worker. The lambda is mutable
    // so that the secret can be moved on instead of copied.
    return shell::answer_off_main(c, [&keys = states().get<AskKeys>(), s = suite(), w = c.window,
                                      name = shell::text_arg(c, "name"),
                                      secret = shell::text_arg(c, "secret")]() mutable {
      return vt_ask_key_set(keys, s, w, name, std::move(secret));  // wiped there
    });
  });
  auto by_name = [suite](CommandResult (*fn)(AskKeys&, bool, std::string_view, const std::string&)) {
    return [suite, fn](const Call& c) {
      return shell::answer_off_main(c, [fn, &keys = states().get<AskKeys>(), s = suite(), w = c.window,
                                        name = shell::text_arg(c, "name")] { return fn(keys, s, w, name); });
    };
  };
  bind_command("vt_ask_key_has", by_name(&vt_ask_key_has));
  bind_command("vt_ask_key_delete", by_name(&vt_ask_key_delete));
  bind_command("vt_ask_call", [suite](const Call& c) -> CommandResult {
    // A malformed request ends the command here, before any provider call is built.
    auto request = read_ask_request(c.args.at("request"));
    if (!request) return err(request.error());
    ProviderCall call{c.window, suite(), shell::text_arg(c, "provider"), shell::text_arg(c, "baseUrl"),
                      shell::text_arg(c, "keyName"), std::move(*request)};
    // Without a defer callback the answer can only be the return value, so the exchange is waited
    // for on this thread.
    if (!c.defer) return provider_call(states().get<AskKeys>(), call).to_json();
    // The exchange waits on the network thread; this worker is free at once.
    auto done = c.defer();
    provider_call_async(states().get<AskKeys>(), call, [done](AskResult r) {
      // The answer starts as an error, so done is still called with something useful if turning
      // the result into JSON throws.
      CommandResult answer = err("error: the command failed");
      try {
        answer = shell::Answer(r.to_json());
      } catch (...) {
      }
      done(std::move(answer));
    });
    // Only a placeholder: the real answer goes through done.
    return Json(nullptr);
  });
}

}  // namespace vt::ai
