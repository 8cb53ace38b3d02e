/*
 * Checks two decisions about page addresses, both made against the site's own origin. outside_only
 * judges a single address, and ends_before_it_begins judges a whole queue of navigations that were
 * let go, using the same kinds of address.
 */
#include "platform/navigation_stay.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace vt::platform {
namespace {

const std::string kSite = "veltrane://localhost";

TEST(NavigationStay, OnlyPagesOutsideContentMayNotBringAreOutsideOnly) {
  struct Case {
    std::string uri;
    bool outside;
  };
  // The scheme is matched without regard to case. A blob address is judged by the origin inside
  // it, which must match in full: localhost.evil begins like the site's origin and still counts as
  // outside.
  for (const Case& c : std::vector<Case>{
           {"about:blank", true},
           {"about:blank#x", true},
           {"about:srcdoc", true},
           {"data:text/html,<p>x</p>", true},
           {"DATA:text/html,x", true},
           {"blob:http://127.0.0.1:8000/0d90ccdd", true},
           {"blob:null/0d90ccdd", true},
           {"blob:veltrane://localhost.evil/1", true},
           {"vt-stopped:main-frame", true},
           {"blob:veltrane://localhost/0d90ccdd", false},
           {"veltrane://localhost/index.html", false},
           {"http://127.0.0.1:8000/", false},
           {"https://example.invalid/", false},
           {"mailto:x@example.invalid", false},
           {"vt-stopped:other", false},
           {"", false},
       }) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(outside_only(c.uri, kSite), c.outside);
  }
}

TEST(NavigationStay, ItEndsOnlyWhenEveryNavigationLetGoIsOneOutsideContentMayNotBring) {
  struct Case {
    std::deque<std::string> let_go;
    bool ends;
  };
  // One entry that is not outside-only is enough for false, wherever it stands in the queue, and
  // the history marker is such an entry. An empty queue gives false as well, although "every"
  // would hold for it.
  const std::string history(kHistoryMove);
  for (const Case& c : std::vector<Case>{
           {{}, false},
           {{"about:blank"}, true},
           {{"vt-stopped:main-frame"}, true},
           {{"about:blank", "data:text/html,busy", "about:blank"}, true},
           {{"veltrane://localhost/moves.html?n=1"}, false},
           {{"about:blank", "veltrane://localhost/moves.html?n=1", "data:text/html,busy"}, false},
           {{history}, false},
           {{"about:blank", history}, false},
           {{"blob:veltrane://localhost/1"}, false},
           {{"about:blank", "http://127.0.0.1:8000/frame"}, false},
           {{"mailto:x@example.invalid"}, false},
       }) {
    std::string all;
    for (const auto& u : c.let_go) all += "[" + u + "]";
    SCOPED_TRACE(all);
    EXPECT_EQ(ends_before_it_begins(c.let_go, kSite), c.ends);
  }
}

}  // namespace
}  // namespace vt::platform
