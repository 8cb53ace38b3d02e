/*
 * Turns the page's reported save state into a small dot on the hub window's icon. vt_sync_badge
 * reads the arguments, badge_for chooses a kind or none, badge_pixels draws it, and the HubIcon
 * callback sets or clears the icon. Drawing is separate from the window layer, which only
 * app_hub_icon touches.
 */
#include "shell/sync_badge.h"

#include <algorithm>
#include <cmath>

#include "platform/shell_app.h"

namespace vt::shell {
namespace {

struct Rgb {
  float r, g, b;
};

Rgb colour_of(BadgeKind kind) {
  switch (kind) {
    case BadgeKind::Saving: return {30, 72, 200};
    case BadgeKind::Offline: return {107, 107, 107};
    case BadgeKind::Attention: return {138, 98, 0};
    case BadgeKind::Problem: return {179, 18, 46};
  }
  return {0, 0, 0};
}

std::uint8_t to_byte(float v) {
  // Halves away from zero, then into 0..255.
  float r = std::round(v);
  return static_cast<std::uint8_t>(std::clamp(r, 0.0f, 255.0f));
}

}  // namespace

std::optional<BadgeKind> badge_for(std::string_view state, std::optional<std::uint32_t> waiting) {
  // A missing count is treated as 0, so "saving" without waiting saves shows no sign.
  const bool some_waiting = waiting && *waiting != 0;
  if (state == "saving" || state == "waiting") return some_waiting ? std::optional(BadgeKind::Saving) : std::nullopt;
  if (state == "offline") return some_waiting ? std::optional(BadgeKind::Offline) : std::nullopt;
  // These states and the problem states below show whatever the count is.
  if (state == "signin" || state == "paused") return BadgeKind::Attention;
  if (state == "problem" || state == "failed" || state == "conflict") return BadgeKind::Problem;
  return std::nullopt;
}

Bytes badge_pixels(BadgeKind kind) {
  const Rgb c = colour_of(kind);
  Bytes out(static_cast<std::size_t>(kBadgeSize * kBadgeSize * 4), 0);
  for (int row = 0; row < kBadgeSize; ++row) {
    for (int col = 0; col < kBadgeSize; ++col) {
      // Measures from the pixel's middle to the icon's centre at 8, 8.
      const float dx = static_cast<float>(col) + 0.5f - 8.0f;
      const float dy = static_cast<float>(row) + 0.5f - 8.0f;
      const float d = std::sqrt(dx * dx + dy * dy);
      // Opaque up to distance 7, gone from 8, which smooths the edge. Row 7, column 0 lies about
      // 7.52 out: coverage 0.48, alpha 123.
      const float coverage = std::clamp(7.5f - d + 0.5f, 0.0f, 1.0f);
      if (coverage <= 0.0f) continue;
      // Blends from the kind's colour at 6.1 to pure white at 7.1. Colours are not multiplied by
      // coverage, as straight alpha requires.
      const float rim = std::clamp(d - 6.1f, 0.0f, 1.0f);
      auto at = static_cast<std::size_t>((row * kBadgeSize + col) * 4);
      out[at + 0] = to_byte(c.r * (1.0f - rim) + 255.0f * rim);
      out[at + 1] = to_byte(c.g * (1.0f - rim) + 255.0f * rim);
      out[at + 2] = to_byte(c.b * (1.0f - rim) + 255.0f * rim);
      out[at + 3] = to_byte(255.0f * coverage);
    }
  }
  return out;
}

CommandResult vt_sync_badge(const Call& call, const HubIcon& hub_icon) {
  // Other windows are turned away before their arguments are read.
  if (call.window != "main") return Answer(Json(false));
  const std::string state = call.args.at("state").get<std::string>();
  std::optional<std::uint32_t> waiting;
  if (auto it = call.args.find("waiting"); it != call.args.end() && !it->is_null())
    waiting = it->get<std::uint32_t>();
  // `problems` is taken (and checked) by the dispatcher but decides nothing.
  auto kind = badge_for(state, waiting);
  if (!hub_icon) return Answer(Json(false));
  if (kind) {
    Bytes pixels = badge_pixels(*kind);
    return Answer(Json(hub_icon(&pixels)));
  }
  return Answer(Json(hub_icon(nullptr)));
}

HubIcon app_hub_icon() {
  return [](const Bytes* pixels) {
    if (!platform::App::exists()) return false;
    auto& app = platform::App::get();
    if (!app.has_window("main")) return false;
    // Empty pixels stand for clearing the sign.
    app.set_icon("main", pixels ? *pixels : Bytes{}, kBadgeSize, kBadgeSize);
    return true;
  };
}

}  // namespace vt::shell
