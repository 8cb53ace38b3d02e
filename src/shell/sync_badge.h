#pragma once
// The hub's sync sign: a small dot drawn onto the hub window's icon, coloured by the state of
// the page's save queue.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "common/bytes.h"
#include "shell/command.h"

namespace vt::shell {

enum class BadgeKind : std::uint8_t { Saving = 0, Offline = 1, Attention = 2, Problem = 3 };

inline constexpr int kBadgeSize = 16;

// The sign for a reported state (compared exactly) and count of saves waiting; none clears it.
std::optional<BadgeKind> badge_for(std::string_view state, std::optional<std::uint32_t> waiting);

// The dot: 16 x 16 straight RGBA, rows top to bottom.
Bytes badge_pixels(BadgeKind kind);

// Sets the hub's sign (pixels) or clears it (nullptr); answers false when there is no hub.
using HubIcon = std::function<bool(const Bytes* pixels)>;

// Named arguments `state`, `waiting`, `problems`. True when the caller is the hub and the hub
// exists (its sign then set or cleared); false, changing nothing, otherwise.
CommandResult vt_sync_badge(const Call& call, const HubIcon& hub_icon);

// The hub's sign through the window layer (main thread).
HubIcon app_hub_icon();

}  // namespace vt::shell
