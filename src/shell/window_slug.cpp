// Kept apart from the window code so the live sessions' library can read labels without GTK.
#include <charconv>
#include <cstdint>

#include "shell/windows.h"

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

}  // namespace vt::shell
