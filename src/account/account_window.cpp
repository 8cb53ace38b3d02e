/*
 * Opens the sign-in window, or focuses the one already there, so that one window serves repeated
 * requests. vt_account_window does this inside host.on_main and builds a new window from
 * account_window_options.
 */
#include "account/account_window.h"

#include <optional>

#include "account/cloud_proxy.h"
#include "account/sign_in.h"
#include "common/resources.h"
#include "shell/shell_flags.h"
#include "shell/site_scheme.h"
#include "shell/states.h"

namespace vt::account {

platform::WindowOptions account_window_options(const Account& account, bool parent) {
  platform::WindowOptions w;
  w.label = kAccountLabel;
  w.url = shell::app_url(".shell/account.html");
  w.title = "Sign in to " + site_host(account);
  w.width = 460;
  w.height = 520;
  w.resizable = false;
  w.centred = true;
  if (parent) w.owner = "main";
  w.invoke = true;
  w.guarded = true;
  if (auto* flags = shell::states().find<shell::ShellFlags>()) w.init_scripts.push_back(flags->script);
  if (auto bridge = resources::get("bridge.js")) w.init_scripts.emplace_back(*bridge);
  return w;
}

shell::CommandResult vt_account_window(shell::WindowHost& host, Account& account) {
  if (!account.signin_enabled) return err(std::string(kOffText));
  Status answer;
  bool ran = host.on_main([&] {
    // Looking and creating share one on_main step, so no second request can slip in between and
    // build another window.
    if (host.exists(kAccountLabel)) {
      answer = host.focus(kAccountLabel);
      return;
    }
    answer = host.create(account_window_options(account, host.exists("main")));
  });
  // Checked before `answer`, which keeps its initial value when the step never ran and so says
  // nothing about the window.
  if (!ran) return err("error: the shell is closing");
  if (!answer) return std::move(answer).take_error();
  return shell::Answer(shell::Json(nullptr));
}

}  // namespace vt::account
