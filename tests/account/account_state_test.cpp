#include "account/account_state.h"

#include <gtest/gtest.h>

#include "shell/app_config.h"

using vt::account::Account;
using vt::shell::ShellConfig;

TEST(AccountStateTest, NamesFromTheEditionOrTheProduct) {
  ShellConfig named;
  named.name = "Brevan Suite";
  Account a(named, "desk-1");
  EXPECT_EQ(a.display_name, "Brevan Suite");
  EXPECT_EQ(a.client_label, "Brevan Suite (desk-1)");
  EXPECT_EQ(a.website_base, vt::config::kWebsiteBase);
  EXPECT_FALSE(a.website_base.ends_with('/'));
  EXPECT_TRUE(a.website_base.starts_with("https://"));
  EXPECT_EQ(a.app_id, vt::config::kAppId);

  Account unnamed(ShellConfig{}, "");
  EXPECT_EQ(unnamed.display_name, vt::config::kProductName);
  EXPECT_EQ(unnamed.client_label, vt::config::kProductName);
}

TEST(AccountStateTest, SignInSwitchAndFirstStatus) {
  struct Case {
    std::optional<bool> account;
    bool on;
    const char* status;
  } cases[] = {{std::nullopt, true, "unknown"}, {true, true, "unknown"}, {false, false, "off"}};
  for (const auto& c : cases) {
    ShellConfig cfg;
    cfg.account = c.account;
    Account a(cfg, "pc");
    EXPECT_EQ(a.sign_in_on, c.on);
    EXPECT_EQ(a.status(), c.status);
  }
}
