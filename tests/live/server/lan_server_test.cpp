// The LAN server over real sockets on loopback (and from a second namespace): the answers byte
// for byte, the head limits, the live socket's events, and the limits that keep a session's
// thread and memory safe from its peers.
#include "live/server/lan_server.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <vector>

#include "../../support/scratch_dir.h"
#include "../../support/test_scale.h"
#include "../../support/veth_pair.h"
#include "lan_rig.h"

using namespace vt;
using namespace vt::live;
using namespace vt::net;
using namespace vt::live::testing;
namespace fs = std::filesystem;

namespace {

const std::string kFixed =
    "Cache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n";
const std::string k404 =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\n" + kFixed + "Not found";
const std::string k405 = "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n" + kFixed;
const std::string k500 = "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n" + kFixed;
const std::string k403 = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n" + kFixed;
const std::string kMeta = R"(<meta name="vt-live" content="1">)";
const std::string kIndex = "<!doctype html><html><head><title>t</title></head></html>";

std::string ok(const std::string& type, const std::string& body, bool with_body = true) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         kFixed + (with_body ? body : "");
}
std::string moved(const std::string& to) {
  return "HTTP/1.1 301 Moved Permanently\r\nLocation: " + to + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}
std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n"; }

std::string upgrade_request(const std::string& target, const std::string& extra = "", const std::string& version = "13") {
  return "GET " + target +
         " HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: "
         "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: " +
         version + "\r\n" + extra + "\r\n";
}

// Drops the calling thread's right to read files it does not own (root's override), so that a
// file without read permission cannot be read by the threads it starts; kept when not root.
void drop_read_override() {
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct d[2]{};
  if (syscall(SYS_capget, &h, d) != 0) return;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) d[cap / 32].effective &= ~(1u << (cap % 32));
  syscall(SYS_capset, &h, d);
}
void restore_read_override() {
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct d[2]{};
  if (syscall(SYS_capget, &h, d) != 0) return;
  for (int i = 0; i < 2; ++i) d[i].effective = d[i].permitted;
  syscall(SYS_capset, &h, d);
}

class LanServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = dir_.path() / "site";
    fs::create_directories(site_ / "sub");
    fs::create_directories(site_ / "bare");
    fs::create_directories(site_ / ".git");
    write(site_ / "index.html", kIndex);
    write(site_ / "sub" / "index.html", "<head>sub");
    write(site_ / ".git" / "config", "secret");
    write(site_ / "page.HTM", "<HEAD lang=x>p");
    write(site_ / "font.WOFF2", "wf2");
    write(site_ / "README", "plain");
    write(site_ / "locked.txt", "locked");
    ::chmod((site_ / "locked.txt").c_str(), 0);
    write(dir_.path() / "outside.txt", "outside");
    fs::create_symlink(dir_.path() / "outside.txt", site_ / "leak.txt");
  }
  static void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

  vt::testing::ScratchDir dir_{"vt-lan-"};
  fs::path site_;
};

}  // namespace

