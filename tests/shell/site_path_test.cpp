#include "shell/site_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using vt::shell::site_content_type;
using vt::shell::site_path;

namespace {

// A site folder with a sibling folder outside it that links try to reach.
class SitePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() /
            ("vt-site-path-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    root_ = base_ / "site";
    for (const char* f : {"index.html", "apps/oskelt/index.html", "a/b.txt", "a/b.js", ".well-known/x.txt",
                          "+plus.txt", "\xC3\xA9.txt", "a b.txt"})
      write(root_ / f);
    fs::create_directories(root_ / "emptydir");
    write(base_ / "outside" / "secret.txt");
    write(base_ / "outside" / "index.html");
    write(base_ / "site2" / "secret.txt");
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
    fs::create_symlink("a/b.js", root_ / "link-in");
    fs::create_symlink("../a/b.txt", root_ / "apps" / "link-up-in");
    fs::create_symlink(base_ / "outside" / "secret.txt", root_ / "link-out");
    fs::create_symlink("../outside", root_ / "linkdir-out");
    // Shares the root's name as a prefix: only a component-wise test tells it apart.
    fs::create_symlink("../site2/secret.txt", root_ / "link-sibling");
    fs::create_symlink("fifo", root_ / "link-fifo");
  }
  void TearDown() override { fs::remove_all(base_); }

  static void write(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }

  fs::path base_, root_;
};

TEST_F(SitePathTest, ResolvesOrRefuses) {
  struct Case {
    const char* url;
    std::optional<const char*> want;  // relative to the root
  } cases[] = {
      // Folders and their index.html.
      {"/", "index.html"},
      {"", "index.html"},
      {"///", "index.html"},
      {"/apps/oskelt/", "apps/oskelt/index.html"},
      {"/apps/oskelt", "apps/oskelt/index.html"},
      {"/apps/oskelt/.", "apps/oskelt/index.html"},
      {"/emptydir/", std::nullopt},
      {"/emptydir", std::nullopt},
      {"/a", std::nullopt},
      {"/missing.txt", std::nullopt},
      {"/index.html/", std::nullopt},
      // Percent-decoding.
      {"/%61pps/oskelt/index.html", "apps/oskelt/index.html"},
      {"/%41pps/oskelt/index.html", std::nullopt},  // "Apps": names are case-sensitive
      {"/a%2Fb.txt", "a/b.txt"},
      {"/a%2fb.txt", "a/b.txt"},
      {"/%2F%2Fa/b.js", "a/b.js"},
      {"/+plus.txt", "+plus.txt"},
      {"/%2Bplus.txt", "+plus.txt"},
      {"/a%20b.txt", "a b.txt"},
      {"/%C3%A9.txt", "\xC3\xA9.txt"},
      {"/%zz", std::nullopt},
      {"/abc%4", std::nullopt},
      {"/%", std::nullopt},
      {"/a%2", std::nullopt},
      {"/%FF.txt", std::nullopt},
      {"/%C3.txt", std::nullopt},
      {"/%ED%A0%80.txt", std::nullopt},  // a UTF-16 surrogate
      // Dots.
      {"/a/./b.js", "a/b.js"},
      {"//a//b.js", "a/b.js"},
      {"/.well-known/x.txt", ".well-known/x.txt"},
      {"/.", std::nullopt},
      {"/./index.html", std::nullopt},
      {"//./index.html", std::nullopt},
      {"/.%2Findex.html", std::nullopt},
      {"/%2e/index.html", std::nullopt},
      {"/..", std::nullopt},
      {"/../site/index.html", std::nullopt},
      {"/a/../a/b.js", std::nullopt},
      {"/a/b.js/..", std::nullopt},
      {"/%2e%2e/x", std::nullopt},
      {"/%2E%2E/site/index.html", std::nullopt},
      {"/a/%2e%2e/a/b.js", std::nullopt},
      {"/..%2Fsite%2Findex.html", std::nullopt},
      {"/.%2e/site/index.html", std::nullopt},
      // Backslash, NUL and colon, plain or encoded.
      {"/a\\b.js", std::nullopt},
      {"/a%5Cb.js", std::nullopt},
      {"/a%5cb.js", std::nullopt},
      {"/..%5Csite%5Cindex.html", std::nullopt},
      {"/a%00", std::nullopt},
      {"/index.html%00.png", std::nullopt},
      {"/C:/x", std::nullopt},
      {"/c%3A/x", std::nullopt},
      {"/a/b.js:stream", std::nullopt},
      // Not regular files.
      {"/fifo", std::nullopt},
      {"/link-fifo", std::nullopt},
      // Links: followed inside the root, never out of it.
      {"/link-in", "link-in"},
      {"/apps/link-up-in", "apps/link-up-in"},
      {"/link-out", std::nullopt},
      {"/linkdir-out/", std::nullopt},
      {"/linkdir-out", std::nullopt},
      {"/linkdir-out/secret.txt", std::nullopt},
      {"/link-sibling", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = site_path(root_, c.url);
    if (c.want) {
      EXPECT_EQ(got, std::optional<fs::path>(root_ / *c.want)) << c.url;
    } else {
      EXPECT_FALSE(got.has_value()) << c.url << " gave " << got->string();
    }
  }
}

TEST_F(SitePathTest, RootReachedThroughALinkStillServes) {
  fs::create_symlink(root_, base_ / "root-link");
  auto got = site_path(base_ / "root-link", "/a/b.js");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, base_ / "root-link" / "a" / "b.js");
  EXPECT_FALSE(site_path(base_ / "root-link", "/link-out").has_value());
}

TEST_F(SitePathTest, NoRootServesNothing) {
  // Without a site folder, relative look-ups must not fall back to the working folder.
  fs::path cwd = fs::current_path();
  fs::current_path(root_);
  EXPECT_FALSE(site_path("", "/index.html").has_value());
  EXPECT_FALSE(site_path(base_ / "missing", "/index.html").has_value());
  fs::current_path(cwd);
}

TEST(SiteContentType, ByExtension) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"old.HTM", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"m.mjs", "text/javascript; charset=utf-8"},
      {"c.cjs", "text/javascript; charset=utf-8"},
      {"s.css", "text/css; charset=utf-8"},
      {"lang/en.json", "application/json; charset=utf-8"},
      {"app.js.map", "application/json; charset=utf-8"},
      {"a.txt", "text/plain; charset=utf-8"},
      {"notes.md", "text/plain; charset=utf-8"},
      {"a.xml", "application/xml"},
      {"a.xsd", "application/xml"},
      {"a.wasm", "application/wasm"},
      {"a.svg", "image/svg+xml"},
      {"LOGO.PNG", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.JPEG", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"favicon.ico", "image/x-icon"},
      {"a.woff", "font/woff"},
      {"a.woff2", "font/woff2"},
      {"a.ttf", "font/ttf"},
      {"a.otf", "font/otf"},
      {"a.pdf", "application/pdf"},
      {"a.zip", "application/zip"},
      {"a.bcmap", "application/octet-stream"},
      {"a.pfb", "application/octet-stream"},
      {"a.icc", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"data.bin", "application/octet-stream"},
      {".htaccess", "application/octet-stream"},
      {".css", "application/octet-stream"},
      {".config.json", "application/json; charset=utf-8"},
      {"trailing.", "application/octet-stream"},
      {"dir.html/file", "application/octet-stream"},
      {"page.html.bak", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(site_content_type(c.name), c.want) << c.name;
}

}  // namespace
