/*
 * Tests how a command's bytes and header texts are taken out of a Call, which carries either a
 * JSON payload or a raw body with headers. The lower steps come first: header_text undoes percent
 * escapes, body_byte and body_bytes convert the payload, and take_header looks a header up. Then
 * required_header and required_body are checked, which choose the header and the error text by
 * command name. An empty optional stands for refused or absent input and differs from empty bytes,
 * which are a valid body.
 */
#include "shell/raw_body.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using vt::Bytes;
using vt::shell::body_bytes;
using vt::shell::body_byte;
using vt::shell::Call;
using vt::shell::header_text;
using vt::shell::Json;
using vt::shell::take_header;

namespace {

// Builds a call whose bytes come from the JSON payload. It has no headers, so any required header
// is missing from it.
Call json_call(const char* payload) {
  Call c;
  c.command = "vt_write_file";
  c.args = Json::parse(payload);
  return c;
}

// Sets the raw flag, so the bytes are taken from body and not from the JSON arguments.
Call raw_call(Bytes body, std::map<std::string, std::string> headers = {}) {
  Call c;
  c.command = "vt_write_file";
  c.raw = true;
  c.body = std::move(body);
  c.headers = std::move(headers);
  return c;
}

struct HeaderTextCase {
  const char* what;
  std::string raw;
  std::optional<std::string> decoded;
};

class HeaderText : public ::testing::TestWithParam<HeaderTextCase> {};

// Decoding has two ways to fail: a broken escape, and escapes that are well formed but whose bytes
// are not UTF-8. "%E2%82" passes the first check and fails the second, as it holds two bytes of a
// three-byte letter. A plus sign stays a plus and is not read as a space.
TEST_P(HeaderText, Decodes) { EXPECT_EQ(header_text(GetParam().raw), GetParam().decoded) << GetParam().what; }

INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderText,
    ::testing::Values(
        HeaderTextCase{"windows path", "C%3A%5CUsers%5Ca%2Bb%5Cplan.stl", "C:\\Users\\a+b\\plan.stl"},
        HeaderTextCase{"raw plus stays", "a+b c", "a+b c"},
        HeaderTextCase{"lower-case escapes", "%c3%a9t%C3%A9", "\xC3\xA9t\xC3\xA9"},
        HeaderTextCase{"empty", "", ""},
        HeaderTextCase{"escaped percent", "100%25", "100%"},
        HeaderTextCase{"percent at the end", "abc%", std::nullopt},
        HeaderTextCase{"one digit", "abc%4", std::nullopt},
        HeaderTextCase{"one digit then text", "%4g", std::nullopt},
        HeaderTextCase{"non-hex letter", "%zz", std::nullopt},
        HeaderTextCase{"sign in escape", "%+1", std::nullopt},
        HeaderTextCase{"truncated three-byte letter", "%E2%82", std::nullopt},
        HeaderTextCase{"lone continuation byte", "%80", std::nullopt},
        HeaderTextCase{"encoded surrogate", "%ED%A0%80", std::nullopt},
        HeaderTextCase{"encoded NUL is text", "a%00b", std::string("a\0b", 3)}));

struct BodyCase {
  const char* what;
  const char* payload;
  std::optional<Bytes> bytes;
};

class BodyBytesJson : public ::testing::TestWithParam<BodyCase> {};

// The payload may be null, an array of whole numbers from 0 to 255, or an object with a "b64"
// text. One bad element refuses the whole array, so a caller does not receive the good part of it.
TEST_P(BodyBytesJson, ConvertsOrRefuses) {
  EXPECT_EQ(body_bytes(json_call(GetParam().payload)), GetParam().bytes) << GetParam().what;
}

