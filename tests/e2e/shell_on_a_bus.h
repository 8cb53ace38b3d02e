#pragma once
// The session a test starts copies of the program in: one display, one bus and one profile that
// outlive every copy, with a fixture's app as the site.
#include <map>
#include <string>

#include "harness.h"

namespace vt::e2e {

// Meant as a base of a test's fixture, so the test reads `display`, `bus`, `home`, `h`, `site`
// and `env` as if it had made them itself.
struct ShellOnABus {
  explicit ShellOnABus(const std::string& fixture)
      : site(copy_fixture(fixture, h / "site") / "app"), env(home.env(display, site, &bus)) {}

  Display display;
  SessionBus bus;
  ShellHome home;
  const fs::path h = home.dir();
  const fs::path site;
  const std::map<std::string, std::string> env;
};

}  // namespace vt::e2e
