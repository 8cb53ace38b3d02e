/*
 * Checks how an Account takes its names, its website and its first sign-in state from the shell
 * configuration, the second constructor argument and the build settings. The accounts get empty
 * links, so the values checked here are settled at construction, with no store, clock or website
 * in play.
 */
#include "account/account_state.h"

#include <gtest/gtest.h>

#include "shell/app_config.h"

using vt::account::Account;
using vt::account::AccountLinks;
using vt::account::build_settings;
using vt::shell::ShellConfig;

TEST(AccountStateTest, NamesFromTheEditionOrTheProduct) {
  ShellConfig named;
  named.name = "Brevan Suite";
  auto a = std::make_shared<Account>(named, "desk-1", build_settings(), AccountLinks{});
  EXPECT_EQ(a->app_name, "Brevan Suite");
  EXPECT_EQ(a->client_name, "Brevan Suite (desk-1)");
  EXPECT_EQ(a->site_url, vt::config::kWebsiteBase);  // the default build
  EXPECT_FALSE(a->site_url.ends_with('/'));
  EXPECT_TRUE(a->site_url.starts_with("https://"));
  EXPECT_EQ(a->service, vt::config::kAppId);
  EXPECT_EQ(a->settings.token_prefix, "vtb_");

  // With no configured name the product name stands in, and an empty second argument drops the
  // bracketed suffix along with its brackets.
  auto unnamed = std::make_shared<Account>(ShellConfig{}, "", build_settings(), AccountLinks{});
  EXPECT_EQ(unnamed->app_name, vt::config::kProductName);
  EXPECT_EQ(unnamed->client_name, vt::config::kProductName);
}

// An unset switch counts as on; an explicit false gives "off" instead of "unknown".
TEST(AccountStateTest, SignInSwitchAndFirstStatus) {
  struct Case {
    std::optional<bool> account;
    bool on;
    const char* status;
  } cases[] = {{std::nullopt, true, "unknown"}, {true, true, "unknown"}, {false, false, "off"}};
  for (const auto& c : cases) {
    ShellConfig cfg;
    cfg.account = c.account;
    auto a = std::make_shared<Account>(cfg, "pc", build_settings(), AccountLinks{});
    EXPECT_EQ(a->signin_enabled, c.on);
    EXPECT_EQ(a->account_status_snapshot().state, c.status);
  }
}