TEST_F(LanServerTest, AnswersByteForByte) {
  drop_read_override();  // the server's threads inherit it: the locked file cannot be read
  LanRig rig(site_);
  restore_read_override();
  const auto p = rig.port();
  const std::string index = kIndex.substr(0, kIndex.find("<head>") + 6) + kMeta + kIndex.substr(kIndex.find("<head>") + 6);
  struct Case {
    std::string request, answer;
  } cases[] = {
      {"POST /index.html HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", k405},
      {"get /index.html HTTP/1.1\r\n\r\n", k405},
      {get("/missing.html"), k404},
      {"HEAD /missing.html HTTP/1.1\r\n\r\n", k404.substr(0, k404.size() - 9)},
      {get("/locked.txt"), k500},
      {get("/index.html"), ok("text/html; charset=utf-8", index)},
      {"HEAD / HTTP/1.1\r\n\r\n", ok("text/html; charset=utf-8", index, false)},
      {get("/index.html?x=1#y"), ok("text/html; charset=utf-8", index)},
      // Folders.
      {get("/sub"), moved("/sub/")},
      {get("/sub?x=1"), moved("/sub/")},
      {get("/sub/"), ok("text/html; charset=utf-8", "<head>" + kMeta + "sub")},
      {"GET  HTTP/1.1\r\n\r\n", moved("/")},
      {get("?only=query"), moved("/")},
      {get("/bare"), k404},
      {get("/live"), k404},  // no upgrade header: a file request
      // Every way out of the folder is the same 404.
      {get("/sub/%2e%2e/%2e%2e/outside.txt"), k404},
      {get("/.git/config"), k404},
      {get("/index.html%00"), k404},
      {get("/index.html%4"), k404},
      {get("/%zz"), k404},
      {get("/leak.txt"), k404},
      // Bytes outside 0x21..0x7E, and a folder named after two slashes (a browser reads
      // "//sub/" as another host): 404, never echoed in a Location.
      {get("//sub"), k404},
      {get("//sub?x=1"), k404},
      {get("///sub"), k404},
      {get("//sub/"), ok("text/html; charset=utf-8", "<head>" + kMeta + "sub")},
      {get("/sub\x7f"), k404},
      {get("/sub\x01"), k404},
      {"GET /sub\t HTTP/1.1\r\n\r\n", k404},
      // Types.
      {get("/page.HTM"), ok("text/html; charset=utf-8", "<HEAD lang=x>" + kMeta + "p")},
      {get("/font.WOFF2"), ok("font/woff2", "wf2")},
      {get("/README"), ok("application/octet-stream", "plain")},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(p, c.request), c.answer) << c.request;
}

TEST_F(LanServerTest, WithoutASiteFolderEveryFileIs404) {
  LanRig rig("");
  EXPECT_EQ(ask(rig.port(), get("/index.html")), k404);
  EXPECT_EQ(ask(rig.port(), "PUT / HTTP/1.1\r\n\r\n"), k405);
}

