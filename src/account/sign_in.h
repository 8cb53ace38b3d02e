#pragma once
// The account commands: the status, device-code sign-in with its poll, cancel, sign-out and
// the approval page. Each is a plain function over the account.
#include <cstdint>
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

shell::CommandResult vt_account_status(Account& account);
shell::CommandResult vt_account_sign_in(Account& account);
shell::CommandResult vt_account_cancel(Account& account);
shell::CommandResult vt_account_sign_out(Account& account);
shell::CommandResult vt_account_open_device(Account& account);

// POST /api/v1/logout with the token: true for a status below 300 or 401.
bool site_logout(Account& account, const std::string& token);

// The code reduced to its ASCII letters, digits and "-".
std::string code_chars(std::string_view code);

// The origin (scheme, host, port) of an address as the browser reads it, or none when it is
// no absolute URL or carries user information.
std::optional<std::string> link_origin(std::string_view url);

// The poll of one sign-in attempt; runs on a thread of its own until the attempt ends.
void device_poll_thread(std::shared_ptr<Account> account, std::uint64_t generation, std::string device_code,
                        std::uint64_t interval, std::uint64_t expires_in);

}  // namespace vt::account
