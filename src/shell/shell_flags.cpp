/*
 * Builds the script that gives a page a frozen object of shell switches, part from the settings
 * and part from constants.
 */
#include "shell/shell_flags.h"

namespace vt::shell {
namespace {
// Fixed in this build.
constexpr bool kLive = true;
constexpr bool kMobile = false;
constexpr bool kNativeFullscreen = false;

const char* literal(bool b) { return b ? "true" : "false"; }
}  // namespace

std::string shell_flags_script(const ShellConfig& config) {
  std::string s = "window.__vtShellFlags=Object.freeze({account:";
  s += literal(config.sign_in_on());
  s += ",suite:";
  s += literal(config.suite);
  s += ",live:";
  s += literal(kLive);
  s += ",mobile:";
  s += literal(kMobile);
  s += ",nativeFullscreen:";
  s += literal(kNativeFullscreen);
  // `||` keeps a vtEdition the page already has. Only fixed words are joined in, so nothing needs
  // escaping.
  s += "});window.vtEdition=window.vtEdition||\"";
  s += config.store ? "ms_store" : "desktop";
  s += "\";";
  return s;
}

}  // namespace vt::shell