TEST_F(LanServerTest, HeadLimits) {
  LanRig rig(site_);
  const auto p = rig.port();
  // 16,385 bytes without a blank line: closed unanswered. 16,000 with one: answered.
  std::string over = "GET / HTTP/1.1\r\nX: ";
  over += std::string(16385 - over.size(), 'a');
  ASSERT_EQ(over.size(), 16385u);
  EXPECT_EQ(ask(p, over), "");
  std::string big = "GET /missing HTTP/1.1\r\nX: ";
  big += std::string(16000 - big.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(big.size(), 16000u);
  EXPECT_EQ(ask(p, big), k404);
  // Not UTF-8, and no space in the request line: closed unanswered.
  EXPECT_EQ(ask(p, "GET /\xc3 HTTP/1.1\r\n\r\n"), "");
  EXPECT_EQ(ask(p, "GET\r\n\r\n"), "");
  // A second request on the connection is never read.
  EXPECT_EQ(ask(p, get("/missing") + get("/index.html")), k404);
}

TEST_F(LanServerTest, TheWholeHeadHasTenSecondsFromTheAccept) {
  LanRig rig(site_);
  // Pieces 2 s apart within the 10 s are answered; pieces 4 s apart that end past it are closed
  // unanswered, though no pause between them comes near 10 s. Both at once.
  std::string quick_answer, trickled_answer;
  std::thread quick([&] {
    RawClient c("127.0.0.1", rig.port());
    for (const char* piece : {"GET /missing", " HTTP/1.1\r\n", "Host: h\r\n"}) {
      c.send(piece);
      std::this_thread::sleep_for(2s);
    }
    c.send("\r\n");
    quick_answer = c.read_all();
  });
  std::thread trickled([&] {
    RawClient c("127.0.0.1", rig.port());
    boost::system::error_code ec;
    for (const char* piece : {"GET /missing", " HTTP/1.1\r\n", "Host: h\r\n"}) {
      asio::write(c.socket(), asio::buffer(std::string(piece)), ec);
      std::this_thread::sleep_for(4s);
    }
    asio::write(c.socket(), asio::buffer(std::string("\r\n")), ec);
    trickled_answer = c.read_all();
  });
  quick.join();
  trickled.join();
  EXPECT_EQ(quick_answer, k404);
  EXPECT_EQ(trickled_answer, "");
}

TEST_F(LanServerTest, UpgradesAndTheirRefusals) {
  LanRig rig(site_);
  const auto p = rig.port();
  // Mixed case and a query upgrade.
  std::string head;
  {
    RawClient c("127.0.0.1", p);
    c.send("GET /live?x=1 HTTP/1.1\r\nHost: h\r\nCONNECTION: upgrade\r\nUPGRADE: WebSocket\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    head = c.read_head();
  }
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
  auto open = rig.next();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->kind, LiveEvent::Kind::open);
  EXPECT_EQ(open->via, "lan");
  EXPECT_FALSE(open->local);
  EXPECT_EQ(open->conn, 1u);
  auto closed = rig.next();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, LiveEvent::Kind::closed);
  EXPECT_EQ(closed->conn, 1u);

  // Refused without a word (the library would answer 400 or 426) and without an event.
  auto keyed = [](const std::string& key_lines) {
    return "GET /live HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" + key_lines +
           "Sec-WebSocket-Version: 13\r\n\r\n";
  };
  const std::string quiet[] = {
      // Keys that are not the base64 of 16 bytes.
      keyed("Sec-WebSocket-Key: \r\n"),
      keyed("Sec-WebSocket-Key: abc\r\n"),
      keyed("Sec-WebSocket-Key: AAECAwQFBgcICQoLDA0O\r\n"),          // 15 bytes
      keyed("Sec-WebSocket-Key: AAECAwQFBgcICQoLDA0ODxA=\r\n"),      // 17 bytes
      keyed("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ\r\n"),        // unpadded
      keyed("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZR==\r\n"),      // bits past the 16th byte
      keyed("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25j*Q==\r\n"),
      keyed("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Key: AAECAwQFBgcICQoLDA0ODw==\r\n"),
      upgrade_request("/live", "", "8"),
      upgrade_request("/live") + "early bytes",
      "GET /live HTTP/1.0\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: "
      "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
      "POST /live HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: "
      "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
      "GET /live HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n\r\n",
  };
  for (const auto& r : quiet) EXPECT_EQ(ask(p, r), "") << r;
  // Keys of 16 bytes in other spellings open.
  for (const char* key : {"AAECAwQFBgcICQoLDA0ODw==", "/////////////////////w=="}) {
    {
      RawClient c("127.0.0.1", p);
      c.send(keyed(std::string("Sec-WebSocket-Key: ") + key + "\r\n"));
      EXPECT_TRUE(c.read_head().starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << key;
      auto e = rig.next();
      ASSERT_TRUE(e);
      EXPECT_EQ(e->kind, LiveEvent::Kind::open);
    }
    auto e = rig.next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, LiveEvent::Kind::closed);
  }
  // Origins: 403 with no event.
  EXPECT_EQ(ask(p, upgrade_request("/live", "Origin: https://example.com\r\n")), k403);
  EXPECT_EQ(ask(p, upgrade_request("/live", "Origin: null\r\n")), k403);
  EXPECT_EQ(ask(p, upgrade_request("/live", "Origin: http://8.8.8.8\r\n")), k403);
  EXPECT_EQ(ask(p, upgrade_request("/live", "Origin: http://evil.example\r\n")), k403);
  EXPECT_FALSE(rig.next(300ms));
  for (const std::string& origin : std::vector<std::string>{"http://192.168.1.5:8000", "http://x.local", "http://127.0.0.1:" + std::to_string(p)}) {
    {
      WsClient c("127.0.0.1", p, "/live", origin);
      EXPECT_TRUE(c.open()) << origin << ": " << c.handshake_error().message();
      auto e = rig.next();
      ASSERT_TRUE(e);
      EXPECT_EQ(e->kind, LiveEvent::Kind::open) << origin;
    }
    auto e = rig.next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, LiveEvent::Kind::closed) << origin;
  }
}

