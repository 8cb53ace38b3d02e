// The LAN server's plain pieces: the head parse, path resolution in a small site folder, the
// content types, the page marker and the origins that may open a live socket.
#include "live/server/lan_http.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace vt::live;
namespace fs = std::filesystem;

namespace {

// Both a head without its blank line and a refused head come back as nothing, so HeadsParse asks
// find_head_end itself about the unfinished one.
std::optional<LanRequest> parse(const std::string& raw) {
  auto end = find_head_end(raw);
  if (!end) return std::nullopt;
  return parse_lan_request(raw, *end);
}

class SiteFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vt-lan-site-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    // One level down, so that outside.txt lies beside the site and within reach of a path or link
    // that leaves it.
    site_ = base_ / "site";
    fs::create_directories(site_ / "sub");
    fs::create_directories(site_ / "bare");
    fs::create_directories(site_ / ".git");
    fs::create_directories(site_ / "a b");
    write(site_ / "index.html", "<html>");
    write(site_ / "sub" / "index.html", "<html>");
    // The file is really there, so a refusal of its path cannot be a mere missing file.
    write(site_ / ".git" / "config", "secret");
    write(site_ / "a b" / "c+d.txt", "x");
    write(site_ / "live", "a file named live");
    write(base_ / "outside.txt", "outside");
    fs::create_symlink(base_ / "outside.txt", site_ / "leak.txt");
    fs::create_symlink(site_ / "sub" / "index.html", site_ / "inside.html");
  }
  void TearDown() override { fs::remove_all(base_); }
  static void write(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }

  fs::path base_, site_;
};

}  // namespace

TEST(LanHttp, HeadsParse) {
  // The upgrade is found whatever the case of its name and value and with spaces around the value,
  // and a line without a colon is passed over.
  auto r = parse("GET /live?x=1 HTTP/1.1\r\nHost: h\r\nUPGRADE:  WebSocket \r\nno colon here\r\n\r\nrest");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->target, "/live?x=1");
  EXPECT_EQ(r->path, "/live");
  EXPECT_TRUE(r->upgrade);
  // The 4 is the blank line's CR LF CR LF: raw ends with it, head_size stops before it, and the
  // trailing rest is in neither.
  EXPECT_EQ(r->raw.size(), r->head_size + 4);

  // The target lies between the first space and the next one or the line's end, and the path is
  // the target cut at its first ? or #. An Upgrade header counts when its whole value is
  // websocket, so websockets and Connection: upgrade do not.
  struct Case {
    std::string raw;
    bool parses;
    std::string method, target, path;
    bool upgrade;
  } cases[] = {
      {"get /a#b HTTP/1.1\r\n\r\n", true, "get", "/a#b", "/a", false},
      {"GET  HTTP/1.1\r\n\r\n", true, "GET", "", "", false},  // two spaces: an empty target
      {"GET ?q HTTP/1.1\r\n\r\n", true, "GET", "?q", "", false},
      {"GET /x\r\nUpgrade: websockets\r\n\r\n", true, "GET", "/x", "/x", false},
      {"GET /x\r\nConnection: upgrade\r\n\r\n", true, "GET", "/x", "/x", false},
      {"NOSPACE\r\n\r\n", false, "", "", "", false},
      {"GET /\xff HTTP/1.1\r\n\r\n", false, "", "", "", false},  // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = parse(c.raw);
    ASSERT_EQ(got.has_value(), c.parses);
    if (!got) continue;
    EXPECT_EQ(got->method, c.method);
    EXPECT_EQ(got->target, c.target);
    EXPECT_EQ(got->path, c.path);
    EXPECT_EQ(got->upgrade, c.upgrade);
  }
  EXPECT_FALSE(find_head_end("GET / HTTP/1.1\r\n\r"));
}

TEST_F(SiteFolder, PathsResolveInsideTheFolderOnly) {
  // The answers are compared as resolved paths, so the root is resolved too: the temporary folder
  // may itself lie behind a link.
  const fs::path root = fs::canonical(site_);
  // Empty and single-dot parts drop out, and a folder stands for its index.html. Escapes are
  // decoded before the parts are judged, so %2e%2e and %2egit fare like .. and .git; a .. is
  // refused even where it would stay inside, as in /sub/../index.html. A plus stays a plus.
  struct Case {
    std::string path;
    std::optional<fs::path> file;  // relative to the folder
  } cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/index.html", "index.html"},
      {"//index.html", "index.html"},
      {"/./sub/./", "sub/index.html"},
      {"/sub", "sub/index.html"},
      {"/sub/", "sub/index.html"},
      {"/%73ub/index.HTML", std::nullopt},  // names are case-sensitive
      {"/%73ub/index.html", "sub/index.html"},
      {"/a%20b/c+d.txt", "a b/c+d.txt"},
      {"/inside.html", "sub/index.html"},
      {"/live", "live"},
      {"/bare", std::nullopt},
      {"/bare/", std::nullopt},
      {"/sub/%2e%2e/index.html", std::nullopt},
      {"/sub/../index.html", std::nullopt},
      {"/.git/config", std::nullopt},
      {"/%2egit/config", std::nullopt},
      {"/index.html%00", std::nullopt},
      {"/index.html%4", std::nullopt},
      {"/index.html%", std::nullopt},
      {"/%zz", std::nullopt},
      {"/%ff", std::nullopt},  // not UTF-8
      {"/leak.txt", std::nullopt},
      {"/missing.html", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = lan_file_path(site_, c.path);
    if (!c.file) {
      EXPECT_FALSE(got) << *got;
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, root / *c.file);
  }
  EXPECT_FALSE(lan_file_path(base_ / "no-such-folder", "/index.html"));
}

