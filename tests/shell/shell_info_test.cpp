#include "shell/shell_info.h"

#include <gtest/gtest.h>

#include "support/file_text.h"
#include "support/scratch_dir.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "common/thread_name.h"
#include "shell/start_log.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vt::shell;

namespace {

using vt::testing::ScratchDir;
using vt::testing::slurp;

}  // namespace

// ----- vt_info ------------------------------------------------------------------------------

TEST(VtInfoTest, EveryKeyInSortedOrder) {
  ShellConfig cfg;
  cfg.app = "cad";
  cfg.name = "Brevan CAD";
  cfg.version = "2025.3";
  cfg.suite = true;
  cfg.store = false;
  cfg.portable = true;
  auto r = vt_info(cfg, "app-cad-1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->json().dump(),
            R"({"app":"cad","mobile":false,"name":"Brevan CAD","platform":"linux","portable":true,)"
            R"("shell":"0.11.0","store":false,"suite":true,"version":"2025.3","windowId":"app-cad-1"})");
}

TEST(VtInfoTest, DefaultsAndCallerLabel) {
  ShellConfig cfg;
  cfg.store = true;
  for (const char* label : {"main", "account", "popup-0"}) {
    auto r = vt_info(cfg, label);
    ASSERT_TRUE(r);
    const auto& j = r->json();
    EXPECT_EQ(j.at("windowId"), label);
    EXPECT_EQ(j.at("name"), "");
    EXPECT_EQ(j.at("version"), "");
    EXPECT_EQ(j.at("app"), "");
    EXPECT_EQ(j.at("store"), true);
    EXPECT_EQ(j.at("portable"), false);
    EXPECT_EQ(j.at("mobile"), false);
    EXPECT_EQ(j.at("shell"), "0.11.0");
    EXPECT_EQ(j.size(), 10u);
  }
}

// ----- device name --------------------------------------------------------------------------

TEST(DeviceNameTest, CleanedAndCut) {
  const std::pair<std::string, std::string> cases[] = {
      {"  my_desk-PC  \n", "mydesk-PC"},
      {"büro rechner.local", "brorechner.local"},
      {"\t\n", ""},
      {"", ""},
      {std::string(50, 'a'), std::string(40, 'a')},
      {"_" + std::string(45, 'b'), std::string(40, 'b')},
      {"a b", "ab"},
  };
  for (const auto& [raw, clean] : cases) EXPECT_EQ(clean_device_name(raw), clean) << raw;
}

TEST(DeviceNameTest, FirstUsableSourceWins) {
  DeviceNameSources s;
  s.computername = " work_station ";
  s.hostname = "other";
  s.etc_hostname = "file-name\n";
  EXPECT_EQ(device_name_from(s), "workstation");

  s.computername.reset();
  EXPECT_EQ(device_name_from(s), "other");

  s.hostname = "";  // set but empty: taken as it is
  EXPECT_EQ(device_name_from(s), "");

  s.hostname = "bad\xFF";  // not text: the next source
  EXPECT_EQ(device_name_from(s), "file-name");

  // Nothing of our own is asked when the sources give nothing.
  s.hostname.reset();
  s.etc_hostname.reset();
  EXPECT_EQ(device_name_from(s), "");

  EXPECT_EQ(device_name_from(DeviceNameSources{}), "");
}

TEST(DeviceNameTest, AnswersAJsonString) {
  auto r = vt_device_name();
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->json().is_string());
  EXPECT_EQ(r->json().get<std::string>(), clean_device_name(r->json().get<std::string>()));
}