// Base64 must be in its one exact form. "AP8=" ends in the digit 60, binary 111100, whose last two
// bits are zero, and gives 0 and 255. "AP9=" ends in 61, binary 111101, so a leftover bit is set
// and the text is refused, although the same two bytes could be read from it.
INSTANTIATE_TEST_SUITE_P(
    Cases, BodyBytesJson,
    ::testing::Values(
        BodyCase{"null", "null", Bytes{}},
        BodyCase{"array ends", "[0,255]", Bytes{0, 255}},
        BodyCase{"empty array", "[]", Bytes{}},
        BodyCase{"256", "[1,256]", std::nullopt},
        BodyCase{"-1", "[-1]", std::nullopt},
        BodyCase{"1.5", "[1.5]", std::nullopt},
        BodyCase{"1.0", "[1.0]", std::nullopt},
        BodyCase{"5.0 after good ones", "[1,2,5.0]", std::nullopt},
        BodyCase{"exponent", "[1e0]", std::nullopt},
        BodyCase{"string", R"(["1"])", std::nullopt},
        BodyCase{"bool", "[true]", std::nullopt},
        BodyCase{"null element", "[null]", std::nullopt},
        BodyCase{"nested array", "[[1]]", std::nullopt},
        BodyCase{"huge", "[18446744073709551615]", std::nullopt},
        BodyCase{"b64 two bytes", R"({"b64":"AP8="})", Bytes{0, 255}},
        BodyCase{"b64 one byte", R"({"b64":"/w=="})", Bytes{255}},
        BodyCase{"b64 three bytes", R"({"b64":"+/+/"})", Bytes{0xFB, 0xFF, 0xBF}},
        BodyCase{"b64 empty", R"({"b64":""})", Bytes{}},
        BodyCase{"b64 other members ignored", R"({"b64":"QQ==","x":1})", Bytes{'A'}},
        BodyCase{"b64 without padding", R"({"b64":"AP8"})", std::nullopt},
        BodyCase{"b64 non-zero trailing bits", R"({"b64":"AP9="})", std::nullopt},
        BodyCase{"b64 non-zero trailing bits, one byte", R"({"b64":"/x=="})", std::nullopt},
        BodyCase{"b64 url-safe", R"({"b64":"-_-_"})", std::nullopt},
        BodyCase{"b64 white space", R"({"b64":"AP8=\n"})", std::nullopt},
        BodyCase{"b64 inner space", R"({"b64":"AP 8"})", std::nullopt},
        BodyCase{"b64 padding in the middle", R"({"b64":"AA==AAAA"})", std::nullopt},
        BodyCase{"b64 three pads", R"({"b64":"A==="})", std::nullopt},
        BodyCase{"b64 letter after pad", R"({"b64":"AA=A"})", std::nullopt},
        BodyCase{"b64 not a string", R"({"b64":[0]})", std::nullopt},
        BodyCase{"object without b64", R"({"data":"AA=="})", std::nullopt},
        BodyCase{"true", "true", std::nullopt},
        BodyCase{"number", "7", std::nullopt},
        BodyCase{"string", R"("AP8=")", std::nullopt}));

TEST(BodyBytesRaw, CopiesRawBytesAndEmptyIsNoBytes) {
  Bytes b = {0, 1, 2, 0xFF};
  EXPECT_EQ(body_bytes(raw_call(b)), b);
  EXPECT_EQ(body_bytes(raw_call({})), Bytes{});
}

// The number's JSON type counts as well as its value: 5.0 is whole but stored as a floating-point
// number, so it is refused. Json(-0) is the integer 0 and passes.
TEST(BodyByte, OnlyWholeNumbersInRange) {
  EXPECT_EQ(body_byte(Json(0)), 0);
  EXPECT_EQ(body_byte(Json(255u)), 255);
  EXPECT_EQ(body_byte(Json(-0)), 0);
  EXPECT_EQ(body_byte(Json(256)), std::nullopt);
  EXPECT_EQ(body_byte(Json(-1)), std::nullopt);
  EXPECT_EQ(body_byte(Json(5.0)), std::nullopt);
  EXPECT_EQ(body_byte(Json("5")), std::nullopt);
}

// The raw value is checked before any decoding: a control character other than tab, a DEL or a
// byte above ASCII makes the header absent in both modes. "%zz" is plain visible text, so it fails
// just when decoding is asked for.
TEST(TakeHeader, MissingInvisibleOrUndecodableIsAbsent) {
  Call c = raw_call({}, {{"x-vt-path", "%2Ftmp%2Fa"},
                         {"x-vt-bad", "%zz"},
                         {"x-vt-tab", "a\tb"},
                         {"x-vt-ctl", "a\rb"},
                         {"x-vt-high", "caf\xC3\xA9"},
                         {"x-vt-del", "a\x7F"}});
  EXPECT_EQ(take_header(c, "x-vt-path", true), "/tmp/a");
  EXPECT_EQ(take_header(c, "x-vt-path", false), "%2Ftmp%2Fa");
  EXPECT_EQ(take_header(c, "x-vt-none", false), std::nullopt);
  EXPECT_EQ(take_header(c, "x-vt-bad", true), std::nullopt);
  EXPECT_EQ(take_header(c, "x-vt-bad", false), "%zz");
  EXPECT_EQ(take_header(c, "x-vt-tab", false), "a\tb");
  for (const char* name : {"x-vt-ctl", "x-vt-high", "x-vt-del"}) {
    EXPECT_EQ(take_header(c, name, false), std::nullopt) << name;
    EXPECT_EQ(take_header(c, name, true), std::nullopt) << name;
  }
}

