#pragma once
// Connect your AI: the hub page edits the AI apps' own settings files and runs Claude Code's
// three MCP command lines. The shell lets it reach only those places and programs.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "shell/command.h"

namespace vt::ai {

using shell::CommandResult;

// Made fresh from the environment for every check.
struct ConnectEnv {
  std::string appdata;
  std::string home;
  std::string platform;
  std::string xdg_config;
};

struct AiAppPlace {
  const char* app;
  const char* win32;
  const char* darwin;
  const char* other;
  const char* file;
};

// The seven apps, in order: Claude Desktop, Cursor, Windsurf, VS Code, Codex, Antigravity, Gemini.
extern const AiAppPlace kAiAppPlaces[7];

inline constexpr std::size_t kSettingsLimit = 2'097'152;

ConnectEnv connect_env();
std::string ai_app_folder(const AiAppPlace& row, const ConnectEnv& env);
// Exact text comparisons; none pass while `home` is empty or relative (places would land at
// the root).
bool is_ai_app_folder(std::string_view path, const ConnectEnv& env);
bool is_settings_file(std::string_view path, const ConnectEnv& env);
Status check_settings_file(std::string_view path);

// Each passes `hub_gate` first.
CommandResult vt_connect_env(bool suite, std::string_view window);
CommandResult vt_connect_exists(bool suite, std::string_view window, const std::string& path);
CommandResult vt_connect_read(bool suite, std::string_view window, const std::string& path);
CommandResult vt_connect_write(bool suite, std::string_view window, const std::string& path, const std::string& text);
CommandResult vt_connect_rename(bool suite, std::string_view window, const std::string& from, const std::string& to);
CommandResult vt_connect_mkdirp(bool suite, std::string_view window, const std::string& path);
CommandResult vt_connect_which(bool suite, std::string_view window, const std::string& cmd);
// Waits for Claude Code without a limit, off the main thread.
CommandResult vt_connect_run(bool suite, std::string_view window, const std::string& cmd,
                             const std::vector<std::string>& args);

}  // namespace vt::ai