TEST_F(LanServerTest, MessagesBecomeFramesAndACloseItemClosesWithoutCode) {
  LanRig rig(site_);
  WsClient c("127.0.0.1", rig.port());
  ASSERT_TRUE(c.open()) << c.handshake_error().message();
  auto open = rig.next();
  ASSERT_TRUE(open && open->kind == LiveEvent::Kind::open);
  const auto id = open->conn;
  c.send("text is dropped", false);
  c.ping();
  c.send(std::string("\x01\x02\x00\x03", 4));
  auto f = rig.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, LiveEvent::Kind::frame);
  EXPECT_EQ(f->conn, id);
  EXPECT_EQ(f->bytes, Bytes({1, 2, 0, 3}));
  EXPECT_FALSE(rig.next(200ms));  // one message, one event

  // What the server sends: a frame as one binary message, then a close frame without code.
  open->out.send(ConnOut::frame(Bytes{9, 8, 7}));
  open->out.send(ConnOut::close("a reason that is never sent"));
  boost::system::error_code ec;
  auto got = c.read(ec);
  ASSERT_TRUE(got) << ec.message();
  EXPECT_EQ(*got, std::string("\x09\x08\x07"));
  EXPECT_TRUE(c.ws().got_binary());
  EXPECT_EQ(c.pongs(), 1);
  EXPECT_FALSE(c.read(ec));
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(c.ws().reason().code, websocket::close_code::none);
  EXPECT_EQ(c.ws().reason().reason, "");
  auto closed = rig.next();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, LiveEvent::Kind::closed);
  EXPECT_EQ(closed->conn, id);
  EXPECT_FALSE(rig.next(200ms));  // once
}

TEST_F(LanServerTest, AHundredMegabytesFromLoopback) {
  LanRig rig(site_);
  WsClient c("127.0.0.1", rig.port());
  ASSERT_TRUE(c.open());
  ASSERT_TRUE(rig.next());
  std::string big(100u << 20, 'x');
  big[12345] = 'y';
  c.send(big);
  auto f = rig.next(60s);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->kind, LiveEvent::Kind::frame);
  ASSERT_EQ(f->bytes.size(), big.size());
  EXPECT_EQ(f->bytes[12345], 'y');
}

