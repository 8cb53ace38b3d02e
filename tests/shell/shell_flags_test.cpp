#include "shell/shell_flags.h"

#include <gtest/gtest.h>

#include "shell/shell_config.h"

using vt::shell::parse_shell_config;
using vt::shell::shell_flags_script;

namespace {

struct FlagsCase {
  const char* what;
  const char* shell_json;
  const char* script;
};

class ShellFlagsText : public ::testing::TestWithParam<FlagsCase> {};

TEST_P(ShellFlagsText, IsByteExact) {
  EXPECT_EQ(shell_flags_script(parse_shell_config(GetParam().shell_json)), GetParam().script) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShellFlagsText,
    ::testing::Values(
        FlagsCase{"no file", "",
                  "window.__vtShellFlags=Object.freeze({account:true,suite:false,live:true,mobile:false,"
                  "nativeFullscreen:false});window.vtEdition=window.vtEdition||\"desktop\";"},
        FlagsCase{"sign-in off, Store build", R"({"account":false,"store":true})",
                  "window.__vtShellFlags=Object.freeze({account:false,suite:false,live:true,mobile:false,"
                  "nativeFullscreen:false});window.vtEdition=window.vtEdition||\"ms_store\";"},
        FlagsCase{"suite, account null", R"({"suite":true,"account":null})",
                  "window.__vtShellFlags=Object.freeze({account:true,suite:true,live:true,mobile:false,"
                  "nativeFullscreen:false});window.vtEdition=window.vtEdition||\"desktop\";"},
        FlagsCase{"account true, suite, Store", R"({"account":true,"suite":true,"store":true})",
                  "window.__vtShellFlags=Object.freeze({account:true,suite:true,live:true,mobile:false,"
                  "nativeFullscreen:false});window.vtEdition=window.vtEdition||\"ms_store\";"},
        FlagsCase{"invalid file", R"({"account":false,"store":true,"suite":"yes"})",
                  "window.__vtShellFlags=Object.freeze({account:true,suite:false,live:true,mobile:false,"
                  "nativeFullscreen:false});window.vtEdition=window.vtEdition||\"desktop\";"}));

}  // namespace
