#pragma once
// The add-on rule's reading of arguments before each listed program's options were closed to
// what its row knows (tests only: the differential against the rule as it is).
#include <string>
#include <vector>

namespace vt::testing::before {

// "ok", "denied_program: …", "refused: <argument>" or "no script", as the earlier rule answered
// a declaration with these programs and arguments (the id and script being good).
std::string verdict(const std::vector<std::string>& programs, const std::vector<std::string>& args);

}  // namespace vt::testing::before
