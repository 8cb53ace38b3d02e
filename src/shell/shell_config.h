#pragma once
// The edition's settings: shell.json beside the site folder, read once at start.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vt::shell {

// The `updates` block; `auto_update` is the file's key `auto`.
struct UpdateConfig {
  std::string endpoint;
  std::string pubkey;
  bool auto_update = true;
  std::string edition;
  bool test = false;
};

struct ShellConfig {
  static constexpr const char* kStateName = "ShellConfig";
  std::string app, name, version;
  std::map<std::string, std::string> headers;  // ascending byte order of names
  bool suite = false;
  std::optional<bool> account;  // absent/null = sign-in on
  bool store = false;
  bool portable = false;  // replaced by setup with the real state
  std::optional<UpdateConfig> updates;
  bool sign_in_on() const { return account.value_or(true); }
};

// All defaults when the text is not a valid settings file; one bad entry discards everything.
ShellConfig parse_shell_config(std::string_view text);
// Reads <site_root parent>/shell.json; a missing or unreadable file gives all defaults.
ShellConfig read_shell_config(const std::filesystem::path& site_root);

}  // namespace vt::shell
