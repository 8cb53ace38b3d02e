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
// The shell tells the web process of each navigation it lets go on in a guarded window, before
// the decision goes (kAheadType: the decision's number and address). WebKit asks the main frame's
// document to unload right after a decision of its own, and never for a frame's, which the
// decision cannot tell apart: the guard then asks to stay (kStayText, a blank and the number) for
// a navigation the document did not ask for itself (outside content's, a frame's or a pop-up's)
// to anything but a page of the site, and the shell answers stay for that decision. That load ends
// before it begins, and the document keeps its loads in flight, which a stop after the load began
// would end. WebKit lets a page ask to stay only once a person has used it.
inline constexpr const char* kAhead = "vt-nav-ahead";
inline constexpr const char* kAheadType = "(ts)";
inline constexpr const char* kStayText = "vt-nav-stay";
// The page's own window (the site's document in the main frame) is about to call window.open
// (true), or is back from it (false): a pop-up asked for meanwhile is the page's own, not outside
// content's (kOwnOpenType).
inline constexpr const char* kOwnOpen = "vt-nav-own-open";
inline constexpr const char* kOwnOpenType = "(b)";
// The main frame's document itself asked for a data: or blob: address (a link, `location`, a
// form): should it turn into a download, that download is the page's own (kOwnAskType).
inline constexpr const char* kOwnAsk = "vt-nav-own-ask";
inline constexpr const char* kOwnAskType = "(s)";

}  // namespace vt::fast::nav
