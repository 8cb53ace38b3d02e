#include "shell/windows.h"

#include <charconv>
#include <cstdint>

#include "common/resources.h"
#include "shell/shell_flags.h"
#include "shell/states.h"

namespace vt::shell {

std::optional<std::string> window_app_slug(std::string_view label) {
  if (label == "main") return "brevan";
  if (!label.starts_with("app-")) return std::nullopt;
  std::string_view rest = label.substr(4);
  auto dash = rest.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view number = rest.substr(dash + 1);
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  for (char c : number)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t n = 0;
  auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (ec != std::errc() || p != number.data() + number.size()) return std::nullopt;
  return std::string(rest.substr(0, dash));
}

Status hub_gate(std::string_view label, bool suite) {
  if (!suite) return err("off: not the suite");
  if (label != "main") return err("not_allowed: only the hub");
  return {};
}

platform::WindowOptions build_window(std::string label, std::string url, std::string title) {
  platform::WindowOptions w;
  w.label = std::move(label);
  w.url = std::move(url);
  w.title = std::move(title);
  w.min_width = 960;
  w.min_height = 600;
  w.invoke = true;
  if (auto* flags = states().find<ShellFlags>()) w.init_scripts.push_back(flags->script);
  if (auto bridge = resources::get("bridge.js")) w.init_scripts.emplace_back(*bridge);
  return w;
}

}  // namespace vt::shell