TEST(LanHttp, ContentTypes) {
  // The last extension decides, whatever its case: b.tar.svg is an image and a.tar.gz unknown. In
  // .htm the leading dot begins a name, not an extension.
  struct Case {
    const char* file;
    const char* type;
  } cases[] = {
      {"a.html", "text/html; charset=utf-8"},  {"A.HTM", "text/html; charset=utf-8"},
      {"m.mjs", "text/javascript; charset=utf-8"}, {"s.css", "text/css; charset=utf-8"},
      {"x.map", "application/json"},           {"w.wasm", "application/wasm"},
      {"f.WOFF2", "font/woff2"},               {"f.woff", "font/woff"},
      {"i.jpeg", "image/jpeg"},                {"r.md", "text/plain; charset=utf-8"},
      {"d.data", "application/octet-stream"},  {"noext", "application/octet-stream"},
      {".htm", "application/octet-stream"},    {"a.tar.gz", "application/octet-stream"},
      {"b.tar.svg", "image/svg+xml"},          {"trailing.", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(fs::path("/s") / c.file), c.type) << c.file;
}

TEST(LanHttp, TheMarkerFollowsTheFirstHeadTag) {
  const std::string meta(kLiveMeta);
  EXPECT_EQ(meta.size(), 33u);
  // Only the head tag's first five bytes are matched, so a header tag counts too and gets the
  // marker when it comes first. The marker goes behind the next closing bracket, and without one
  // the body stays as it is.
  struct Case {
    std::string body, want;
  } cases[] = {
      {"<html><HEAD lang=x><title>", "<html><HEAD lang=x>" + meta + "<title>"},
      {"<header>a</header><head>", "<header>" + meta + "a</header><head>"},
      {"<head", "<head"},  // no ">" after it
      {"<hea", "<hea"},    // shorter than 5 bytes
      {"<html><body>", "<html><body>"},
  };
  for (const auto& c : cases) EXPECT_EQ(inject_live_meta(c.body), c.want) << c.body;

  // Past the first 65,536 bytes nothing is looked at: the tag itself, or only its ">".
  std::string late(65536, ' ');
  late += "<head>";
  EXPECT_EQ(inject_live_meta(late), late);
  // The tag fills bytes 65,531 to 65,536, so its closing bracket is one byte too far.
  std::string cut(65536 - 5, ' ');
  cut += "<head>";
  EXPECT_EQ(inject_live_meta(cut), cut);
  // One space fewer puts the closing bracket at 65,535, the last byte looked at.
  std::string fits(65536 - 6, ' ');
  fits += "<head>";
  EXPECT_EQ(inject_live_meta(fits), fits + meta);
}

TEST(LanHttp, TargetsWithOtherBytesAreNotPlain) {
  EXPECT_TRUE(plain_target("/a?b=%20#~"));
  EXPECT_TRUE(plain_target(""));
  for (const std::string& bad : std::vector<std::string>{"/a\tb", "/a\x7f", "/\xc3\xa9", std::string("/a\0", 3), "/a b"})
    EXPECT_FALSE(plain_target(bad)) << bad;
}

TEST(LanHttp, OriginsThatMayOpenALiveSocket) {
  // The address is a public one, so its row passes through this callback alone.
  const auto own = [](const boost::asio::ip::address& a) { return a.to_string() == "203.0.113.9"; };
  struct Case {
    std::optional<std::string> origin;
    bool allowed;
  } cases[] = {
      {std::nullopt, true},
      {"http://192.168.1.5:8000", true},
      {"http://x.local", true},
      {"HTTP://Studio-2.LOCAL:80", true},
      {"http://203.0.113.9:41000", true},  // this computer's address
      {"http://127.0.0.1:5", true},
      {"http://10.1.2.3", true},
      {"http://172.31.0.1", true},
      {"http://169.254.3.4", true},
      {"http://[::1]:8000", true},
      {"http://[fd00::1]", true},
      {"http://[fe80::1]", true},
      {"https://example.com", false},
      {"http://evil.example", false},
      {"http://8.8.8.8", false},
      {"http://172.32.0.1", false},
      {"null", false},
      {"", false},
      {"http://", false},
      {"https://192.168.1.5", false},
      {"http://192.168.1.5/", false},
      {"http://192.168.1.5:99999", false},
      {"http://192.168.1.5:", false},
      {"http://.local", false},
      {"http://a..local", false},
      {"http://local", false},
      {"http://x.local.evil.example", false},
      {"http://[2001:db8::1]", false},
      {"http://fd00::1", false},
      {"http://[192.168.1.5]", false},
      {"http://192.168.1.5@evil.example", false},
  };
  for (const auto& c : cases) {
    // An absent origin passes and an empty one is refused, so the two are kept apart here. The
    // view borrows from the row, which outlives it.
    std::optional<std::string_view> o;
    if (c.origin) o = *c.origin;
    EXPECT_EQ(origin_allowed(o, own), c.allowed) << c.origin.value_or("(none)");
  }
}
