#pragma once
// The account commands: the status, device-code sign-in with its poll, cancel, sign-out and
// the approval page. Each is a plain function over the account.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_state.h"
#include "shell/command.h"

namespace vt::account {

inline constexpr std::string_view kOffText = "off: this build has no sign-in";
inline constexpr std::string_view kNoCodeDefault = "The website did not give a code. Try again in a minute.";
inline constexpr std::string_view kExpiredText = "The code ran out before it was approved. Ask for a new one.";
inline constexpr std::string_view kDeniedText = "The sign-in was turned down on the website.";
inline constexpr std::string_view kPollErrorDefault = "The sign-in did not work. Try again.";
inline constexpr std::string_view kNoTokenText = "The website's answer had no token.";

// How an account command hands on its answer once its website exchange ended.
using AnswerLater = std::function<void(shell::CommandResult)>;

// The commands that talk to the website. Each begins where it may read the credential store
// (the blocking pool), waits for the website on the network thread and answers through
// `done`, once; no thread is held while the website takes its time.
void account_status_async(std::shared_ptr<Account> account, AnswerLater done);
void account_sign_in_async(std::shared_ptr<Account> account, AnswerLater done);
void account_sign_out_async(std::shared_ptr<Account> account, AnswerLater done);

// The same, waiting for the answer (for callers outside the dispatcher).
shell::CommandResult vt_account_status(Account& account);
shell::CommandResult vt_account_sign_in(Account& account);
shell::CommandResult vt_account_sign_out(Account& account);
shell::CommandResult vt_account_cancel(Account& account);
shell::CommandResult vt_account_open_device(Account& account);

// POST /api/v1/logout with the token: true for a status below 300 or 401. `then` runs on the
// blocking pool.
void site_logout_async(Account& account, const std::string& token, std::function<void(bool)> then);

// The code reduced to its ASCII letters, digits and "-".
std::string code_chars(std::string_view code);

// The origin (scheme, host, port) of an address as the browser reads it, or none when it is
// no absolute URL or carries user information.
std::optional<std::string> link_origin(std::string_view url);

}  // namespace vt::account
