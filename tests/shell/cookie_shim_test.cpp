#include "shell/cookie_shim.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

using namespace vt::shell;

// The script's behaviour is tested in tests/shell/cookie_shim_test.mjs and, in the web view, by
// the end-to-end translations test; here only what the shell puts into it.
TEST(CookieShim, OneScriptPerRunCarryingTheOriginAndARandomRunId) {
  const std::string& script = cookie_shim_script();
  EXPECT_EQ(&script, &cookie_shim_script());
  std::smatch m;
  static const std::regex call(R"re(\}\)\n\(\{"origin":"veltrane://localhost","run":"([0-9a-f]{32})"\}\);\n$)re");
  ASSERT_TRUE(std::regex_search(script, m, call)) << script.substr(script.size() > 200 ? script.size() - 200 : 0);
  EXPECT_NE(cookie_shim_script_for("veltrane://localhost", "abc").find(R"("run":"abc")"), std::string::npos);
  EXPECT_NE(script.find(std::string(kCookieStoreItem)), std::string::npos);
}
