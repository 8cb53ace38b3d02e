#include "common/result.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vt {
namespace {

// The fault this guards against: a failed step's text returned from a function that answers a
// string became a success holding the error message.
Result<std::string> pass_on(const Result<int>& step) {
  if (!step) return step.error();
  return std::to_string(*step);
}

Status pass_on_status(const Result<int>& step) {
  if (!step) return step.error();
  return {};
}

// Which constructor `Result<T> r = e.error();` picks, seen without running anything.
template <class T>
constexpr bool error_text_makes_error() {
  return std::is_convertible_v<const ErrorText&, Result<T>> &&
         requires(const ErrorText& e) { Result<T>(e); };
}

static_assert(error_text_makes_error<std::string>());
static_assert(error_text_makes_error<std::optional<std::string>>());
static_assert(error_text_makes_error<void>());
// The text is still a string wherever one is read.
static_assert(std::is_convertible_v<const ErrorText&, const std::string&>);
static_assert(std::is_convertible_v<const ErrorText&, std::string_view>);
static_assert(std::is_convertible_v<const ErrorText&, Error>);
// A plain string is still a value.
static_assert(std::is_convertible_v<std::string, Result<std::string>>);
static_assert(!std::is_convertible_v<std::string, Status>);

TEST(ResultTest, AnErrorsTextReturnedAsAStringStaysAnError) {
  struct Case {
    Result<std::string> made;
    bool ok;
    std::string text;
  };
  const Result<int> failed = err("io: Not a directory (os error 20)");
  Case cases[] = {
      {pass_on(failed), false, "io: Not a directory (os error 20)"},
      {pass_on(Result<int>(7)), true, "7"},
      {Result<std::string>(std::string("plain")), true, "plain"},
      {Result<std::string>(failed.error()), false, "io: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.made.ok(), c.ok) << c.text;
    EXPECT_EQ(c.ok ? *c.made : std::string(c.made.error()), c.text);
  }
  Result<std::optional<std::string>> maybe = failed.error();
  EXPECT_FALSE(maybe.ok());
  EXPECT_EQ(maybe.error(), "io: Not a directory (os error 20)");
  Status st = pass_on_status(failed);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "io: Not a directory (os error 20)");
}

TEST(ResultTest, TheTextReadsAsAString) {
  const Result<int> failed = err("bad: thing");
  EXPECT_EQ(failed.error(), "bad: thing");
  EXPECT_EQ("job_failed: " + failed.error(), "job_failed: bad: thing");
  EXPECT_TRUE(failed.error().starts_with("bad:"));
  EXPECT_EQ(failed.error().find(':'), 3u);
  std::string copy = failed.error();
  EXPECT_EQ(copy, "bad: thing");
  Error again = err(failed.error());
  EXPECT_EQ(again.text, "bad: thing");
}

}  // namespace
}  // namespace vt
