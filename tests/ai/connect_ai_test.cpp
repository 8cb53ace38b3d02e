/*
 * Checks the commands that find, read and change the settings of AI apps, and look up and run
 * their programs. The place tests build a ConnectEnv by hand and need no disk; the command tests
 * go through the process environment, so a fixture first points HOME and PATH at scratch folders.
 * Commands take a flag and a caller name ahead of their own arguments and return either JSON or an
 * error text, which the tests compare word for word. A changed message or JSON layout therefore
 * fails here even when the behaviour is the same.
 */
#include "ai/connect_ai.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "support/scratch_dir.h"

namespace vt::ai {
namespace {

using Json = nlohmann::json;

ConnectEnv linux_env(std::string home, std::string xdg = "") {
  ConnectEnv env;
  env.platform = "linux";
  env.home = std::move(home);
  // Built from env.home, since the home parameter was already moved from on the line above.
  env.xdg_config = xdg.empty() ? env.home + "/.config" : xdg;
  // No expected Linux path starts with this, so a row that took its folder from appdata on Linux
  // would show up as a mismatch.
  env.appdata = "/cfg";
  return env;
}

TEST(ConnectPlaces, FolderOfEveryRow) {
  ConnectEnv env = linux_env("/home/p", "/xdg");
  // Same order as kAiAppPlaces. Only rows 0 and 3 follow xdg_config; the others hang off home,
  // which is why the two roots differ here.
  const char* linux_rows[] = {"/xdg/Claude",  "/home/p/.cursor", "/home/p/.codeium/windsurf", "/xdg/Code/User",
                              "/home/p/.codex", "/home/p/.gemini/config", "/home/p/.gemini"};
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(ai_app_folder(kAiAppPlaces[i], env), linux_rows[i]) << i;

  // The braces fill the fields by position: appdata, home, platform, xdg_config. All are given as
  // text, so a reordered struct would still compile and put the values in the wrong fields.
  ConnectEnv win{"C:\\Users\\someone\\AppData\\Roaming", "C:\\Users\\someone", "win32", "C:\\Users\\someone/.config"};
  EXPECT_EQ(ai_app_folder(kAiAppPlaces[0], win) + "\\" + kAiAppPlaces[0].file,
            "C:\\Users\\someone\\AppData\\Roaming\\Claude\\claude_desktop_config.json");
  ConnectEnv mac{"", "/Users/p", "darwin", "/Users/p/.config"};
  // The row that sits under xdg_config on Linux moves to Library/Application Support under home on
  // darwin; xdg_config is filled in but must not be used.
  EXPECT_EQ(ai_app_folder(kAiAppPlaces[3], mac), "/Users/p/Library/Application Support/Code/User");
  const char* files[] = {"claude_desktop_config.json", "mcp.json", "mcp_config.json", "mcp.json",
                         "config.toml", "mcp_config.json", "settings.json"};
  for (std::size_t i = 0; i < 7; ++i) EXPECT_STREQ(kAiAppPlaces[i].file, files[i]);
}

TEST(ConnectPlaces, SettingsFileNames) {
  ConnectEnv env = linux_env("/home/p");
  const std::string cursor = "/home/p/.cursor/mcp.json";
  // A name passes if it is a row's folder plus that row's file, alone or followed by
  // ".veltrane-tmp" or by ".veltrane-backup-" and 0 to 14 digits; 15 digits or a letter fail. The
  // path is compared as text, so other case, a doubled slash or ".." is refused even where it
  // leads to the same file. File and folder must belong to the same row: mcp_config.json is right
  // in .gemini/config and wrong in .gemini.
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {cursor, true},
      {cursor + ".veltrane-tmp", true},
      {cursor + ".veltrane-backup-", true},
      {cursor + ".veltrane-backup-12345678901234", true},
      {cursor + ".veltrane-backup-123456789012345", false},
      {cursor + ".veltrane-backup-1234a", false},
      {cursor + ".veltrane-backup-1234/x", false},
      {cursor + ".veltrane-tmpx", false},
      {cursor + ".bak", false},
      {"/home/p/.cursor/MCP.json", false},
      {"/home/p/.Cursor/mcp.json", false},
      {"/home/p/.cursor//mcp.json", false},
      {"/home/p/.cursor/../.cursor/mcp.json", false},
      {"/home/p/.cursor", false},
      {"/home/p/.config/Claude/claude_desktop_config.json", true},
      {"/home/p/.codex/config.toml", true},
      {"/home/p/.gemini/settings.json", true},
      {"/home/p/.gemini/config/mcp_config.json", true},
      {"/home/p/.gemini/mcp_config.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_settings_file(c.path, env), c.ok) << c.path;
  EXPECT_TRUE(is_ai_app_folder("/home/p/.codeium/windsurf", env));
  // The folder must match exactly: a trailing slash or a parent of a listed folder is not enough.
  EXPECT_FALSE(is_ai_app_folder("/home/p/.codeium/windsurf/", env));
  EXPECT_FALSE(is_ai_app_folder("/home/p/.codeium", env));
}

TEST(ConnectPlaces, NoHomeAllowsNothing) {
  // The XDG folder is absolute here, so rows 0 and 3 still yield full paths such as /xdg/Claude.
  // They are refused all the same: without an absolute home no row counts, whatever its own root.
  for (const char* home : {"", "relative/home"}) {
    ConnectEnv env = linux_env(home, "/xdg");
    for (const auto& row : kAiAppPlaces) {
      const std::string folder = ai_app_folder(row, env);
      EXPECT_FALSE(is_ai_app_folder(folder, env)) << folder;
      EXPECT_FALSE(is_settings_file(folder + "/" + row.file, env)) << folder;
    }
  }
}

// Commands over a scratch HOME and PATH; the environment is put back afterwards.
class ConnectCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "PATH"}) {
      const char* old = std::getenv(v);
      // Copied into a string before the variable is changed, because the pointer from getenv may
      // not survive setenv. An unset variable is kept as nullopt so that TearDown unsets it again
      // instead of leaving it empty.
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    home = (dir.path() / "home").string();
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    // PATH will hold this folder alone, so programs installed on the machine are not found by name
    // and a script must call outside tools by full path, as with /bin/cat below.
    bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    ::setenv("PATH", bin.c_str(), 1);
  }
  void TearDown() override {
    for (auto& [name, value] : saved_)
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
  }
  // A failed command also gives null JSON, the same value as a success without a result. The
  // EXPECT_TRUE is what tells them apart, so comparing ok(...) with nullptr still fails on an
  // error.
  static Json ok(const CommandResult& r) {
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? r->json() : Json();
  }
  // The placeholder makes an unexpected success show up as a readable mismatch.
  static std::string error(const CommandResult& r) { return r ? "(no error)" : r.error(); }
  std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Follows links, so for a linked file this is the mode of the target.
  mode_t mode_of(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  void fake_program(const std::string& name, const std::string& script) {
    auto p = bin / name;
    // The temporary stream closes the file at the end of this statement; Linux refuses to execute
    // a file that is still open for writing. Calling again with the same name replaces the script.
    std::ofstream(p) << "#!/bin/sh\n" << script;
    std::filesystem::permissions(p, std::filesystem::perms(0755));
  }

  vt::testing::ScratchDir dir;
  std::string home;
  std::filesystem::path bin;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ConnectCommands, GateComesFirst) {
  const std::string cursor = home + "/.cursor/mcp.json";
  // The arguments are ones the commands accept by name, so a refusal can only come from the flag
  // or the caller name.
  std::vector<std::function<CommandResult(bool, std::string_view)>> calls = {
      [](bool s, std::string_view w) { return vt_connect_env(s, w); },
      [&](bool s, std::string_view w) { return vt_connect_exists(s, w, cursor); },
      [&](bool s, std::string_view w) { return vt_connect_read(s, w, cursor); },
      [&](bool s, std::string_view w) { return vt_connect_write(s, w, cursor, "x"); },
      [&](bool s, std::string_view w) { return vt_connect_rename(s, w, cursor, cursor); },
      [&](bool s, std::string_view w) { return vt_connect_mkdirp(s, w, home + "/.cursor"); },
      [](bool s, std::string_view w) { return vt_connect_which(s, w, "claude"); },
      [](bool s, std::string_view w) { return vt_connect_run(s, w, "claude", {"mcp", "list"}); },
  };
  for (auto& call : calls) {
    EXPECT_EQ(error(call(false, "main")), "off: not the suite");
    // Both checks would fail here; the answer shows that the flag is looked at before the caller.
    EXPECT_EQ(error(call(false, "app-cad-1")), "off: not the suite");
    EXPECT_EQ(error(call(true, "app-cad-1")), "not_allowed: only the hub");
  }
  EXPECT_FALSE(std::filesystem::exists(home + "/.cursor"));
}

TEST_F(ConnectCommands, EnvAndFolders) {
  auto env = vt_connect_env(true, "main");
  ASSERT_TRUE(env);
  // The keys come out in alphabetical order, as nlohmann::json stores them. With XDG_CONFIG_HOME
  // unset, both appdata and xdgConfig are .config under HOME.
  EXPECT_EQ(env->json_text(), R"({"appdata":")" + home + R"(/.config","home":")" + home +
                                  R"(","platform":"linux","xdgConfig":")" + home + R"(/.config"})");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  // A relative value counts as unset. The environment is read again on each call, so the change
  // takes effect at once.
  EXPECT_EQ(ok(vt_connect_env(true, "main"))["xdgConfig"], home + "/.config");
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "xdg").c_str(), 1);
  EXPECT_EQ(ok(vt_connect_env(true, "main"))["xdgConfig"], (dir.path() / "xdg").string());

  const std::string windsurf = home + "/.codeium/windsurf";
  EXPECT_EQ(ok(vt_connect_exists(true, "main", windsurf)), false);
  // Creates .codeium on the way, although asking for .codeium itself is refused below.
  EXPECT_EQ(ok(vt_connect_mkdirp(true, "main", windsurf)), nullptr);
  EXPECT_EQ(ok(vt_connect_exists(true, "main", windsurf)), true);
  EXPECT_EQ(ok(vt_connect_mkdirp(true, "main", windsurf)), nullptr);  // already there
  // The home folder does exist; the answer depends on the list of places, not on the disk.
  EXPECT_EQ(error(vt_connect_exists(true, "main", home)), "not_allowed: not a place Connect your AI looks");
  EXPECT_EQ(error(vt_connect_mkdirp(true, "main", home + "/.codeium")), "not_allowed: not an AI app's settings folder");
  EXPECT_EQ(error(vt_connect_mkdirp(true, "main", windsurf + "/mcp_config.json")),
            "not_allowed: not an AI app's settings folder");

  ::setenv("HOME", "", 1);
  // This is the path an empty home joined with "/.cursor" would give, and it must not open up the
  // root folder.
  EXPECT_EQ(error(vt_connect_mkdirp(true, "main", "/.cursor")), "not_allowed: not an AI app's settings folder");
  EXPECT_EQ(error(vt_connect_exists(true, "main", "/.cursor/mcp.json")), "not_allowed: not a place Connect your AI looks");
}

