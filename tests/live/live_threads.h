#pragma once
// Counting the live servers' threads, to see them end.
#include <dirent.h>

#include <fstream>
#include <string>

namespace vt::live::testing {

// How many threads of this process are named "vt-live" (a session server each).
inline int live_threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(f, name);
      if (name == "vt-live") ++n;
    }
    closedir(d);
  }
  return n;
}

}  // namespace vt::live::testing
