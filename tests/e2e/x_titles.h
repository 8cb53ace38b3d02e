// Window titles read straight from an X display, over one connection kept open: the end-to-end
// tests poll titles every few milliseconds, and a helper process per poll cost more than the
// programs under test.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vt::e2e {

class XTitles {
 public:
  explicit XTitles(std::string display_name);
  ~XTitles();
  XTitles(const XTitles&) = delete;
  XTitles& operator=(const XTitles&) = delete;
  // The names of every window on the display, depth first from the root; empty while the
  // display takes no connection. With `viewable_only`, only those on screen (mapped, with every
  // parent mapped).
  std::vector<std::string> titles(bool viewable_only = false);

 private:
  struct Connection;
  std::string name_;
  std::mutex mu_;
  std::unique_ptr<Connection> conn_;
};

}  // namespace vt::e2e