TEST_F(ConnectCommands, WriteReadRename) {
  const std::string folder = home + "/.codex";
  const std::string file = folder + "/config.toml";
  ASSERT_TRUE(vt_connect_mkdirp(true, "main", folder));
  // Exactly 2 MiB, starting with one two-byte character. With one more "a" the text has 2,097,153
  // bytes but only 2,097,152 characters, so the refusal below shows that the limit counts bytes.
  std::string big(2'097'152, 'a');
  big[0] = '\xc3';
  big[1] = '\xa9';
  EXPECT_EQ(ok(vt_connect_write(true, "main", file, big)), nullptr);
  EXPECT_EQ(read_file(file), big);
  EXPECT_EQ(ok(vt_connect_read(true, "main", file)), big);
  EXPECT_EQ(error(vt_connect_write(true, "main", file, big + "a")), "too_large");
  // The size is checked before the file is touched, so the old content survives a refused write.
  EXPECT_EQ(read_file(file), big);
  {
    std::ofstream(file, std::ios::app) << "b";  // grown past the limit by someone else
  }
  EXPECT_EQ(error(vt_connect_read(true, "main", file)), "too_large: the settings file is over 2 MB");

  // A private config stays private through a write and through a copy renamed over it.
  ::chmod(file.c_str(), 0600);
  EXPECT_EQ(ok(vt_connect_write(true, "main", file, "model = \"x\"\n")), nullptr);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(ok(vt_connect_write(true, "main", file + ".veltrane-tmp", "model = \"y\"\n")), nullptr);
  // A rename carries the copy's mode along, so a copy readable by others would open up the private
  // config.
  EXPECT_EQ(mode_of(file + ".veltrane-tmp"), 0600u);
  EXPECT_EQ(ok(vt_connect_write(true, "main", file + ".veltrane-backup-20260101", "old\n")), nullptr);
  EXPECT_EQ(ok(vt_connect_rename(true, "main", file + ".veltrane-tmp", file)), nullptr);
  EXPECT_EQ(read_file(file), "model = \"y\"\n");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(std::filesystem::exists(file + ".veltrane-tmp"));

  EXPECT_EQ(error(vt_connect_write(true, "main", folder + "/other.toml", "x")),
            "not_allowed: that file is not one of the AI apps' settings");
  EXPECT_EQ(error(vt_connect_rename(true, "main", file, folder + "/other.toml")),
            "not_allowed: that file is not one of the AI apps' settings");
  // That source does not exist, yet the answer is the refusal: both names are checked before the
  // disk is.
  EXPECT_EQ(error(vt_connect_rename(true, "main", folder + "/other.toml", file)),
            "not_allowed: that file is not one of the AI apps' settings");
  // System failures are the system's words, without a code.
  EXPECT_EQ(error(vt_connect_rename(true, "main", file + ".veltrane-tmp", file)), "No such file or directory (os error 2)");
  EXPECT_EQ(error(vt_connect_read(true, "main", home + "/.cursor/mcp.json")), "No such file or directory (os error 2)");
  // Writing does not create the folder; mkdirp has to come first.
  EXPECT_EQ(error(vt_connect_write(true, "main", home + "/.cursor/mcp.json", "{}")), "No such file or directory (os error 2)");
  // The bytes 0xFF and 0xFE never occur in UTF-8, so this file cannot be returned as text.
  std::ofstream(file, std::ios::binary) << "\xff\xfe";
  EXPECT_EQ(error(vt_connect_read(true, "main", file)), "stream did not contain valid UTF-8");
}