// The device name's file is read again only when it changed: every kind of change is seen on
// the next call, whether or not the last text was kept.
TEST(DeviceNameTest, ChangeCheckedFileSeesEveryChange) {
  vt::testing::ScratchDir dir;
  const fs::path file = dir.path() / "hostname";
  auto rewrite_in_place = [&](std::string_view text) {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out << text;
  };
  auto replace = [&](std::string_view text) {
    vt::testing::spit(dir.path() / "next", text);
    fs::rename(dir.path() / "next", file);
  };
  // 0: kept from the first read on; 2: a file this fresh is read at every call.
  for (long long min_age : {0LL, 2LL}) {
    SCOPED_TRACE(min_age);
    fs::remove(file);
    ChangeCheckedFile f(file.string(), min_age);
    EXPECT_EQ(f.text(), std::nullopt);
    vt::testing::spit(file, "first\n");
    EXPECT_EQ(f.text(), "first\n");
    EXPECT_EQ(f.text(), "first\n");
    vt::testing::spit(file, "longer-name\n");
    EXPECT_EQ(f.text(), "longer-name\n");
    replace("other-name\n");  // same size, another file
    EXPECT_EQ(f.text(), "other-name\n");
    std::this_thread::sleep_for(30ms);  // past the file clock's step
    rewrite_in_place("OTHER");  // same size, same file
    EXPECT_EQ(f.text(), "OTHER-name\n");
    fs::remove(file);
    EXPECT_EQ(f.text(), std::nullopt);
    fs::create_directory(file);  // there, but no text
    EXPECT_EQ(f.text(), std::nullopt);
    fs::remove(file);
    vt::testing::spit(file, "");
    EXPECT_EQ(f.text(), "");
  }
}

// Right after a read, a change of the same size in the same file can keep the file's times: a
// fresh file is therefore never answered from what was kept.
TEST(DeviceNameTest, ChangeCheckedFileDoesNotTrustAFreshFile) {
  vt::testing::ScratchDir dir;
  const fs::path file = dir.path() / "hostname";
  ChangeCheckedFile f(file.string());
  for (char c : std::string("abcdefghij")) {
    const std::string text(8, c);
    {
      std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
      if (!out) vt::testing::spit(file, text);
      else out << text;
    }
    EXPECT_EQ(f.text(), text);
  }
}

// ----- links out ----------------------------------------------------------------------------

TEST(LinkOutTest, AcceptedLinksAreNormalised) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://example.com", "https://example.com/"},
      {"HTTPS://Example.COM/Path", "https://example.com/Path"},
      {"  http://example.com/a b\t\n  ", "http://example.com/a%20b"},
      {"http://example.com:80/x", "http://example.com/x"},
      {"https://example.com:443", "https://example.com/"},
      {"https://example.com:8443/", "https://example.com:8443/"},
      {"http://example.com:/", "http://example.com/"},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"http:example.com/x", "http://example.com/x"},
      {"https:///example.com", "https://example.com/"},
      {"http://example.com/a/./b/../c", "http://example.com/a/c"},
      {"http://example.com/a/%2e%2E/b", "http://example.com/b"},
      {"http://example.com/..", "http://example.com/"},
      {"http://example.com/?q=a b&'x'#frag ment", "http://example.com/?q=a%20b&%27x%27#frag%20ment"},
      {"http://example.com/\"<>`{}", "http://example.com/%22%3C%3E%60%7B%7D"},
      {"http://user:pa@ss@example.com/", "http://user:pa%40ss@example.com/"},
      {"http://@example.com/", "http://example.com/"},
      {"http://ex%41mple.com/", "http://example.com/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"https://bücher.example/ü", "https://xn--bcher-kva.example/%C3%BC"},
      {"https://BÜCHER.example/", "https://xn--bcher-kva.example/"},
      {"https://例え.テスト/", "https://xn--r8jz45g.xn--zckzah/"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"MAILTO:a@b.c?subject=Hi there", "mailto:a@b.c?subject=Hi%20there"},
      {"mailto:\x01x", "mailto:%01x"},
  };
  for (const auto& [in, out] : cases) {
    auto r = link_out_url(in);
    ASSERT_TRUE(r) << in << ": " << r.error();
    EXPECT_EQ(*r, out) << in;
  }
}

