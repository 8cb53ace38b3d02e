#pragma once
#include <dirent.h>

#include <memory>

namespace vt::files {

// An open directory stream, closed with it.
struct DirCloser {
  void operator()(DIR* d) const {
    if (d) ::closedir(d);
  }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

}  // namespace vt::files