TEST_F(ConnectCommands, LinksAndFifos) {
  const std::string folder = home + "/.cursor";
  const std::string file = folder + "/mcp.json";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(dir.path() / "dotfiles");
  const auto kept = dir.path() / "dotfiles" / "cursor-mcp.json";
  std::ofstream(kept) << "{}";
  ::chmod(kept.c_str(), 0600);
  std::filesystem::create_symlink(kept, file);
  EXPECT_EQ(ok(vt_connect_write(true, "main", file, "{\"mcpServers\":{}}")), nullptr);
  EXPECT_TRUE(std::filesystem::is_symlink(file));
  EXPECT_EQ(read_file(kept), "{\"mcpServers\":{}}");
  EXPECT_EQ(mode_of(kept.string()), 0600u);
  EXPECT_EQ(ok(vt_connect_read(true, "main", file)), "{\"mcpServers\":{}}");
  // Renamed over a link, the copy lands at the file it leads to.
  ASSERT_TRUE(vt_connect_write(true, "main", file + ".veltrane-tmp", "{\"v\":2}"));
  EXPECT_EQ(ok(vt_connect_rename(true, "main", file + ".veltrane-tmp", file)), nullptr);
  // A plain rename would replace the link itself and leave the linked file with its old content.
  EXPECT_TRUE(std::filesystem::is_symlink(file));
  EXPECT_EQ(read_file(kept), "{\"v\":2}");

  // A link to a folder, or one leading nowhere, is refused and nothing moves.
  const std::string gemini = home + "/.gemini";
  std::filesystem::create_directories(gemini);
  std::filesystem::create_directories(dir.path() / "a-folder");
  std::filesystem::create_symlink(dir.path() / "a-folder", gemini + "/settings.json");
  EXPECT_EQ(error(vt_connect_write(true, "main", gemini + "/settings.json", "{}")),
            "not_allowed: that settings file is a link");
  std::filesystem::create_symlink(dir.path() / "missing", gemini + "/settings.json.veltrane-tmp");
  EXPECT_EQ(error(vt_connect_write(true, "main", gemini + "/settings.json.veltrane-tmp", "{}")),
            "not_allowed: that settings file is a link");
  EXPECT_EQ(error(vt_connect_rename(true, "main", gemini + "/settings.json.veltrane-tmp", gemini + "/settings.json")),
            "not_allowed: that settings file is a link");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "a-folder"));
  // Opening a dangling link for writing with creation allowed would make its target, so its
  // absence shows that the link was refused first.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));

  // A FIFO answers at once instead of waiting for a writer.
  const std::string fifo = home + "/.codex/config.toml";
  std::filesystem::create_directories(home + "/.codex");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(error(vt_connect_read(true, "main", fifo)), "not a regular file");
  EXPECT_EQ(error(vt_connect_read(true, "main", home + "/.codex/config.toml.veltrane-backup-1")),
            "No such file or directory (os error 2)");
}

