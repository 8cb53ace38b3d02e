/*
 * Registers the account, cloud request and update commands with the dispatcher and picks how they
 * run. Commands wrapped by `later` start on the blocking pool and answer through a callback, while
 * the rest return their answer from the handler itself. The lambdas fetch the shared account and
 * update state when a command is called, not when it is bound.
 */
#include "account/commands.h"

#include <atomic>
#include <future>
#include <memory>

#include "account/account_window.h"
#include "account/cloud_proxy.h"
#include "account/sign_in.h"
#include "account/update_check.h"
#include "account/updates.h"
#include "shell/async_runtime.h"
#include "shell/binding.h"

namespace vt::account {

void bind_commands() {
  using shell::Call;
  using shell::states;
  // These wait on the website (the profile, the device code, the logout) on the network thread
  // and answer later; they begin on the blocking pool, since they read the credential store.
  auto later = [](void (*fn)(std::shared_ptr<Account>, AnswerLater)) {
    return [fn](const Call& c) -> shell::CommandResult {
      auto account = states().shared<Account>();
      // Without a defer hook the answer has to be the return value, so this thread waits on a
      // future until fn answers. The promise is shared so that copies of the callback fill the
      // same one.
      if (!c.defer) {
        auto p = std::make_shared<std::promise<shell::CommandResult>>();
        auto f = p->get_future();
        fn(account, [p](shell::CommandResult r) { p->set_value(std::move(r)); });
        return f.get();
      }
      auto done = c.defer();
      auto start = [fn, account, done] {
        // Whatever the first step throws answers the page; later steps answer on their own.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        // The first answer wins: exchange(true) returns the earlier value, so a throw after fn has
        // already answered does not answer the page twice.
        AnswerLater once = [answered, done](shell::CommandResult r) {
          if (!answered->exchange(true)) done(std::move(r));
        };
        try {
          fn(account, once);
        } catch (const std::exception& e) {
          once(err(std::string("error: ") + e.what()));
        } catch (...) {
          once(err("error: the command failed"));
        }
      };
      try {
        async_rt::spawn_blocking(std::move(start));
      } catch (const std::exception& e) {
        // Here start was not handed over, so nothing else would answer; done is still usable
        // because start captured a copy.
        done(err(std::string("error: ") + e.what()));
      }
      return shell::Json(nullptr);
    };
  };
  shell::bind_command("vt_account_status", later(&account_status_async));
  shell::bind_command("vt_account_sign_in", later(&account_sign_in_async));
  shell::bind_command("vt_account_cancel", [](const Call&) { return vt_account_cancel(states().get<Account>()); });
  shell::bind_command("vt_account_sign_out", later(&account_sign_out_async));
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
