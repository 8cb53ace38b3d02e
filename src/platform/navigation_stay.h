#pragma once
// Which main-frame navigation of a guarded window ends before it begins when its page asks to stay
// (see webext/navigation.h): the window remembers the addresses of the navigations it let go on
// since the last such ask or main-frame load, one of which is the main frame's.
#include <deque>
#include <string>
#include <string_view>

namespace vt::platform {

// What a move through the page's history is remembered as: its entries are the page's own.
inline constexpr std::string_view kHistoryMove = "";

// A page outside content may not put in the main frame, whoever asked: an about: or data: page, a
// blob: page of another origin than `site_origin`, the guard's own address.
bool outside_only(const std::string& uri, const std::string& site_origin);

// Whether the main frame's navigation, one of `let_go` (those not known as a frame's), ends before
// it begins: there is one, and every one is a page outside content may not bring. One that may be
// the page's own (a page of the site, a move through history) or a web or mail address (stopped
// as its request leaves, and handed out by the window's rule) lets it go on: when in doubt it goes
// on, and what outside content may not load is stopped as it begins.
bool ends_before_it_begins(const std::deque<std::string>& let_go, const std::string& site_origin);

}  // namespace vt::platform