TEST_F(ConnectCommands, WhichLooksOnPathOnly) {
  fake_program("codex", "exit 0\n");
  // Has a listed name but no execute permission, so it counts as not found: null, not an error.
  std::ofstream(bin / "gemini") << "not executable";
  EXPECT_EQ(ok(vt_connect_which(true, "main", "codex")), (bin / "codex").string());
  EXPECT_EQ(ok(vt_connect_which(true, "main", "gemini")), nullptr);
  EXPECT_EQ(ok(vt_connect_which(true, "main", "claude")), nullptr);
  const std::string full = (bin / "codex").string();
  // Only bare listed names are accepted, in exact case. A path is refused even when it leads to a
  // listed program.
  for (const std::string& refused : {std::string("sh"), std::string("Claude"), std::string("../bin/codex"), full,
                                     std::string()})
    EXPECT_EQ(error(vt_connect_which(true, "main", refused)), "not_allowed: not a program Connect your AI looks for");
}

TEST_F(ConnectCommands, RunsClaudeWithTheThreeLinesOnly) {
  const auto rec = dir.path() / "rec";
  std::filesystem::create_directories(rec);
  // Records its arguments one per line and whatever arrives on stdin, then writes to stdout,
  // stderr and stdout again before exiting with 3.
  fake_program("claude", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + rec.string() +
                             "/argv'\n/bin/cat > '" + rec.string() + "/stdin'\nprintf 'to out\\n'\nprintf 'to err\\n' >&2\n"
                             "printf 'more out\\n'\nexit 3\n");
  const std::vector<std::vector<std::string>> lines = {
      {"mcp", "add", "veltrane", "--scope", "user", "--", "npx", "-y", "@morvexa/mcp", "connect"},
      {"mcp", "remove", "veltrane", "--scope", "user"},
      {"mcp", "list"},
  };
  for (const auto& args : lines) {
    auto r = vt_connect_run(true, "main", "claude", args);
    ASSERT_TRUE(r) << r.error();
    // All of stdout comes first and stderr after it, although the script mixes them. A non-zero
    // exit code is a normal result, not an error.
    EXPECT_EQ(r->json_text(), R"({"code":3,"out":"to out\nmore out\nto err\n"})");
    std::string want;
    for (const auto& a : args) want += a + "\n";
    EXPECT_EQ(read_file(rec / "argv"), want);
    // The program gets an empty stdin; with one left open, cat would wait for input and the run
    // would hang.
    EXPECT_EQ(read_file(rec / "stdin"), "");
  }
  auto changed = lines[0];
  // Index 8 is the package that npx runs; changing this one word is enough for a refusal.
  changed[8] = "@someone-else/mcp";
  // The rest are one argument too many, none at all, and a valid line under another program. codex
  // may be looked up but not run.
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"claude", changed}, {"claude", {"mcp", "list", "--json"}}, {"claude", {}}, {"codex", {"mcp", "list"}}})
    EXPECT_EQ(error(vt_connect_run(true, "main", cmd, args)),
              "not_allowed: that command line is not one Connect your AI runs");

  // 5000 characters (some two-byte, some invalid) come back cut to 4000; a signal gives 128 + n.
  fake_program("claude", "i=0; while [ $i -lt 2500 ]; do printf 'é'; i=$((i+1)); done\n"
                         "i=0; while [ $i -lt 2500 ]; do printf 'x\\377' >&2; i=$((i+1)); done\nkill -TERM $$\n");
  auto cut = vt_connect_run(true, "main", "claude", {"mcp", "list"});
  ASSERT_TRUE(cut) << cut.error();
  Json j = cut->json();
  // A program ended by a signal has no exit code of its own; SIGTERM is 15 on Linux, so the result
  // is 143.
  EXPECT_EQ(j["code"], 128 + SIGTERM);
  std::string want;
  for (int i = 0; i < 2500; ++i) want += "é";
  // Stdout takes 2500 of the 4000 characters, leaving 1500 for stderr: 750 pairs of "x" and
  // U+FFFD, the replacement for an invalid byte, which counts as one character. In bytes the
  // result is 8000, so the cut is not made by bytes.
  for (int i = 0; i < 750; ++i) want += "x\xef\xbf\xbd";
  EXPECT_EQ(j["out"], want);

  std::filesystem::remove(bin / "claude");
  // The command line is an allowed one, so this answer comes from the PATH lookup and is told
  // apart from a refusal by its code.
  EXPECT_EQ(error(vt_connect_run(true, "main", "claude", {"mcp", "list"})),
            "not_found: Claude Code is not on this computer's PATH");
}

}  // namespace
}  // namespace vt::ai
