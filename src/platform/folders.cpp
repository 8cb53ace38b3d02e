/*
 * Finds the user's base folders, the running program's path and the temporary folder. An
 * environment, password-database or GLib path counts only if it starts with "/"; otherwise the
 * next fallback is taken, and no folder is created or checked for existence.
 */
#include "platform/folders.h"

#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace vt::platform {
namespace {
std::optional<std::filesystem::path> home() {
  const char* h = std::getenv("HOME");
  if (h && h[0] == '/') return std::filesystem::path(h);
  // The entry lies in static storage that a later lookup may overwrite, so the folder is copied
  // out at once.
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
    return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

// A relative value counts as unset: XDG_CACHE_HOME=cache with HOME=/home/a gives /home/a/.cache.
std::optional<std::filesystem::path> xdg(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v && v[0] == '/') return std::filesystem::path(v);
  auto h = home();
  if (!h) return std::nullopt;
  return *h / fallback;
}
}  // namespace

std::optional<std::filesystem::path> config_home() { return xdg("XDG_CONFIG_HOME", ".config"); }
std::optional<std::filesystem::path> data_home() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::optional<std::filesystem::path> cache_home() { return xdg("XDG_CACHE_HOME", ".cache"); }

std::optional<std::filesystem::path> documents_dir() {
  const gchar* d = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (d && d[0] == '/') return std::filesystem::path(d);
  auto h = home();
  if (!h) return std::nullopt;
  return *h / "Documents";
}

std::optional<std::filesystem::path> exe_path() {
  std::error_code ec;
  // Linux appends " (deleted)" to this target once the running binary is unlinked.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> home_dir() { return home(); }

std::filesystem::path system_temp_dir() {
  const char* env = std::getenv("TMPDIR");
  if (env && env[0] == '/') return env;
  return "/tmp";
}
}  // namespace vt::platform
