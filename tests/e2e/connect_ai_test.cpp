// Connect your AI and the provider keys end to end: the hub page edits settings files in a
// test home, runs a fake claude from a test PATH, stores a key in gnome-keyring on a private
// bus and calls a loopback provider double with it; an app window gets the gates' answers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "harness.h"
#include "support/website_double.h"

using namespace vt::e2e;
using nlohmann::json;

namespace {

constexpr const char* kKey = "sk-e2e-4f1c9a7d2b";

// The provider double's plain HTTP server and its request log.
class ProviderDouble {
 public:
  explicit ProviderDouble(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir);
    // Its HTTPS certificates come from a CA of this run, which the shell does not trust.
    vt::testing::TestCa ca(dir / "ca");
    auto leaf = ca.issue("provider", "localhost");
    auto other = ca.issue("other", "other.test");
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{VT_NODE, VT_AI_PEERS "/provider_double.mjs", "--dir", dir.string(), "--cert",
                                 leaf.cert.string(), "--key", leaf.key.string(), "--other-cert", other.cert.string(),
                                 "--other-key", other.key.string()},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, dir, dir / "out.txt", dir / "err.txt");
    wait_until([&] { return fs::exists(dir / "ports.json"); }, 20s);
  }
  int port(const char* name = "http") const { return json::parse(slurp(dir_ / "ports.json")).at(name).get<int>(); }
  std::vector<json> log() const {
    std::vector<json> out;
    std::istringstream in(slurp(dir_ / "log.jsonl"));
    std::string line;
    while (std::getline(in, line))
      if (auto j = json::parse(line, nullptr, false); !j.is_discarded()) out.push_back(j);
    return out;
  }

 private:
  fs::path dir_;
  std::unique_ptr<Process> proc_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