// The open connections the server counts, as its hook reports them.
struct Counted {
  std::mutex mu;
  std::size_t open = 0;
  ServerHooks hooks() {
    ServerHooks h;
    h.on_lan_count = [this](std::size_t n) {
      std::lock_guard lock(mu);
      open = n;
    };
    return h;
  }
  std::size_t now() {
    std::lock_guard lock(mu);
    return open;
  }
  bool reaches(std::size_t want, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (now() == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// The loopback address 127.0.0.<n>, each a peer address of its own.
std::string loopback_peer(int n) { return "127.0.0." + std::to_string(n); }

// WebSockets from `addresses` loopback addresses (127.0.0.2 on), `each` from every one, opened
// one address after the other in turn; their `Open` events in the same order.
struct LoopbackCrowd {
  std::vector<std::unique_ptr<WsClient>> clients;
  std::vector<LiveEvent> opens;
  std::vector<std::string> from;

  ::testing::AssertionResult open(LanRig& rig, int addresses, std::size_t each) {
    for (std::size_t i = 0; i < each; ++i)
      for (int a = 0; a < addresses; ++a) {
        from.push_back(loopback_peer(2 + a));
        clients.push_back(std::make_unique<WsClient>("127.0.0.1", rig.port(), "/live", std::nullopt, from.back()));
        if (!clients.back()->open()) return ::testing::AssertionFailure() << "client " << clients.size() << " not open";
        auto e = rig.next();
        if (!e || e->kind != LiveEvent::Kind::open || !e->paired)
          return ::testing::AssertionFailure() << "no open event for client " << clients.size();
        opens.push_back(std::move(*e));
      }
    return ::testing::AssertionSuccess();
  }
  // Plays the session: these connections have paired.
  void pair(const std::function<bool(std::size_t)>& which) {
    for (std::size_t i = 0; i < opens.size(); ++i)
      if (which(i)) opens[i].paired->store(true);
  }
};

// The close code a WebSocket was sent, as "closed <code>", or what else ended its reading. The
// code counts once it came: the server may be gone by the time the client's answer reaches it.
std::string close_seen_by(WsClient& c) {
  boost::system::error_code ec;
  while (c.read(ec)) {
  }
  const auto code = c.ws().reason().code;
  if (code != websocket::close_code::none) return "closed " + std::to_string(code);
  return ec.message();
}

TEST_F(LanServerTest, PastTheLimitANewcomerIsClosedAtOnceWhileEveryConnectionIsInUse) {
  Counted count;
  LanRig rig(site_, count.hooks());
  // Eight addresses at their share, every connection paired: none of them gives way.
  LoopbackCrowd held;
  ASSERT_TRUE(held.open(rig, 8, kLanAddressShare));
  held.pair([](std::size_t) { return true; });
  ASSERT_TRUE(count.reaches(kLanMaxConnections));
  std::this_thread::sleep_for(kLanStallGrace + 200ms);
  // The 257th is closed at once, unanswered.
  EXPECT_EQ(ask(rig.port(), get("/missing")), "");
  EXPECT_EQ(count.now(), kLanMaxConnections);
  // One goes, and the next is served.
  held.clients.pop_back();
  std::string answer;
  for (int i = 0; i < 100 && answer.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    answer = ask(rig.port(), get("/missing"));
  }
  EXPECT_EQ(answer, k404);
}

TEST_F(LanServerTest, OneAddressHoldsNoMoreThanItsShareLoopbackIncluded) {
  Counted count;
  LanRig rig(site_, count.hooks());
  LoopbackCrowd crowd;
  ASSERT_TRUE(crowd.open(rig, 1, kLanAddressShare));
  ASSERT_TRUE(count.reaches(kLanAddressShare));
  std::this_thread::sleep_for(kLanStallGrace + 200ms);
  // Far under the limit, the same address gets no more: neither an upgrade nor a request.
  WsClient more("127.0.0.1", rig.port(), "/live", std::nullopt, loopback_peer(2));
  EXPECT_FALSE(more.open());
  EXPECT_EQ(ask(rig.port(), get("/missing"), "127.0.0.1", loopback_peer(2)), "");
  EXPECT_FALSE(rig.next(200ms)) << "no event for a refused connection";
  // Another address does, and the first ones are all still there.
  WsClient other("127.0.0.1", rig.port(), "/live", std::nullopt, loopback_peer(3));
  EXPECT_TRUE(other.open());
  EXPECT_EQ(ask(rig.port(), get("/missing"), "127.0.0.1", loopback_peer(4)), k404);
  EXPECT_TRUE(count.reaches(kLanAddressShare + 1));
  // Once one of the first goes, its address has a place again.
  crowd.clients.pop_back();
  std::string answer;
  for (int i = 0; i < 100 && answer.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    answer = ask(rig.port(), get("/missing"), "127.0.0.1", loopback_peer(2));
  }
  EXPECT_EQ(answer, k404);
}

TEST_F(LanServerTest, AtTheLimitANewcomerTakesTheOldestUnpairedPlaceOfTheAddressHoldingMost) {
  Counted count;
  LanRig rig(site_, count.hooks());
  // Eight addresses at their share, in turn: 127.0.0.2's are paired joiners, the rest never pair.
  LoopbackCrowd crowd;
  ASSERT_TRUE(crowd.open(rig, 8, kLanAddressShare));
  crowd.pair([&](std::size_t i) { return crowd.from[i] == loopback_peer(2); });
  ASSERT_TRUE(count.reaches(kLanMaxConnections));
  std::this_thread::sleep_for(kLanStallGrace + 200ms);

  // A newcomer from a ninth address: the oldest of 127.0.0.3 (the second opened) gives way, told
  // to try again later, and the session hears of its end before the newcomer's start.
  WsClient ninth("127.0.0.1", rig.port(), "/live", std::nullopt, loopback_peer(10));
  ASSERT_TRUE(ninth.open()) << ninth.handshake_error().message();
  auto closed = rig.next();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, LiveEvent::Kind::closed);
  ASSERT_EQ(closed->conn, crowd.opens[1].conn);
  auto opened = rig.next();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->kind, LiveEvent::Kind::open);
  EXPECT_EQ(close_seen_by(*crowd.clients[1]), "closed 1013");
  EXPECT_EQ(count.now(), kLanMaxConnections);

  // 127.0.0.2 holds its share of paired joiners: a newcomer from it is refused, none of them goes.
  WsClient again("127.0.0.1", rig.port(), "/live", std::nullopt, loopback_peer(2));
  EXPECT_FALSE(again.open());
  // 127.0.0.3 now holds one less: the next newcomer takes the oldest of 127.0.0.4.
  EXPECT_EQ(ask(rig.port(), get("/missing"), "127.0.0.1", loopback_peer(11)), k404);
  auto next = rig.next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->kind, LiveEvent::Kind::closed);
  ASSERT_EQ(next->conn, crowd.opens[2].conn);
  EXPECT_EQ(close_seen_by(*crowd.clients[2]), "closed 1013");
  EXPECT_FALSE(rig.next(300ms)) << "only that one went";

