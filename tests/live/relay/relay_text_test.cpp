// The relay's addresses, the hello, the lax field reading and the start's arguments.
#include <gtest/gtest.h>

#include "live/live_relay.h"
#include "live/relay/relay_client.h"
#include "live/relay_url.h"

using namespace vt::live;

// The address has to equal the base with http turned into ws, or https into wss, followed by the
// live path, the kind and an eight-character room. Text is compared as written, so SITE.example is
// refused on site.example though host names ignore case.
TEST(RelayUrl, HostAndJoinAddressesOfTheSite) {
  struct Case {
    const char* address;
    const char* base;
    const char* kind;
    bool ok;
  };
  // Rooms take digits and capitals but not I, L, O or U, which the rows try one by one in the last
  // place. Seven and nine characters are refused too, and so is a base that is ftp or empty.
  const Case cases[] = {
      {"wss://site.example/live/relay/host/ABCDEFGH", "https://site.example", "host", true},
      {"wss://site.example/live/relay/host/0123XYZ9", "https://site.example", "host", true},
      {"ws://site.example/live/relay/host/ABCDEFGH", "https://site.example", "host", false},
      {"wss://site.example/live/relay/join/ABCDEFGH", "https://site.example", "host", false},
      {"wss://site.example/live/relay/join/ABCDEFGH", "https://site.example", "join", true},
      {"wss://site.example/live/relay/host/abcdefgh", "https://site.example", "host", false},
      {"wss://site.example/live/relay/host/ABCDEFG", "https://site.example", "host", false},
      {"wss://site.example/live/relay/host/ABCDEFGHJ", "https://site.example", "host", false},
      {"wss://site.example/live/relay/host/ABCDEFGO", "https://site.example", "host", false},
      {"wss://site.example/live/relay/host/ABCDEFGI", "https://site.example", "host", false},
      {"wss://site.example/live/relay/host/ABCDEFGL", "https://site.example", "host", false},
      {"wss://site.example/live/relay/host/ABCDEFGU", "https://site.example", "host", false},
      {"wss://site.example/live/relay/host/ABCD/FGH", "https://site.example", "host", false},
      {"wss://other.example/live/relay/host/ABCDEFGH", "https://site.example", "host", false},
      {"wss://SITE.example/live/relay/host/ABCDEFGH", "https://site.example", "host", false},
      // A base with a trailing slash keeps it: two slashes before "live".
      {"wss://site.example//live/relay/host/ABCDEFGH", "https://site.example/", "host", true},
      {"wss://site.example/live/relay/host/ABCDEFGH", "https://site.example/", "host", false},
      {"ws://127.0.0.1:8080/live/relay/host/ABCDEFGH", "http://127.0.0.1:8080", "host", true},
      {"wss://127.0.0.1:8080/live/relay/host/ABCDEFGH", "http://127.0.0.1:8080", "host", false},
      {"ws://127.0.0.1:8080/live/relay/join/ABCDEFGH", "http://127.0.0.1:8080", "join", true},
      {"wss://site.example//live/relay/join/ABCDEFGH", "https://site.example/", "join", true},
      {"wss://site.example/live/relay/host/ABCDEFGH", "ftp://site.example", "host", false},
      {"wss://site.example/live/relay/host/ABCDEFGH", "", "host", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(relay_url_room(c.address, c.base, c.kind), c.ok) << c.address << " on " << c.base << " as " << c.kind;
}

TEST(RelayText, TheHelloEscapesQuotesBackslashesAndControlBytesByHand) {
  struct Case {
    std::string ticket;
    std::string hello;
  };
  // The last row's wanted text is an ordinary literal, because a raw one would keep \x7f as four
  // characters instead of one byte.
  const Case cases[] = {
      {"t-1", R"({"t":"host","ticket":"t-1"})"},
      {"a\"b\\c\nd", R"({"t":"host","ticket":"a\"b\\c\u000ad"})"},
      {std::string("\x01\x1f\t\r", 4), R"({"t":"host","ticket":"\u0001\u001f\u0009\u000d"})"},
      // Everything else goes as its own bytes: DEL, "/", non-ASCII.
      {"\x7f/\xc3\xa9\xe2\x82\xac", "{\"t\":\"host\",\"ticket\":\"\x7f/\xc3\xa9\xe2\x82\xac\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_hello(c.ticket), c.hello);
}

// The reader looks for the quoted key with its colon directly behind, at whatever depth, and does
// not parse the JSON. A quoted value ends at the very next quote, escaped or not.
TEST(RelayText, FieldsAreReadLaxly) {
  struct Case {
    const char* text;
    const char* key;
    // Nothing means the key was not found or a quoted value never closed; a bare value cut off
    // right after the colon is found, and empty.
    std::optional<std::string> value;
  };
  // In the note row the value opens, a backslash follows and the next quote ends it, which leaves
  // one backslash. In the first s row, t is found unescaped inside the s value and gives x; in the
  // second, a backslash stands between t and its closing quote, so only the later key matches and
  // gives y.
  const Case cases[] = {
      {R"({"t":"ready","room":"ABCDEFGH"})", "room", "ABCDEFGH"},
      {R"({"t": "ready"})", "t", "ready"},
      {R"({"t":  	"x"})", "t", "x"},
      // The first occurrence anywhere: inside a nested object, inside a string value.
      {R"({"a":{"t":"inner"},"t":"outer"})", "t", "inner"},
      {R"({"note":"\"t\":\"fake\"","t":"real"})", "note", "\\"},
      {R"({"s":"say "t":"x" here","t":"y"})", "t", "x"},
      {R"({"s":"say \"t\":\"x\" here","t":"y"})", "t", "y"},
      // A space before the colon is not the key.
      {R"({"t" :"ready"})", "t", std::nullopt},
      {R"({"room":"ABC)", "room", std::nullopt},
      {R"({"t":"ready"})", "room", std::nullopt},
      // Bare values up to "," or "}", trimmed.
      {R"({"ok": true , "n":1})", "ok", "true"},
      {R"({"n": 42})", "n", "42"},
      {R"({"v":null})", "v", "null"},
      {R"({"n": 7)", "n", "7"},
      {R"({"n":)", "n", ""},
      // Escapes are kept as written.
      {R"({"reason":"a\nb"})", "reason", "a\\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_field(c.text, c.key), c.value) << c.text << " / " << c.key;
}

TEST(RelayText, BinaryMessagesAreKindChannelAndPayload) {
  const std::uint8_t payload[] = {0xAA, 0xBB};
  // A one-byte kind, the channel in four bytes with the highest first, then the payload as it is:
  // 0x01020304 goes out as 1, 2, 3, 4.
  EXPECT_EQ(relay_binary(0, 0x01020304, payload), (vt::Bytes{0, 1, 2, 3, 4, 0xAA, 0xBB}));
  EXPECT_EQ(relay_binary(2, 7), (vt::Bytes{2, 0, 0, 0, 7}));
}

TEST(RelayText, NoticesAreRelayMessagesWithTheirPairsInOrder) {
  auto m = relay_notice_message({{"state", std::string("closed")}, {"code", std::uint64_t{4401}}, {"reason", std::string("x")}});
  EXPECT_EQ(m.t, "relay");
  ASSERT_EQ(m.b.as_map().size(), 3u);
  EXPECT_EQ(m.b.as_map()[0].first.as_text(), "state");
  EXPECT_EQ(m.b.as_map()[1].first.as_text(), "code");
  // The close code has to stay an unsigned number on its way into the message, not become text, so
  // its type is checked before its value.
  EXPECT_EQ(m.b.as_map()[1].second.type(), Value::Type::uint);
  EXPECT_EQ(m.b.as_map()[1].second.as_uint(), 4401u);
  EXPECT_EQ(m.b.as_map()[2].second.as_text(), "x");
  EXPECT_TRUE(m.s.empty());
  EXPECT_EQ(m.c, 0u);
}

// By name, an object may hold further keys, which are passed over; by position, an array must hold
// exactly two, the url first.
TEST(RelayArgsReading, AnObjectOrTwoTexts) {
  using vt::shell::Json;
  auto obj = read_relay_args(Json{{"url", "wss://u"}, {"ticket", "t"}, {"extra", 1}});
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->url, "wss://u");
  EXPECT_EQ(obj->ticket, "t");
  auto arr = read_relay_args(Json::array({"wss://u", "t"}));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->ticket, "t");

  struct Bad {
    Json value;
    const char* text;
  };
  const Bad bad[] = {
      {Json{{"ticket", "t"}}, "invalid args `args` for command `vt_live_relay`: missing field `url`"},
      {Json{{"url", "u"}}, "invalid args `args` for command `vt_live_relay`: missing field `ticket`"},
      {Json{{"url", 5}, {"ticket", "t"}}, "invalid args `args` for command `vt_live_relay`: invalid type: integer `5`, expected a string"},
      {Json::array({"u"}), "invalid args `args` for command `vt_live_relay`: invalid length 1, expected struct RelayArgs with 2 elements"},
      {Json::array({"u", "t", "x"}), "invalid args `args` for command `vt_live_relay`: invalid length 3, expected fewer elements in array"},
  };
  for (const auto& b : bad) {
    auto r = read_relay_args(b.value);
    // Fatal, because the next line reads an error that a success does not hold.
    ASSERT_FALSE(r) << b.value.dump();
    EXPECT_EQ(r.error(), b.text);
  }
}