TEST(LinkOutTest, RefusedLinks) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "error: not a link"},
      {"   ", "error: not a link"},
      {"example.com", "error: not a link"},
      {"/relative/path", "error: not a link"},
      {"plain words", "error: not a link"},
      {"1http://x/", "error: not a link"},
      {"http://", "error: not a link"},
      {"http:///", "error: not a link"},
      {"http://user@/", "error: not a link"},
      {"http://:80/", "error: not a link"},
      {"http://example.com:99999/", "error: not a link"},
      {"http://example.com:8a/", "error: not a link"},
      {"http://exa mple.com/", "error: not a link"},
      {"http://exa<mple.com/", "error: not a link"},
      {"http://exa%00mple.com/", "error: not a link"},
      {"http://ex%ffample.com/", "error: not a link"},
      {"http://[::1/", "error: not a link"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "error: not a link"},
      {"http://256.0.0.1/", "error: not a link"},
      {"http://1.2.3.4.5/", "error: not a link"},
      {"http://0x100000000/", "error: not a link"},
      {"ftp://example.com/", "not_allowed: not a link out"},
      {"file:///etc/passwd", "not_allowed: not a link out"},
      {"data:text/html,<b>x</b>", "not_allowed: not a link out"},
      {"javascript:alert(1)", "not_allowed: not a link out"},
      {"veltrane://localhost/index.html", "not_allowed: not a link out"},
      {"VELTRANE://localhost/", "not_allowed: not a link out"},
      {"about:blank", "not_allowed: not a link out"},
      {"blob:veltrane://localhost/1", "not_allowed: not a link out"},
      {"tel:+15555550100", "not_allowed: not a link out"},
      {"localhost:8080", "not_allowed: not a link out"},
  };
  for (const auto& [in, text] : cases) {
    auto r = link_out_url(in);
    ASSERT_FALSE(r) << in << " gave " << *r;
    EXPECT_EQ(r.error(), text) << in;
  }
}

class OpenUrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    record_ = dir_.path() / "argv.txt";
    fs::path fake = dir_.path() / "bin" / "xdg-open";
    fs::create_directories(fake.parent_path());
    std::ofstream(fake) << "#!/bin/sh\n{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '"
                        << record_.string() << ".tmp' && mv '" << record_.string() << ".tmp' '" << record_.string()
                        << "'\n";
    fs::permissions(fake, fs::perms::owner_all);
    opener_.path_list = "relative/bin::" + fake.parent_path().string();
  }
  // The fake opener's argv, one per line, after its argument count.
  std::string recorded() {
    for (int i = 0; i < 1000 && !fs::exists(record_); ++i) std::this_thread::sleep_for(10ms);
    return slurp(record_);
  }
  ScratchDir dir_;
  fs::path record_;
  vt::platform::SpawnOptions opener_;
};

TEST_F(OpenUrlTest, HandsTheNormalisedLinkToXdgOpen) {
  auto r = vt_open_url("HTTPS://Example.com/a b?x=$(id);y", opener_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->json().is_null());
  EXPECT_EQ(recorded(), "1\nhttps://example.com/a%20b?x=$(id);y\n");
}

TEST_F(OpenUrlTest, MailLinksGoOutToo) {
  auto r = vt_open_url("mailto:someone@example.com?subject=Plan", opener_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(recorded(), "1\nmailto:someone@example.com?subject=Plan\n");
}

TEST_F(OpenUrlTest, RefusedLinksNeverReachTheOpener) {
  for (const char* url : {"file:///etc/passwd", "veltrane://localhost/", "no link", "-h", "--help"}) {
    auto r = vt_open_url(url, opener_);
    EXPECT_FALSE(r) << url;
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(OpenUrlTest, MissingOpenerAnswersItsText) {
  vt::platform::SpawnOptions none;
  none.path_list = (dir_.path() / "empty").string();
  auto r = vt_open_url("https://example.com/", none);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("xdg-open"), std::string::npos) << r.error();
}

// ----- start log commands -------------------------------------------------------------------

TEST(StartLogCommandsTest, ThinOverTheRecord) {
  vt::startlog::reset_for_tests();
  vt::mark_main_thread();
  auto first = vt_startlog_mark("main", "app module running");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->json(), true);
  EXPECT_EQ(vt_startlog_mark("main", "app module running")->json(), false);
  EXPECT_EQ(vt_startlog_mark("account", "first drawing paint")->json(), false);

  auto summary = vt_startlog_summary();
  ASSERT_TRUE(summary);
  ASSERT_TRUE(summary->json().is_string());
  auto parsed = nlohmann::json::parse(summary->json().get<std::string>());
  EXPECT_TRUE(parsed.at("moduleRunningMs").is_number());
  EXPECT_EQ(parsed.at("budgetUsableMs"), 3000);

  // No log file in this process: the text is empty, for either file.
  EXPECT_EQ(vt_startlog_text(std::nullopt)->json(), "");
  EXPECT_EQ(vt_startlog_text(true)->json(), "");
  vt::startlog::reset_for_tests();
}
