#include "shell/site_scheme.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "common/resources.h"
#include "common/thread_name.h"
#include "shell/start_log.h"
#include "shell/states.h"
#include "support/file_text.h"

namespace fs = std::filesystem;
using vt::platform::HeaderList;
using vt::platform::SchemeRequest;
using vt::platform::SchemeResponse;
using namespace vt::shell;

namespace {

const HeaderList kNoHeaders;

using vt::testing::slurp;

SchemeRequest request(std::string method, std::string path) {
  SchemeRequest r;
  r.method = std::move(method);
  r.uri = std::string(kSiteOrigin) + path;
  r.path = std::move(path);
  return r;
}

// The body an answer sends: its bytes, or what its open file holds from where it stands.
std::string body_of(const SchemeResponse& r) {
  if (!r.file.fd) return vt::to_string(r.body);
  EXPECT_TRUE(r.body.empty());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(r.file.fd.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(out.size(), r.file.length);
  return out;
}

HeaderList with(HeaderList first, const HeaderList& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

class SiteSchemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vt::startlog::reset_for_tests();
    dir_ = fs::temp_directory_path() /
           ("vt-site-scheme-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    site_.root = dir_ / "site";
    write("index.html", "<!doctype html><title>hub</title>");
    write("apps/oskelt/index.html", "oskelt");
    write("lang/en.json", "{}");
    write("data.bin", std::string("\0\x01\xff\n", 4));
    write(".shell/account.html", "a site file that the built-in page shadows");
    write(".shell/ACCOUNT.html", "site ACCOUNT");
    write(".shell/i18n.js", "site i18n");
  }
  void TearDown() override {
    vt::startlog::reset_for_tests();
    fs::remove_all(dir_);
  }
  void write(const std::string& rel, const std::string& text) {
    fs::path p = site_.root / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  SchemeResponse get(const std::string& path, const std::string& method = "GET") {
    return serve_site(site_, request(method, path));
  }

  fs::path dir_;
  Site site_;
};

const HeaderList kSiteFileHtml = {{"Content-Type", "text/html; charset=utf-8"},
                                  {"X-Content-Type-Options", "nosniff"},
                                  {"Cache-Control", "no-cache"}};
const HeaderList kNotFound = {{"Content-Type", "text/plain; charset=utf-8"}};

TEST_F(SiteSchemeTest, BuiltinFilesComeFromTheProgram) {
  struct Case {
    const char* path;
    const char* resource;
    const char* type;
  } cases[] = {
      {"/.shell/account.html", "builtin/account.html", "text/html; charset=utf-8"},
      {"/.shell/carry.html", "builtin/carry.html", "text/html; charset=utf-8"},
      {"/.shell/i18n.js", "builtin/i18n.js", "text/javascript; charset=utf-8"},
      {"/.shell/i18n.js?v=2", "builtin/i18n.js", "text/javascript; charset=utf-8"},
      {"/.shell/lang/en.json", "builtin/lang/en.json", "application/json"},
      {"/.shell/lang/es-MX.json", "builtin/lang/es-MX.json", "application/json"},
  };
  for (const auto& c : cases) {
    auto text = vt::resources::get(c.resource);
    ASSERT_TRUE(text.has_value()) << c.resource;
    for (const char* method : {"GET", "HEAD", "POST"}) {
      auto r = get(c.path, method);
      EXPECT_EQ(r.status, 200) << c.path << " " << method;
      EXPECT_EQ(r.headers, (HeaderList{{"Content-Type", c.type}, {"X-Content-Type-Options", "nosniff"}}))
          << c.path << " " << method;
      EXPECT_EQ(body_of(r), *text) << c.path << " " << method;
    }
  }
}

TEST_F(SiteSchemeTest, OnlyExactBuiltinPathsBypassTheSiteFolder) {
  struct Case {
    const char* path;
    int status;
    std::string body;
  } cases[] = {
      {"/.shell/ACCOUNT.html", 200, "site ACCOUNT"},
      {"/%2Eshell/i18n.js", 200, "site i18n"},
      {"/.shell/account.html/", 404, "Not found"},
      {"/.shell//account.html", 200, "a site file that the built-in page shadows"},
      {"/.shell/lang/es-mx.json", 404, "Not found"},
      {"/.shell/builtin.html", 404, "Not found"},
  };
  for (const auto& c : cases) {
    auto r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(body_of(r), c.body) << c.path;
    EXPECT_EQ(std::count(r.headers.begin(), r.headers.end(),
                         std::pair<std::string, std::string>{"Cache-Control", "no-cache"}),
              c.status == 200 ? 1 : 0)
        << c.path;
  }
}

TEST_F(SiteSchemeTest, SiteFilesAnswers) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    HeaderList headers;
    std::string body;
  } cases[] = {
      {"GET", "/", 200, kSiteFileHtml, "<!doctype html><title>hub</title>"},
      {"GET", "", 200, kSiteFileHtml, "<!doctype html><title>hub</title>"},
      {"GET", "/index.html?x=1", 200, kSiteFileHtml, "<!doctype html><title>hub</title>"},
      {"GET", "/apps/oskelt", 200, kSiteFileHtml, "oskelt"},
      {"POST", "/apps/oskelt/", 200, kSiteFileHtml, "oskelt"},
      {"HEAD", "/apps/oskelt/", 200, kSiteFileHtml, ""},
      {"GET",
       "/lang/en.json",
       200,
       {{"Content-Type", "application/json; charset=utf-8"},
        {"X-Content-Type-Options", "nosniff"},
        {"Cache-Control", "no-cache"}},
       "{}"},
      {"GET",
       "/data.bin",
       200,
       {{"Content-Type", "application/octet-stream"},
        {"X-Content-Type-Options", "nosniff"},
        {"Cache-Control", "no-cache"}},
       std::string("\0\x01\xff\n", 4)},
      {"GET", "/missing.html", 404, kNotFound, "Not found"},
      {"HEAD", "/missing.html", 404, kNotFound, "Not found"},
      {"GET", "/%zz", 404, kNotFound, "Not found"},
      {"GET", "/../site/index.html", 404, kNotFound, "Not found"},
      {"GET", "/a%00", 404, kNotFound, "Not found"},
  };
  for (const auto& c : cases) {
    auto r = get(c.path, c.method);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.headers, c.headers) << c.method << " " << c.path;
    EXPECT_EQ(body_of(r), c.body) << c.method << " " << c.path;
  }
}

