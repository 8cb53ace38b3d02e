// Invoke bodies of a declared length: refused from that length alone when over the command's
// limit, otherwise read whole into one buffer, and refused when the stream disagrees with it.
#include "platform/invoke_body.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "common/arena.h"
#include "files/print.h"
#include "shell/invoke_handler.h"

using namespace vt;
using namespace vt::platform;

namespace {

// A stream of `size` bytes (byte i is i mod 251) that counts how often it is read and can fail
// on a given read.
struct Stream {
  std::uint64_t size = 0;
  std::uint64_t at = 0;
  int reads = 0;
  int fail_on = -1;
  std::size_t most = SIZE_MAX;  // the most one read gives

  BodyReader reader() {
    return [this](std::uint8_t* into, std::size_t n) -> long long {
      if (reads++ == fail_on) return -1;
      std::size_t give = static_cast<std::size_t>(std::min<std::uint64_t>({n, most, size - at}));
      for (std::size_t i = 0; i < give; ++i) into[i] = static_cast<std::uint8_t>((at + i) % 251);
      at += give;
      return static_cast<long long>(give);
    };
  }
};

bool is_pattern(const Bytes& b) {
  for (std::size_t i = 0; i < b.size(); ++i)
    if (b[i] != i % 251) return false;
  return true;
}

}  // namespace

TEST(InvokeBody, DeclaredLengthIsPlainDecimal) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"0", 0},
      {"1234", 1234},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_body_length(c.text), c.want) << (c.text ? c.text : "(none)");
}

TEST(InvokeBody, OverTheLimitIsRefusedBeforeAnyByteIsRead) {
  const BodyLimit limit{1000, "invalid: too big for this one"};
  struct Case {
    std::uint64_t declared;
    bool taken;
  } cases[] = {{0, true}, {999, true}, {1000, true}, {1001, false}, {UINT64_MAX, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    Stream s{.size = std::min<std::uint64_t>(c.declared, 5000)};
    auto body = read_declared_body(c.declared, limit, s.reader());
    ASSERT_EQ(body.ok(), c.taken) << (body.ok() ? "" : body.error());
    if (c.taken) {
      EXPECT_EQ(body->size(), c.declared);
      EXPECT_TRUE(is_pattern(*body));
    } else {
      EXPECT_EQ(body.error(), limit.refusal);
      EXPECT_EQ(s.reads, 0);
    }
  }
  // Where the command sets no limit, the arena's holds, from the length alone as well.
  Stream s;
  auto body = read_declared_body(arena::kMaxLength + 1, default_body_limit(), s.reader());
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error(), arena::kTooLargeText);
  EXPECT_EQ(s.reads, 0);
}

TEST(InvokeBody, AStreamThatDisagreesWithItsLengthIsRefused) {
  struct Case {
    const char* name;
    std::uint64_t declared, actual;
    std::size_t most;
    int fail_on;
    const char* want;  // nullptr: taken
  } cases[] = {
      {"exact, in many short reads", 3'000'000, 3'000'000, 777, -1, nullptr},
      {"exact, over several pieces", 5'000'001, 5'000'001, SIZE_MAX, -1, nullptr},
      {"one byte longer", 100, 101, SIZE_MAX, -1, "invalid: the body is longer than its declared length"},
      {"much longer", 10, 3'000'000, SIZE_MAX, -1, "invalid: the body is longer than its declared length"},
      {"nothing declared, a byte sent", 0, 1, SIZE_MAX, -1, "invalid: the body is longer than its declared length"},
      {"one byte shorter", 100, 99, SIZE_MAX, -1, "invalid: the body is shorter than its declared length"},
      {"a large declared length, a few bytes sent", std::uint64_t{3} << 30, 10, SIZE_MAX, -1,
       "invalid: the body is shorter than its declared length"},
      {"the stream fails", 5'000'000, 5'000'000, SIZE_MAX, 2, "error: the body could not be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s{.size = c.actual, .fail_on = c.fail_on, .most = c.most};
    auto body = read_declared_body(c.declared, default_body_limit(), s.reader());
    if (!c.want) {
      ASSERT_TRUE(body.ok()) << body.error();
      EXPECT_EQ(body->size(), c.declared);
      EXPECT_TRUE(is_pattern(*body));
      // One buffer of the declared length: never grown past it.
      EXPECT_EQ(body->capacity(), c.declared);
    } else {
      ASSERT_FALSE(body.ok());
      EXPECT_EQ(body.error(), c.want);
    }
  }
}

TEST(InvokeBody, TheKeyAndTheLengthNeverReachACommand) {
  EXPECT_TRUE(command_header("x-vt-path"));
  EXPECT_TRUE(command_header("x-vt-lengths"));
  EXPECT_FALSE(command_header("x-vt-key"));
  EXPECT_FALSE(command_header(kBodyLengthHeader));
  EXPECT_FALSE(command_header("content-type"));
}

// The limits the window layer gets: a raw body of a command with its own limit is held to it,
// with the command's answer; every other body and command gets the arena's.
TEST(InvokeBody, CommandsGiveTheirOwnLimitForRawBodies) {
  auto raw = vt::shell::body_limit("vt_print", true);
  EXPECT_EQ(raw.max, vt::files::kMaxPrintBytes);
  EXPECT_EQ(raw.refusal, "invalid: nothing to print, or too big");
  for (auto [command, is_raw] : {std::pair{"vt_print", false}, {"vt_write_file", true}, {"vt_info", false},
                                 {"vt_no_such_command", true}}) {
    SCOPED_TRACE(command);
    auto l = vt::shell::body_limit(command, is_raw);
    EXPECT_EQ(l.max, arena::kMaxLength);
    EXPECT_EQ(l.refusal, arena::kTooLargeText);
  }
}
