// The WebSocket client's address reading (the sockets themselves are tested through the join
// connections in join_conn_test.cpp).
#include "net/ws_client.h"

#include <gtest/gtest.h>

using namespace vt::net;

// Covers the parts a URL may leave out: the port falls back to 80 for ws and 443 for wss, and the
// target to "/". A query with no path gets the slash put before it, so "?x=1" becomes "/?x=1".
// Brackets around an IPv6 host are dropped.
TEST(WsUrlParse, Table) {
  struct Case {
    const char* url;
    bool ok;
    bool tls;
    const char* host;
    int port;
    const char* target;
  };
  // Ports must lie within 1 to 65535, so 0 and 65536 mark both edges. An empty port, user info and
  // a fragment are refused too.
  const Case cases[] = {
      {"ws://10.0.0.2:8123/live", true, false, "10.0.0.2", 8123, "/live"},
      {"ws://10.0.0.2:+8123/live", true, false, "10.0.0.2", 8123, "/live"},
      {"wss://relay.example/live/relay/join/ABCDEFGH", true, true, "relay.example", 443, "/live/relay/join/ABCDEFGH"},
      {"ws://h.example", true, false, "h.example", 80, "/"},
      {"ws://h.example?x=1", true, false, "h.example", 80, "/?x=1"},
      {"ws://[fd00::2]:9/live", true, false, "fd00::2", 9, "/live"},
      {"wss://[::1]/", true, true, "::1", 443, "/"},
      {"ws://[fd00::2/live", false, false, "", 0, ""},
      {"ws://[nope]:9/live", false, false, "", 0, ""},
      {"ws://h:0/", false, false, "", 0, ""},
      {"ws://h:65536/", false, false, "", 0, ""},
      {"ws://h:/", false, false, "", 0, ""},
      {"ws://:80/", false, false, "", 0, ""},
      {"ws://u@h/", false, false, "", 0, ""},
      {"ws://h/#frag", false, false, "", 0, ""},
      {"http://h/", false, false, "", 0, ""},
      {"", false, false, "", 0, ""},
  };
  for (const auto& c : cases) {
    auto u = parse_ws_url(c.url);
    // A mismatch stops the test here, because the code below reads either the error or the value
    // according to this result.
    ASSERT_EQ(static_cast<bool>(u), c.ok) << c.url;
    if (!u) {
      EXPECT_EQ(u.error(), "bad address");
      continue;
    }
    EXPECT_EQ(u->tls, c.tls) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
}