// A site file goes out open, to be read in pieces while it is sent: even one larger than any
// buffer the shell could hold comes back at once, with its length and nothing read.
TEST_F(SiteSchemeTest, ASiteFileIsAnsweredOpenNotRead) {
  const std::uint64_t size = (std::uint64_t{1} << 32) + 3;
  {
    std::ofstream(dir_ / "site" / "huge.bin");
  }
  fs::resize_file(dir_ / "site" / "huge.bin", size);  // sparse: no disk taken
  {
    std::fstream f(dir_ / "site" / "huge.bin", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size - 3));
    f.write("end", 3);
  }
  auto r = get("/huge.bin");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  ASSERT_TRUE(r.file.fd);
  EXPECT_EQ(r.file.length, size);
  EXPECT_EQ(::lseek(r.file.fd.get(), 0, SEEK_CUR), 0);
  char tail[3];
  EXPECT_EQ(::pread(r.file.fd.get(), tail, 3, static_cast<off_t>(size - 3)), 3);
  EXPECT_EQ(std::string(tail, 3), "end");
  EXPECT_FALSE(get("/huge.bin", "HEAD").file.fd);
}

// A regular file whose read fails even for root: the process's own memory file, read at
// address 0, which is never mapped.
TEST_F(SiteSchemeTest, UnreadableFileIsAnEmpty500) {
  site_.root = "/proc/self";
  ASSERT_TRUE(site_path(site_.root, "/mem").has_value());
  for (const char* method : {"GET", "HEAD"}) {
    auto r = get("/mem", method);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.headers, kNoHeaders);
    EXPECT_TRUE(r.body.empty());
    EXPECT_FALSE(r.file.fd);
  }
}

TEST_F(SiteSchemeTest, SiteHeadersComeFirstOnEveryAnswer) {
  site_.headers = site_headers({{"X-Frame-Options", "DENY"}, {"Cache-Control", "no-store"}});
  const HeaderList own = {{"Cache-Control", "no-store"}, {"X-Frame-Options", "DENY"}};
  ASSERT_EQ(site_.headers, own);

  auto ok = get("/index.html");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers, with(own, kSiteFileHtml));  // both cache-control headers go out

  auto builtin = get("/.shell/i18n.js");
  EXPECT_EQ(builtin.headers, with(own, {{"Content-Type", "text/javascript; charset=utf-8"},
                                        {"X-Content-Type-Options", "nosniff"}}));

  auto missing = get("/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers, with(own, kNotFound));

  site_.root = "/proc/self";
  auto failed = get("/mem");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.headers, own);
}

