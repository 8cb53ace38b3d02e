// The sign-in window: built once with its fixed description, focused after that, and kept on
// the shell's own origin.
#include "account/account_window.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "common/resources.h"

#include "account_rig.h"
#include "shell/popups.h"
#include "shell/web_hooks.h"
#include "shell/windows_fake_host.h"

namespace vt::account {
namespace {

using shell::testing::FakeHost;
using testing::Rig;

// The first pass finds no window and creates one; the second finds it by its label and focuses it,
// so the host records one creation and one focus call.
TEST(AccountWindow, BuiltOnceThenFocused) {
  Rig rig;
  FakeHost host;
  host.add("main", "Brevan");
  for (int i = 0; i < 2; ++i) {
    auto r = vt_account_window(host, *rig.account);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->json().is_null());
  }
  ASSERT_EQ(host.created.size(), 1u);
  EXPECT_EQ(host.focus_calls, std::vector<std::string>{"account"});
  const auto& w = host.created[0];
  EXPECT_EQ(w.label, "account");
  EXPECT_EQ(w.url, "veltrane://localhost/.shell/account.html");
  EXPECT_EQ(w.title, "Sign in to site.test");
  EXPECT_EQ(w.width, 460);
  EXPECT_EQ(w.height, 520);
  EXPECT_FALSE(w.resizable);
  EXPECT_TRUE(w.centred);
  EXPECT_FALSE(w.position.has_value());
  EXPECT_FALSE(w.maximized);
  // The owner is set because the host was given a "main" window above.
  EXPECT_EQ(w.owner, "main");
  EXPECT_TRUE(w.invoke);
  EXPECT_FALSE(w.data_dir.has_value());  // the shared web data folder
  EXPECT_TRUE(w.all_frame_scripts.empty());
  // The bridge is the last top-frame script; the flags (when managed) come before it.
  ASSERT_FALSE(w.init_scripts.empty());
  EXPECT_NE(w.init_scripts.back().find("veltraneDesktop"), std::string::npos);
}

// An empty host has no window to own the new one, so the owner must stay unset and the window is
// still built.
TEST(AccountWindow, NoHubNoParent) {
  Rig rig;
  FakeHost host;
  ASSERT_TRUE(vt_account_window(host, *rig.account));
  ASSERT_EQ(host.created.size(), 1u);
  EXPECT_FALSE(host.created[0].owner.has_value());
}

TEST(AccountWindow, RefusalsAreTheWindowSystemsOrOff) {
  Rig rig;
  FakeHost host;
  host.create_error = "could not build";
  auto built = vt_account_window(host, *rig.account);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "could not build");

  // Now the window exists, so the call takes the focus path: create_error is still set, yet the
  // focus error is the one that comes back.
  host.add("account");
  host.focus_error = "focus refused";
  auto focused = vt_account_window(host, *rig.account);
  ASSERT_FALSE(focused);
  EXPECT_EQ(focused.error(), "focus refused");

  // The rig's third argument switches sign-in off; the refusal comes before the host is asked to
  // build a window.
  Rig off("https://site.test", false, false);
  FakeHost empty;
  auto o = vt_account_window(empty, *off.account);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error(), "off: this build has no sign-in");
  EXPECT_TRUE(empty.created.empty());
}

// A kept address needs the veltrane scheme and exactly localhost as its host: a port or a user
// part in front of the same name is enough to be refused.
TEST(AccountWindow, NavigationStaysOnTheShellsOrigin) {
  struct Case {
    std::string uri;
    bool main_frame;
    bool kept;
  };
  const Case cases[] = {
      {"veltrane://localhost/.shell/account.html", true, true},
      {"veltrane://localhost/index.html?x#y", false, true},
      {"https://brevan.veltrane.com/device", true, false},
      {"http://localhost/", true, false},
      {"file:///etc/passwd", true, false},
      {"veltrane://other/x", true, false},
      {"veltrane://localhost:8080/x", true, false},
      {"veltrane://user@localhost/x", true, false},
      {"about:blank", true, false},
      {"data:text/html,hi", true, false},
      {"https://example.com/", false, false},  // frames too
      {"mailto:a@b.c", true, false},
      {"not a url", true, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> handed;
    shell::Opener record = [&](const std::string& u) { handed.push_back(u); };
    EXPECT_EQ(shell::window_navigation({"account", c.uri, c.main_frame}, record), c.kept) << c.uri;
    // Refused addresses are dropped here, not handed to the browser, which is where this window
    // differs from the hub below.
    EXPECT_TRUE(handed.empty()) << c.uri;
  }
  // Nor does it open windows of its own.
  EXPECT_FALSE(shell::on_new_window("account", "veltrane://localhost/x.html").has_value());

  // The hub keeps its rule: an https page goes to the person's browser.
  std::vector<std::string> handed;
  // One recorder serves three calls. Only the hub's top frame hands its address over; a frame
  // inside the hub and a popup load theirs in place, so one entry is expected.
  shell::Opener record = [&](const std::string& u) { handed.push_back(u); };
  EXPECT_FALSE(shell::window_navigation({"main", "https://example.com/", true}, record));
  EXPECT_TRUE(shell::window_navigation({"main", "https://example.com/", false}, record));
  EXPECT_TRUE(shell::window_navigation({"popup-1", "https://example.com/", true}, record));
  EXPECT_EQ(handed, std::vector<std::string>{"https://example.com/"});
}

}  // namespace
}  // namespace vt::account

namespace vt::account {
namespace {

// The page's texts and the window's title name the same website: the build's.
TEST(AccountTexts, LanguageFilesNameTheBuildsWebsite) {
  std::string host = build_settings().site_url;
  host.erase(0, host.find("://") + 3);
  host = host.substr(0, host.find(':'));
  // Any lower-case run with an inner dot counts as a host, so a text containing "e.g." would fail
  // this test too.
  const std::regex host_like(R"([a-z0-9-]+(\.[a-z0-9-]+)+)");
  for (const char* file : {"builtin/lang/en.json", "builtin/lang/es-MX.json"}) {
    auto text = resources::get(file);
    ASSERT_TRUE(text) << file;
    auto doc = nlohmann::json::parse(*text);
    int mentions = 0;
    // A std::function, since the lambda has to call itself by name. Nested members are reported
    // under their own key; arrays and numbers are passed over.
    std::function<void(const std::string&, const nlohmann::json&)> walk = [&](const std::string& key,
                                                                              const nlohmann::json& v) {
      if (v.is_object()) {
        for (auto& [k, e] : v.items()) walk(key, e);
        return;
      }
      if (!v.is_string()) return;
      const std::string s = v.get<std::string>();
      for (std::sregex_iterator it(s.begin(), s.end(), host_like), end; it != end; ++it) {
        EXPECT_EQ(it->str(), host) << file << " " << key;
        ++mentions;
      }
    };
    for (auto& [key, value] : doc.items())
      if (key.starts_with("desktop.account.") || key.starts_with("desktop.reason.")) walk(key, value);
    // Without a minimum the test would pass on texts that name no website at all.
    EXPECT_GE(mentions, 6) << file;
    EXPECT_NE(doc["desktop.account.title"].get<std::string>().find(host), std::string::npos) << file;
  }
}

}  // namespace
}  // namespace vt::account
