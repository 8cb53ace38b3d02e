#pragma once
#include <optional>
#include <string_view>

namespace vt::resources {
// A file compiled in from resources/, by its path there (for example "shell/i18n.js").
std::optional<std::string_view> get(std::string_view name);
}  // namespace vt::resources
