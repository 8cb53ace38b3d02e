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
// The shell lets a move through the page's history go on to an address of the kinds above (an
// about: page, kHistoryAheadType): that document is one the page had, as outside content steps the
// page's history only with a person's action. Told before the decision is answered, so that the
// web process has it before the move's ask to unload and its load; the next load of the main frame
// takes it, whatever its address.
inline constexpr const char* kHistoryAhead = "vt-nav-history-ahead";
inline constexpr const char* kHistoryAheadType = "(s)";
// WebKit asks the main frame's document to unload after a navigation of the main frame went past
// its decision, and never for a frame's own; the decision itself does not tell the two apart. The
// guard's document then asks to stay (kStayText) for a navigation it does not know as its own
// (one it asked for itself, or the guard's own load that fails in place), unless the page itself
// wants the person asked; the shell answers stay when every navigation it let go on since the last
// such ask or main-frame load is one outside content may not bring into the main frame (an about:,
// data: or outside blob: page, or the guard's own address), so that the load ends before it begins
// and the document keeps its loads in flight, which a stop after the load began would end. Any
// other (a page of the site, a move through the page's history, a web address) goes on, and what
// outside content may not load is stopped as it begins. WebKit lets a page ask to stay only once a
// person has used it.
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
