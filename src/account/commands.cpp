#include "account/commands.h"

#include "account/account_window.h"
#include "account/cloud_proxy.h"
#include "account/sign_in.h"
#include "account/update_check.h"
#include "account/updates.h"
#include "shell/binding.h"

namespace vt::account {

void bind_commands() {
  using shell::Call;
  using shell::states;
  // These may wait on the website (the profile, the device code, the logout): they wait on the
  // blocking pool, never holding a worker of the async pool that every window's commands share.
  auto off_pool = [](shell::CommandResult (*fn)(Account&)) {
    return [fn](const Call& c) {
      return shell::answer_off_main(c, [fn, account = states().shared<Account>()] { return fn(*account); });
    };
  };
  shell::bind_command("vt_account_status", off_pool(&vt_account_status));
  shell::bind_command("vt_account_sign_in", off_pool(&vt_account_sign_in));
  shell::bind_command("vt_account_cancel", [](const Call&) { return vt_account_cancel(states().get<Account>()); });
  shell::bind_command("vt_account_sign_out", off_pool(&vt_account_sign_out));
  shell::bind_command("vt_account_open_device",
                      [](const Call&) { return vt_account_open_device(states().get<Account>()); });
  shell::bind_command("vt_account_window",
                      [](const Call&) { return vt_account_window(shell::app_host(), states().get<Account>()); });
  shell::bind_command("vt_cloud_request", shell::with_state(&vt_cloud_request));
  shell::bind_command("vt_updates_status", [](const Call&) { return vt_updates_status(states().get<Updates>()); });
  shell::bind_command("vt_updates_set_auto", shell::with_state(&vt_updates_set_auto));
  shell::bind_command("vt_updates_check", [](const Call& call) {
    return vt_updates_check(states().shared<Updates>(), call, system_update_hooks(states().get<Account>().site_url));
  });
}

}  // namespace vt::account