  // The paired ones are all still open.
  for (std::size_t i = 0; i < crowd.clients.size(); ++i) {
    if (crowd.from[i] != loopback_peer(2)) continue;
    crowd.clients[i]->send("here");
    auto f = rig.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, LiveEvent::Kind::frame);
    EXPECT_EQ(f->conn, crowd.opens[i].conn);
  }
}

TEST_F(LanServerTest, StalledConnectionsGiveWayToANewcomerAtTheLimit) {
  Counted count;
  LanRig rig(site_, count.hooks());
  // Half trickle a head that never ends; half ask for a file and never read it; eight addresses
  // hold their share of them.
  write(site_ / "big.bin", std::string(vt::testing::volume<std::size_t>(16u << 20, 4u << 20), 'b'));
  std::vector<std::unique_ptr<RawClient>> stalled;
  const int small = 4096;
  for (std::size_t i = 0; i < kLanMaxConnections; ++i) {
    stalled.push_back(std::make_unique<RawClient>("127.0.0.1", rig.port(), loopback_peer(2 + static_cast<int>(i % 8))));
    ::setsockopt(stalled.back()->socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    stalled.back()->send(i % 2 ? get("/big.bin") : "GET /index.html HTTP/1.1\r\nX: ");
  }
  ASSERT_TRUE(count.reaches(kLanMaxConnections));
  std::this_thread::sleep_for(kLanStallGrace + 500ms);
  // A joiner and a page request get in, each in the place of a stalled one.
  WsClient joiner("127.0.0.1", rig.port());
  ASSERT_TRUE(joiner.open()) << joiner.handshake_error().message();
  auto open = rig.next();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->kind, LiveEvent::Kind::open);
  EXPECT_EQ(ask(rig.port(), get("/missing")), k404);
  EXPECT_LE(count.now(), kLanMaxConnections);
  // An address at its share gets in only in a stalled place of its own.
  EXPECT_EQ(ask(rig.port(), get("/missing"), "127.0.0.1", loopback_peer(2)), k404);
  EXPECT_LE(count.now(), kLanMaxConnections);
  // Once the stalled ones are gone, the joiner is still there.
  stalled.clear();
  ASSERT_TRUE(count.reaches(1));
  joiner.send("still here");
  auto f = rig.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, LiveEvent::Kind::frame);
}