TEST(ConnectAiE2e, HubEditsRunsAndCallsAppWindowIsRefused) {
  if (std::system("command -v gnome-keyring-daemon >/dev/null && command -v dbus-send >/dev/null") != 0)
    GTEST_SKIP() << "gnome-keyring-daemon or dbus-send is missing";
  if (std::string(VT_NODE).empty()) GTEST_SKIP() << "node is missing";
  Display display;
  ShellHome home;
  SessionBus bus;
  const fs::path h = home.dir();

  // gnome-keyring, unlocked, on the test's own bus.
  fs::create_directories(h / "run");
  fs::permissions(h / "run", fs::perms::owner_all);
  std::map<std::string, std::string> kenv{{"PATH", "/usr/bin:/bin"},          {"HOME", h.string()},
                                          {"XDG_DATA_HOME", (h / "data").string()},
                                          {"XDG_RUNTIME_DIR", (h / "run").string()},
                                          {"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
  Process keyring({"/bin/sh", "-c", "printf test | exec gnome-keyring-daemon --foreground --unlock --components=secrets"},
                  kenv, h, h / "keyring-out.txt", h / "keyring-err.txt");
  const std::string owned = "DBUS_SESSION_BUS_ADDRESS='" + bus.address() +
                            "' dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                            "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | "
                            "grep -q 'boolean true'";
  ASSERT_TRUE(wait_until([&] { return std::system(owned.c_str()) == 0; }, 20s)) << slurp(h / "keyring-err.txt");

  ProviderDouble provider(h / "provider");

  // The home as people have it: a private codex config, Cursor's file linked from a folder of
  // their own, a Gemini link to a folder, and a FIFO where Claude Desktop's file would be.
  fs::create_directories(h / ".codex");
  write_file(h / ".codex" / "config.toml", "model = \"old\"\n");
  fs::permissions(h / ".codex" / "config.toml", fs::perms(0600));
  fs::create_directories(h / ".cursor");
  fs::create_directories(h / "dotfiles");
  write_file(h / "dotfiles" / "cursor-mcp.json", "{}");
  fs::create_symlink(h / "dotfiles" / "cursor-mcp.json", h / ".cursor" / "mcp.json");
  fs::create_directories(h / ".gemini");
  fs::create_directories(h / "a-folder");
  fs::create_symlink(h / "a-folder", h / ".gemini" / "settings.json");
  fs::create_directories(h / "config" / "Claude");
  ASSERT_EQ(::mkfifo((h / "config" / "Claude" / "claude_desktop_config.json").c_str(), 0600), 0);

  // A fake claude: records argv and stdin, writes both streams, exits 3; "mcp list" writes
  // 5000 characters and then takes itself off PATH.
  const fs::path bin = h / "bin", rec = h / "claude-rec";
  fs::create_directories(bin);
  fs::create_directories(rec);
  write_file(bin / "claude",
             "#!/bin/sh\nn=$(ls '" + rec.string() + "' | wc -l)\n"
             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + rec.string() + "/argv-'\"$n\"\n"
             "cat > '" + rec.string() + "/stdin-'\"$n\"\n"
             "if [ \"$1 $2\" = 'mcp list' ]; then\n"
             "  i=0; while [ $i -lt 3000 ]; do printf 'é'; i=$((i+1)); done\n"
             "  i=0; while [ $i -lt 2000 ]; do printf 'x' >&2; i=$((i+1)); done\n"
             "  rm -f -- \"$0\"\n"
             "else printf 'out %s\\n' \"$2\"; printf 'err %s\\n' \"$2\" >&2; fi\nexit 3\n");
  fs::permissions(bin / "claude", fs::perms(0755));

  fs::path site = copy_fixture("connect_ai", h / "site") / "app";
  install_report_script(site);
  write_file(site / "config.json",
             json{{"base", "http://127.0.0.1:" + std::to_string(provider.port())},
                  {"tlsBase", "https://localhost:" + std::to_string(provider.port("https"))},
                  {"key", kKey}}
                 .dump());
  auto env = home.env(display, site, &bus);
  env["PATH"] = bin.string() + ":/usr/bin:/bin";
  env["XDG_RUNTIME_DIR"] = (h / "run").string();
  env["http_proxy"] = "http://127.0.0.1:9";  // a loopback call goes direct regardless
  Process shell({VT_BINARY}, env, h, h / "out.txt", h / "err.txt");
  auto report = wait_for_report(display, 120s);
  ASSERT_TRUE(report) << slurp(h / "err.txt");
  const json& hub = (*report)["hub"];
  const json& app = (*report)["app"];
  SCOPED_TRACE(report->dump(1));

  EXPECT_EQ(hub["env"], (json{{"appdata", (h / "config").string()},
                               {"home", h.string()},
                               {"platform", "linux"},
                               {"xdgConfig", (h / "config").string()}}));
  EXPECT_EQ(hub["existsBefore"], false);
  EXPECT_EQ(hub["mkdirp"], nullptr);
  EXPECT_EQ(hub["existsAfter"], true);
  EXPECT_TRUE(fs::is_directory(h / ".codeium" / "windsurf"));

  EXPECT_EQ(hub["writeBig"], nullptr);
  EXPECT_EQ(hub["readBig"], (json{{"same", true}, {"length", 2097151}}));
  EXPECT_EQ(hub["writeTooBig"], (json{{"code", "error"}, {"error", "too_large"}}));  // the bare word has no code
  EXPECT_EQ(hub["writeTmp"], nullptr);
  EXPECT_EQ(hub["rename"], nullptr);
  EXPECT_EQ(hub["readBack"], "model = \"m\"\n");
  EXPECT_EQ(slurp(h / ".codex" / "config.toml"), "model = \"m\"\n");
  EXPECT_EQ(mode_of(h / ".codex" / "config.toml"), 0600u);
  EXPECT_FALSE(fs::exists(h / ".codex" / "config.toml.veltrane-tmp"));

  EXPECT_EQ(hub["writeLinked"], nullptr);
  EXPECT_TRUE(fs::is_symlink(h / ".cursor" / "mcp.json"));
  EXPECT_EQ(slurp(h / "dotfiles" / "cursor-mcp.json"), "{\"mcpServers\":{}}");
  EXPECT_EQ(hub["writeLinkToFolder"]["code"], "not_allowed");
  EXPECT_NE(hub["writeLinkToFolder"]["error"].get<std::string>().find("that settings file is a link"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(h / "a-folder"));
  EXPECT_EQ(hub["readFifo"]["code"], "error");
  EXPECT_EQ(hub["outside"]["code"], "not_allowed");

  EXPECT_EQ(hub["which"], (bin / "claude").string());
  EXPECT_EQ(hub["runAdd"], (json{{"code", 3}, {"out", "out add\nerr add\n"}}));
  EXPECT_EQ(hub["runRemove"], (json{{"code", 3}, {"out", "out remove\nerr remove\n"}}));
  EXPECT_EQ(hub["runChanged"]["code"], "not_allowed");
  EXPECT_EQ(hub["runList"], (json{{"code", 3}, {"length", 4000}, {"same", true}}));
  EXPECT_EQ(hub["runGone"]["code"], "not_found");
  EXPECT_NE(hub["runGone"]["error"].get<std::string>().find("Claude Code is not on this computer's PATH"),
            std::string::npos);
  const char* argv_of[] = {"mcp\nadd\nveltrane\n--scope\nuser\n--\nnpx\n-y\n@morvexa/mcp\nconnect\n",
                           "mcp\nremove\nveltrane\n--scope\nuser\n", "mcp\nlist\n"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(slurp(rec / ("argv-" + std::to_string(i * 2))), argv_of[i]) << i;
    EXPECT_EQ(slurp(rec / ("stdin-" + std::to_string(i * 2))), "") << i;
  }

  EXPECT_EQ(hub["keySet"], nullptr);
  EXPECT_EQ(hub["keyHas"], true);
  EXPECT_EQ(hub["call"], (json{{"status", 200}, {"json", {{"ok", true}, {"path", "/echo"}}}, {"error", nullptr}}));
  EXPECT_EQ(hub["untrusted"], (json{{"status", 0}, {"json", nullptr}, {"error", "unreachable"}}));
  auto log = provider.log();
  ASSERT_EQ(log.size(), 1u);
  std::vector<std::string> auth;
  for (std::size_t i = 0; i + 1 < log[0]["headers"].size(); i += 2)
    if (log[0]["headers"][i].get<std::string>() == "authorization") auth.push_back(log[0]["headers"][i + 1]);
  EXPECT_EQ(auth, std::vector<std::string>{std::string("Bearer ") + kKey});

  EXPECT_EQ(app["env"]["code"], "not_allowed");
  EXPECT_NE(app["env"]["error"].get<std::string>().find("only the hub"), std::string::npos);
  EXPECT_EQ(app["run"]["code"], "not_allowed");
  EXPECT_EQ(app["keySet"]["code"], "not_allowed");
  EXPECT_NE(app["keySet"]["error"].get<std::string>().find("only Brevan's own window"), std::string::npos);
  EXPECT_EQ(app["keyHas"], false);
  EXPECT_EQ(app["keyDelete"]["code"], "not_allowed");
  EXPECT_EQ(app["call"], (json{{"status", 0}, {"json", nullptr}, {"error", "not_allowed"}}));

  shell.stop();
  // The key went to the provider and nowhere else: not in an answer, the logs or any file the
  // shell wrote (the keyring's own encrypted files, and the site and web cache that hold the
  // page's copy, aside).
  std::string seen = report->dump() + slurp(h / "out.txt") + slurp(h / "err.txt");
  for (auto& e : fs::recursive_directory_iterator(h, fs::directory_options::skip_permission_denied)) {
    const auto p = e.path().string();
    if (!e.is_regular_file() || p.find("/keyrings/") != std::string::npos || p.find("/provider/") != std::string::npos ||
        p.find("/site/") != std::string::npos || p.find("/cache/") != std::string::npos)
      continue;
    seen += slurp(e.path());
  }
  EXPECT_EQ(seen.find(kKey), std::string::npos);
}
