#pragma once
// What the web process and the shell say to each other about a guarded window's main frame:
// the main frame of a hub or app window stays on the site, and an outside address it was about
// to load is stopped in the web process before its request leaves and handed to the shell.
namespace vt::fast::nav {

// The web process asks, once per page, whether the page's main frame is guarded; the answer
// carries kAskType.
inline constexpr const char* kAsk = "vt-nav-ask";
inline constexpr const char* kAskType = "(b)";
// A main-frame request was stopped: the address it was for, as asked (kAwayType).
inline constexpr const char* kAway = "vt-nav-away";
inline constexpr const char* kAwayType = "(s)";
// The page's address stays at that of a foreign document the guard stopped, so that a second
// load of it in the main frame would go unseen here; an empty address: no longer (kStaleType).
inline constexpr const char* kStale = "vt-nav-stale";
inline constexpr const char* kStaleType = "(s)";
// What a stopped request asks for instead: a scheme nothing answers, so that the load fails at
// once in place, sends nothing anywhere, and leaves the page as it was. After a foreign document
// was stopped, the web process also loads it in the main frame: the main frame's document loads
// nothing more until a load of the main frame has failed.
inline constexpr const char* kStopped = "vt-stopped:main-frame";
// The shell tells the web process that a main-frame load of kStopped failed: the page's address,
// left at that load's or at the stopped one, may be put back.
inline constexpr const char* kStoppedFailed = "vt-nav-stopped-failed";
// The shell tells the web process of each navigation it decides, before the decision (kAheadType:
// the address let go on; empty for one refused or the guard's own). Should the main frame's
// document be asked to unload soon after (within kAheadForMs) while the last such address was an
// about:, data: or outside blob: page, whose frame the decision could not tell, the guard asks to
// stay with kStayText and the shell answers stay: that load ends before it begins, and the
// document keeps its loads in flight, which a stop after the load began would end. WebKit lets a
// page ask to stay only once a person has used it.
inline constexpr const char* kAhead = "vt-nav-ahead";
inline constexpr const char* kAheadType = "(s)";
inline constexpr long kAheadForMs = 2000;
inline constexpr const char* kStayText = "vt-nav-stay";

}  // namespace vt::fast::nav