TEST_F(LanServerTest, SiteFilesGoOutInPiecesWithTheSameBytes) {
  LanRig rig(site_);
  const auto p = rig.port();
  // Past several pieces, with a pattern that shows a piece out of place.
  std::string big(vt::testing::volume<std::size_t>(64u << 20, 2u << 20) + 12345, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 16));
  write(site_ / "big.bin", big);
  // HTML past the first 64 KiB: the marker within it, and a head beyond it left alone.
  const std::string html = "<html><head>" + std::string(200000, 'h') + "</html>";
  write(site_ / "long.html", html);
  const std::string late = std::string(70000, ' ') + "<head>" + std::string(100000, 'l');
  write(site_ / "late.html", late);
  const std::string edge = std::string(65531, ' ') + "<head>tail";  // its ">" is byte 65,537
  write(site_ / "edge.html", edge);
  const std::string injected = "<html><head>" + kMeta + html.substr(12);
  struct Case {
    std::string request, answer;
  } cases[] = {
      {get("/big.bin"), ok("application/octet-stream", big)},
      {"HEAD /big.bin HTTP/1.1\r\n\r\n", ok("application/octet-stream", big, false)},
      {get("/long.html"), ok("text/html; charset=utf-8", injected)},
      {"HEAD /long.html HTTP/1.1\r\n\r\n", ok("text/html; charset=utf-8", injected, false)},
      {get("/late.html"), ok("text/html; charset=utf-8", late)},
      {get("/edge.html"), ok("text/html; charset=utf-8", edge)},
  };
  for (const auto& c : cases) {
    const std::string got = ask(p, c.request);
    EXPECT_EQ(got.size(), c.answer.size()) << c.request;
    EXPECT_TRUE(got == c.answer) << c.request;
  }
  // A HEAD answers from the file's size: a sparse terabyte is never read.
  {
    std::ofstream(site_ / "huge.bin");
    fs::resize_file(site_ / "huge.bin", std::uintmax_t{1} << 40);
  }
  EXPECT_EQ(ask(p, "HEAD /huge.bin HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1099511627776\r\n" + kFixed);
}

TEST_F(LanServerTest, AFileThatShrinksMidAnswerEndsItShort) {
  LanRig rig(site_);
  const std::size_t size = 8u << 20;
  write(site_ / "shrinks.bin", std::string(size, 's'));
  RawClient c("127.0.0.1", rig.port());
  c.send(get("/shrinks.bin"));
  const std::string head = c.read_head();
  EXPECT_NE(head.find("Content-Length: 8388608\r\n"), std::string::npos) << head;
  fs::resize_file(site_ / "shrinks.bin", 1u << 20);
  const std::string body = c.read_all();  // ends at the close, short of the length
  EXPECT_LT(body.size(), size);
  EXPECT_GE(body.size(), std::size_t{1} << 20);
}

