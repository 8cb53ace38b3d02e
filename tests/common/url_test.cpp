#include "common/url.h"

#include <gtest/gtest.h>

using vt::url::parse;

// Host names as the web view reads them: UTS #46 mapping (non-transitional), Punycode, and
// the dots of other scripts. The right-hand side is what a browser shows for the same text.
TEST(UrlTest, HostNamesAreMappedAsBrowsersMapThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://example\xE3\x80\x82" "com/", "https://example.com/"},                     // U+3002
      {"https://example\xEF\xBD\xA1" "com/", "https://example.com/"},                     // U+FF61
      {"https://example\xEF\xBC\x8E" "com/", "https://example.com/"},                     // U+FF0E
      {"https://www.foo\xE3\x80\x82" "bar.com/x", "https://www.foo.bar.com/x"},
      {"https://\xEF\xBC\xA7\xEF\xBD\x8F.com/", "https://go.com/"},                       // full-width letters
      {"https://fa\xC3\x9F.example/", "https://xn--fa-hia.example/"},                     // ß kept (non-transitional)
      {"https://\xCE\xB2\xCF\x8C\xCE\xBB\xCE\xBF\xCF\x82.gr/", "https://xn--nxasmm1c.gr/"},  // final sigma kept
      {"https://ex\xC2\xAD" "ample.com/", "https://example.com/"},                        // soft hyphen dropped
      {"https://\xE2\x85\xA7.example/", "https://viii.example/"},                         // roman numeral eight
      {"https://b\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example/"},
      {"https://B\xC3\x9C" "CHER.example/", "https://xn--bcher-kva.example/"},
      {"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example/"},
      {"https://XN--BCHER-KVA.example/", "https://xn--bcher-kva.example/"},
      {"https://\xE4\xBE\x8B\xE3\x81\x88.\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88/", "https://xn--r8jz45g.xn--zckzah/"},
      {"https://b%C3%BCcher.example/", "https://xn--bcher-kva.example/"},                 // decoded first
      {"https://-dash-.example/", "https://-dash-.example/"},                             // hyphens unchecked
      {"https://Example.COM./", "https://example.com./"},
  };
  for (const auto& [in, out] : cases) {
    auto u = parse(in);
    ASSERT_TRUE(u) << in;
    EXPECT_EQ(u->href, out) << in;
  }
}

TEST(UrlTest, HostNamesThatNoBrowserLoadsAreRefused) {
  for (const char* in : {
           "https://\xEF\xBC\x85\xEF\xBC\x94\xEF\xBC\x91.com/",  // full-width "%41": maps to a forbidden "%"
           "https://%ef%bc%85%ef%bc%94%ef%bc%91.com/",
           "https://\xC2\xAD/",                                  // maps to nothing: no host
           "https://a.b.c.xn--pokxncvks/",                       // not Punycode
           "https://xn--/",
           "https://a\xEF\xBF\xBD" "b.example/",                  // U+FFFD is disallowed
           "https://exa mple.com/",
           "https://exa%00mple.com/",
           "https://ex%ffample.com/",
       }) {
    EXPECT_FALSE(parse(in)) << in;
  }
}

// The parts a check reads, on the parsed result rather than on the text.
TEST(UrlTest, PartsOfTheParsedUrl) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    int port;  // -1: none
    bool credentials;
    const char* path;
  } cases[] = {
      {"veltrane://localhost/apps/x/?q#f", "veltrane", "localhost", -1, false, "/apps/x/"},
      {"VELTRANE://localhost", "veltrane", "localhost", -1, false, ""},
      {"veltrane://user@localhost/", "veltrane", "localhost", -1, true, "/"},
      {"veltrane://localhost:80/", "veltrane", "localhost", 80, false, "/"},
      {"https://example.com:443/a/../b", "https", "example.com", -1, false, "/b"},
      {"https://u:p@example.com:8443/", "https", "example.com", 8443, true, "/"},
      {"http://0x7f.1/", "http", "127.0.0.1", -1, false, "/"},
      {"http://[::1]:8080/", "http", "[::1]", 8080, false, "/"},
      {"mailto:a@example.com", "mailto", "", -1, false, "a@example.com"},
      {"about:blank", "about", "", -1, false, "blank"},
  };
  for (const auto& c : cases) {
    auto u = parse(c.in);
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->port ? int(*u->port) : -1, c.port) << c.in;
    EXPECT_EQ(u->has_credentials, c.credentials) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
  }
  auto q = parse("https://example.com/?a b#f g");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->query, "a%20b");
  EXPECT_EQ(q->fragment, "f%20g");
}