TEST(SiteHeaders, SortedAndOnlyWhatHttpCanCarry) {
  std::map<std::string, std::string> config = {
      {"Z-Last", "z"},
      {"a-first", "a"},
      {"X-Mid", "value with  spaces and \xC3\xBC"},
      {"Content-Type", "text/plain"},
      {"", "empty name"},
      {"Bad Name", "x"},
      {"Bad:Name", "x"},
      {"Bad\xC3\xBC", "x"},
      {"X-Split", "a\r\nSet-Cookie: x=1"},
      {"X-Newline", "a\nb"},
      {"X-Tab", "a\tb"},
      {"X-Nul", std::string("a\0b", 3)},
      {"X-Del", "a\x7f"},
      {"X-Not-Utf8", "\xff"},
      {"X-Empty", ""},
      {"!#$%&'*+-.^_`|~", "token characters"},
  };
  HeaderList want = {
      {"!#$%&'*+-.^_`|~", "token characters"},
      {"Content-Type", "text/plain"},
      {"X-Empty", ""},
      {"X-Mid", "value with  spaces and \xC3\xBC"},
      {"Z-Last", "z"},
      {"a-first", "a"},
  };
  EXPECT_EQ(site_headers(config), want);
}

TEST_F(SiteSchemeTest, FirstRequestIsLoggedOnceFromTheWorker) {
  vt::mark_main_thread();
  vt::startlog::open_file(dir_ / "startup.log");
  std::vector<std::thread> threads;
  for (const char* path : {"/nothing", "/.shell/i18n.js", "/", "/nothing"})
    threads.emplace_back([this, path] { (void)get(path); });
  for (auto& t : threads) t.join();
  (void)get("/");

  std::istringstream lines(slurp(dir_ / "startup.log"));
  std::vector<std::string> found;
  for (std::string l; std::getline(lines, l);)
    if (l.find("first page request served") != std::string::npos) found.push_back(l);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].ends_with(" ms [worker] first page request served")) << found[0];
}

TEST_F(SiteSchemeTest, HandlerAnswersFromItsOwnThread) {
  auto site = std::make_shared<Site>(site_);
  states().manage<Site>(site);
  auto handler = site_scheme_handler();
  std::promise<std::pair<SchemeResponse, std::thread::id>> answered;
  handler(request("GET", "/apps/oskelt/"), [&answered](SchemeResponse r) {
    answered.set_value({std::move(r), std::this_thread::get_id()});
  });
  auto future = answered.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [r, id] = future.get();
  EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r), "oskelt");
}

TEST(AppUrl, JoinsToTheSiteOrigin) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"index.html", "veltrane://localhost/index.html"},
      {".shell/account.html", "veltrane://localhost/.shell/account.html"},
      {".shell/carry.html?read=oskelt", "veltrane://localhost/.shell/carry.html?read=oskelt"},
      {"apps/oskelt/index.html?file=a%20b&x=1", "veltrane://localhost/apps/oskelt/index.html?file=a%20b&x=1"},
      {"apps/oskelt/index.html?p=C:/x/../y", "veltrane://localhost/apps/oskelt/index.html?p=C:/x/../y"},
      {"", "veltrane://localhost/"},
      {"/index.html", "veltrane://localhost/index.html"},
      {"?q=1", "veltrane://localhost/?q=1"},
      {"a/./b/../c", "veltrane://localhost/a/c"},
      {"../../index.html", "veltrane://localhost/index.html"},
      {"a/%2e%2E/b", "veltrane://localhost/b"},
      {"a/..", "veltrane://localhost/"},
      {"page.html#part", "veltrane://localhost/page.html#part"},
      {"a b/\xC3\xBC.html?q=a b", "veltrane://localhost/a%20b/%C3%BC.html?q=a%20b"},
      {"1a:b", "veltrane://localhost/1a:b"},
  };
  for (const auto& c : cases) EXPECT_EQ(app_url(c.path), c.want) << c.path;
}

TEST(AppUrlDeathTest, OtherSchemesOrHostsStopTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* path : {"//evil.example/x", "https://evil.example/", "javascript:alert(1)", "a+b.c:x"})
    EXPECT_DEATH((void)app_url(path), "start url") << path;
}

}  // namespace