TEST_F(LanServerTest, APeerThatTakesNothingForThirtySecondsIsDroppedAndASlowOneIsNot) {
  Counted count;
  LanRig rig(site_, count.hooks());
  const std::size_t size = vt::testing::volume<std::size_t>(64u << 20, 8u << 20);
  write(site_ / "big.bin", std::string(size, 'b'));
  const int small = 4096;
  RawClient silent("127.0.0.1", rig.port()), slow("127.0.0.1", rig.port());
  for (RawClient* c : {&silent, &slow})
    ::setsockopt(c->socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const auto start = std::chrono::steady_clock::now();
  silent.send(get("/big.bin"));
  slow.send(get("/big.bin"));
  ASSERT_TRUE(count.reaches(2));
  // The slow one takes a little every few seconds, until the silent one is gone.
  std::size_t slow_got = 0;
  char buf[8192];
  while (count.now() == 2 && std::chrono::steady_clock::now() - start < 60s) {
    std::this_thread::sleep_for(3s);
    const ssize_t n = ::recv(slow.socket().native_handle(), buf, sizeof buf, 0);
    if (n > 0) slow_got += static_cast<std::size_t>(n);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, kLanStallLimit - 1s);
  EXPECT_LT(took, kLanStallLimit + vt::testing::scaled(10s));
  EXPECT_EQ(count.now(), 1u);
  EXPECT_GT(slow_got, 0u);
  // The slow one's answer goes on.
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(3s);
    const ssize_t n = ::recv(slow.socket().native_handle(), buf, sizeof buf, 0);
    EXPECT_GT(n, 0);
  }
  EXPECT_EQ(count.now(), 1u);
  slow.socket().close();
  EXPECT_TRUE(count.reaches(0));
}

TEST_F(LanServerTest, WithoutDescriptorsTheAcceptLoopPauses) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens a pipe to tell whether memory is readable (the vptr check does
  // so on the first call of a type); with every descriptor taken it reports a false bad vptr.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  std::atomic<int> errors{0};
  ServerHooks hooks;
  hooks.on_accept_error = [&](const boost::system::error_code&) { ++errors; };
  LanRig rig(site_, hooks);
  // The client's socket is made before the descriptors run out and connects after, so the
  // server cannot have accepted it while descriptors were still free.
  const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(waiting, 0);
  timeval tv{30, 0};
  ::setsockopt(waiting, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<int> fillers;
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (;;) {
    int fd = ::dup(0);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(rig.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string request = get("/missing");
  ASSERT_EQ(::send(waiting, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1500ms);
  const int seen = errors.load();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  for (int fd : fillers) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  // Spinning would fail hundreds of thousands of times; each failure waits 100 ms.
  EXPECT_GE(seen, 1);
  EXPECT_LE(seen, elapsed.count() / 100 + 2);
  // Once descriptors are back, the waiting connection is served.
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(waiting, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(waiting);
  EXPECT_EQ(got, k404);
}

TEST_F(LanServerTest, FromAnotherNamespaceTheLimitIsAMegabyteAndASixtyFourKibibytes) {
  std::unique_ptr<vt::testing::VethPair> net;
  try {
    net = std::make_unique<vt::testing::VethPair>();
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  std::unique_ptr<LanRig> rig;
  in_netns(net->a().name(), [&] { rig = std::make_unique<LanRig>(site_, ServerHooks{}, asio::ip::address_v4::any()); });
  const std::string a_ip = net->a_ip();
  std::unique_ptr<WsClient> fits, over;
  in_netns(net->b().name(), [&] {
    fits = std::make_unique<WsClient>(a_ip, rig->port());
    over = std::make_unique<WsClient>(a_ip, rig->port());
  });
  ASSERT_TRUE(fits->open() && over->open());
  auto o1 = rig->next(), o2 = rig->next();
  ASSERT_TRUE(o1 && o2);
  fits->send(std::string(1114112, 'a'));
  auto f = rig->next(30s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, LiveEvent::Kind::frame);
  EXPECT_EQ(f->bytes.size(), 1114112u);
  boost::system::error_code ec;
  over->ws().write(asio::buffer(std::string(1114113, 'b')), ec);
  auto c = rig->next(30s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind, LiveEvent::Kind::closed);
  EXPECT_EQ(c->conn, o2->conn);
  rig.reset();
}