// insert reports false for a name already in the set, so a command listed twice fails with its
// name.
TEST(RawBodyRules, FifteenCommandsEachOnce) {
  const auto& rules = vt::shell::raw_body_rules();
  EXPECT_EQ(rules.size(), 15u);
  std::set<std::string_view> names;
  for (const auto& r : rules) {
    EXPECT_TRUE(names.insert(r.command).second) << r.command;
    EXPECT_TRUE(r.header.starts_with("x-vt-")) << r.command;
  }
}

// A path that cannot be decoded gives the same "missing path" as no header, so the caller cannot
// tell the two apart. 300 does not fit a byte, which makes the body a refusal.
TEST(RawBodyRequired, WriteFileAnswersItsTexts) {
  Call missing = raw_call({1});
  EXPECT_EQ(vt::shell::required_header(missing, "vt_write_file").error(), "missing path");
  Call undecodable = raw_call({1}, {{"x-vt-path", "%E2%82"}});
  EXPECT_EQ(vt::shell::required_header(undecodable, "vt_write_file").error(), "missing path");
  Call good = raw_call({1, 2}, {{"x-vt-path", "%2Fa%20b"}});
  auto path = vt::shell::required_header(good, "vt_write_file");
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, "/a b");
  auto body = vt::shell::required_body(good, "vt_write_file");
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, (Bytes{1, 2}));
  EXPECT_EQ(vt::shell::required_body(json_call("[300]"), "vt_write_file").error(), "expected bytes");
}

// The expected error texts of one command. An empty text means that this half is not checked for
// the command.
struct RequiredCase {
  const char* command;
  const char* absent;
  const char* refused;
};

class RawBodyRequiredTexts : public ::testing::TestWithParam<RequiredCase> {};

TEST_P(RawBodyRequiredTexts, MatchTheCommand) {
  const auto& c = GetParam();
  // A star is not a base64 digit, so the body is refused, and without headers the header is
  // absent: one call brings out both errors. Its own command stays vt_write_file; the texts follow
  // the name passed as the second argument.
  Call call = json_call(R"({"b64":"*"})");
  if (*c.absent) {
    EXPECT_EQ(vt::shell::required_header(call, c.command).error(), c.absent);
  }
  if (*c.refused) {
    EXPECT_EQ(vt::shell::required_body(call, c.command).error(), c.refused);
  }
}

// These fourteen commands and vt_write_file, tested above, make the fifteen that the rules table
// must hold, so a new rule calls for a row here. The wording differs by command, some texts with
// an "invalid: " prefix and some without.
INSTANTIATE_TEST_SUITE_P(
    Cases, RawBodyRequiredTexts,
    ::testing::Values(RequiredCase{"vt_create_file_exclusive", "missing path", "expected bytes"},
                      RequiredCase{"vt_print", "invalid: missing job", "invalid: expected bytes"},
                      RequiredCase{"vt_cloud_request", "missing path", ""},
                      RequiredCase{"vt_live_send", "missing id", "expected bytes"},
                      RequiredCase{"vt_live_start_from", "", "expected bytes"},
                      RequiredCase{"vt_engine_start", "invalid: missing job", "invalid: expected the plate"},
                      RequiredCase{"vt_engine_open", "invalid: missing job", "invalid: expected the package"},
                      RequiredCase{"vt_engine_send", "invalid: missing job", "invalid: expected the package"},
                      RequiredCase{"vt_engine_bambu_connect", "", "invalid: expected the file"},
                      RequiredCase{"vt_engine_addon_find", "invalid: missing job", ""},
                      RequiredCase{"vt_engine_addon_pick", "invalid: missing job", ""},
                      RequiredCase{"vt_engine_addon_start", "invalid: missing job", "invalid: expected the package"},
                      RequiredCase{"vt_machine_request", "missing url", ""},
                      RequiredCase{"vt_render_send", "missing id", "expected bytes"}));

// Whether a header is decoded depends on the command. Decoding would turn "%31" into "1", and
// would undo an escape that belongs to the URL itself.
TEST(RawBodyRequired, PlainHeaderIsNotDecoded) {
  Call c = raw_call({}, {{"x-vt-live", "%31"}, {"x-vt-url", "http://h/a%20b"}});
  EXPECT_EQ(*vt::shell::required_header(c, "vt_live_send"), "%31");
  EXPECT_EQ(*vt::shell::required_header(c, "vt_machine_request"), "http://h/a%20b");
}

// A name without a rule must come back as a failed result from both functions.
TEST(RawBodyRequired, UnknownCommandIsAnErrorNotACrash) {
  Call c = raw_call({1});
  EXPECT_FALSE(vt::shell::required_header(c, "vt_nothing").ok());
  EXPECT_FALSE(vt::shell::required_body(c, "vt_nothing").ok());
}

}  // namespace
