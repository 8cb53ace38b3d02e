#pragma once
// The sign-in window: the shell's own small window with the built-in sign-in page, opened
// once and focused after that.
#include <string>

#include "account/account_state.h"
#include "platform/shell_app.h"
#include "shell/command.h"
#include "shell/windows.h"

namespace vt::account {

inline constexpr const char* kAccountLabel = "account";

// The window's description: the page, "Sign in to " + host, 460 x 520 not resizable, centred,
// the hub as parent when `parent` is set, the flags then the bridge in the top frame, and the
// data folder every shell window shares.
platform::WindowOptions account_window_options(const Account& account, bool parent);

// Focuses the sign-in window, or builds it.
shell::CommandResult vt_account_window(shell::WindowHost& host, Account& account);

}  // namespace vt::account
