#include "shell/web_hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "files/grants.h"
#include "files/launch.h"
#include "files/temp_dir.h"
#include "windows_fake_host.h"

using namespace vt;
using namespace vt::shell;
using vt::files::testing::spit;
using vt::files::testing::TempDir;
using vt::shell::testing::FakeHost;
using ::testing::ElementsAre;

TEST(AllowedUrl, OnlyTheSiteAndThePagesOwnUrlsLoad) {
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"veltrane://localhost/index.html", true},
      {"veltrane://localhost", true},
      {"VELTRANE://localhost/apps/x/?q#f", true},
      {"veltrane://localhost?x", true},
      {"veltrane://other/index.html", false},
      {"veltrane://localhost.evil/", false},
      {"veltrane://localhost:80/", false},
      {"veltrane://user@localhost/", false},
      {"veltrane:localhost/", false},
      {"about:blank", true},
      {"about:srcdoc", true},
      {"blob:veltrane://localhost/1234", true},
      {"data:text/html,<p>x</p>", true},
      {"http://veltrane.localhost/", false},
      {"http://localhost:1420/", false},
      {"https://example.com/", false},
      {"file:///etc/passwd", false},
      {"mailto:a@example.com", false},
      {"ws://localhost/", false},
      {"veltrane-ipc://localhost/vt_info", false},
      {"javascript:alert(1)", false},
      {"", false},
      {"localhost/index.html", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed_url(c.url), c.allowed) << c.url;
}

TEST(OnNavigation, RefusedWebAndMailLinksGoToTheSystemAndTheRestIsCancelled) {
  std::vector<std::string> opened;
  Opener record = [&](const std::string& url) { opened.push_back(url); };
  EXPECT_TRUE(on_navigation("veltrane://localhost/apps/oskelt/index.html", record));
  EXPECT_TRUE(on_navigation("about:blank", record));
  EXPECT_FALSE(on_navigation("https://example.com/a?b#c", record));
  EXPECT_FALSE(on_navigation("HTTP://example.com/", record));
  EXPECT_FALSE(on_navigation("mailto:someone@example.com", record));
  EXPECT_FALSE(on_navigation("file:///etc/hostname", record));
  EXPECT_FALSE(on_navigation("ftp://example.com/", record));
  EXPECT_FALSE(on_navigation("veltrane://elsewhere/", record));
  EXPECT_THAT(opened, ElementsAre("https://example.com/a?b#c", "HTTP://example.com/", "mailto:someone@example.com"));
}

namespace {

// Records the dialogs shown and answers them with a fixed result.
struct Shower {
  platform::DialogResult answer;
  std::vector<platform::FileDialog> shown;
  DialogShower fn() {
    return [this](const platform::FileDialog& d, std::function<void(platform::DialogResult)> done) {
      shown.push_back(d);
      done(answer);
    };
  }
};

}  // namespace

// A decision that does not say its frame lets an outside web address go on (a frame keeps it;
// the main frame's own is stopped before its request leaves and asked again, known); everything
// else it decides as for the main frame, so that file: and mail: addresses in any frame stay
// refused. Known as the main frame's (the page's or the web process's report, an answer, a
// failure), an address off the site is refused, and only web and mail addresses are handed out,
// exactly as asked.
TEST(WindowNavigation, AnUnknownFrameDefersOnlyOutsideWebAddresses) {
  const std::optional<bool> unknown;
  struct Case {
    std::string window;
    std::string uri;
    std::optional<bool> main_frame;
    bool kept;
    bool opened;
  } cases[] = {
      {"main", "https://127.0.0.1:5/x", unknown, true, false},
      {"main", "HTTP://example.com/", unknown, true, false},
      {"app-oskelt-1", "http://example.com/", unknown, true, false},
      {"main", "veltrane://localhost/index.html", unknown, true, false},
      {"main", "file:///etc/hostname", unknown, false, false},
      {"main", "mailto:someone@example.com", unknown, false, true},
      {"main", "ftp://example.com/", unknown, false, false},
      {"main", "javascript:alert(1)", unknown, false, false},
      {"main", "not a url", unknown, false, false},
      // Known as the main frame's: refused and handed out once, as asked.
      {"main", "https://127.0.0.1:5/x", true, false, true},
      {"app-oskelt-1", "http://example.com/", true, false, true},
      {"main", "http://127.0.0.1:5/case/form-get?q=1", true, false, true},
      {"main", "mailto:someone@outside.invalid?subject=hi", true, false, true},
      {"main", "file:///etc/hostname", true, false, false},
      {"main", "ftp://127.0.0.1:5/x", true, false, false},
      {"main", "vt-stopped:main-frame", true, false, false},
      {"main", "veltrane://other/index.html", true, false, false},
      {"main", "veltrane://localhost/index.html", true, true, false},
      {"main", "blob:veltrane://localhost/0b4e", true, true, false},
      {"main", "about:blank", true, true, false},
      {"main", "data:text/html,x", true, true, false},
      // Known as a frame's: it loads what it loads.
      {"main", "https://127.0.0.1:5/x", false, true, false},
      // The sign-in window knows no frames: the site's origin only, nothing handed out.
      {"account", "https://127.0.0.1:5/x", unknown, false, false},
      {"account", "https://127.0.0.1:5/x", true, false, false},
      {"account", "mailto:someone@example.com", unknown, false, false},
      // Other windows go where they go.
      {"popup-1", "https://127.0.0.1:5/x", unknown, true, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> opened;
    Opener record = [&](const std::string& url) { opened.push_back(url); };
    EXPECT_EQ(window_navigation({c.window, c.uri, c.main_frame}, record), c.kept) << c.window << " " << c.uri;
    EXPECT_EQ(opened, c.opened ? std::vector<std::string>{c.uri} : std::vector<std::string>{})
        << c.window << " " << c.uri;
  }
}

// A mail address of a frame that is not known hands nothing out when it came with no person's
// action while an outside frame is in the page: it may be that frame's doing, and it goes on
// to the web process, which stops it and tells the main frame's. A person's action, or a page
// with no outside frame, keeps the rule as before.
TEST(WindowNavigation, WithAnOutsideFrameInThePageOnlyAPersonsActionHandsOut) {
  const std::optional<bool> unknown;
  struct {
    std::string uri;
    std::optional<bool> main_frame;
    bool user_action, outside_frames, kept, opened;
  } cases[] = {
      {"mailto:someone@example.com", unknown, false, true, true, false},
      {"mailto:someone@example.com", unknown, true, true, false, true},
      {"mailto:someone@example.com", unknown, false, false, false, true},
      {"https://127.0.0.1:5/x", unknown, false, true, true, false},
      {"about:blank", unknown, false, true, true, false},
      {"blob:veltrane://localhost/0b4e", unknown, false, true, true, false},
      {"file:///etc/hostname", unknown, false, true, false, false},
      // Known as the main frame's (stopped in the page or its web process): as before.
      {"https://127.0.0.1:5/x", true, false, true, false, true},
      {"mailto:someone@example.com", true, false, true, false, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> opened;
    Opener record = [&](const std::string& url) { opened.push_back(url); };
    platform::NavigationRequest r{"main", c.uri, c.main_frame};
    r.user_action = c.user_action;
    r.outside_frames = c.outside_frames;
    EXPECT_EQ(window_navigation(r, record), c.kept) << c.uri << " " << c.user_action;
    EXPECT_EQ(opened, c.opened ? std::vector<std::string>{c.uri} : std::vector<std::string>{})
        << c.uri << " " << c.user_action;
  }
}

TEST(OnDownload, TheSaveDialogChoosesGrantsAndReplacesTheDestination) {
  files::Grants grants(std::nullopt, {});
  Shower shower{std::vector<std::string>{"/home/u/out/report.txt"}, {}};
  std::vector<std::optional<std::string>> decided;
  auto decide = [&](std::optional<std::string> d) { decided.push_back(std::move(d)); };

  on_download(grants, "app-oskelt-1", "/tmp/downloads/report.txt", decide, shower.fn());
  ASSERT_EQ(shower.shown.size(), 1u);
  const auto& d = shower.shown[0];
  EXPECT_EQ(d.kind, platform::DialogKind::SaveFile);
  EXPECT_EQ(d.parent, "app-oskelt-1");
  EXPECT_EQ(d.title, "Save");
  EXPECT_EQ(d.file_name, "report.txt");
  EXPECT_EQ(d.start_folder, "/tmp/downloads");
  EXPECT_TRUE(d.filters.empty());
  EXPECT_THAT(decided, ElementsAre(std::optional<std::string>("/home/u/out/report.txt")));
  EXPECT_TRUE(files::grant_allows(grants, "/home/u/out/report.txt"));

  // A bare name: no starting folder. Cancelled: no destination and no grant.
  shower.answer = std::nullopt;
  on_download(grants, "main", "plan.pdf", decide, shower.fn());
  EXPECT_EQ(shower.shown[1].file_name, "plan.pdf");
  EXPECT_FALSE(shower.shown[1].start_folder);
  on_download(grants, "main", "", decide, shower.fn());
  EXPECT_FALSE(shower.shown[2].file_name);
  ASSERT_EQ(decided.size(), 3u);
  EXPECT_FALSE(decided[1]);
  EXPECT_FALSE(decided[2]);
  EXPECT_EQ(grants.snapshot().files.size(), 1u);
}

TEST(OnTitleChanged, AnEmptyTitleKeepsTheWindowTitleAndBlanksAreKept) {
  FakeHost host;
  host.add("main", "Veltrane Brevan");
  on_title_changed(host, "main", "");
  EXPECT_EQ(host.title("main"), "Veltrane Brevan");
  on_title_changed(host, "main", "  Plans  ");
  EXPECT_EQ(host.title("main"), "  Plans  ");
}

namespace {

const std::string kOpen = "window.__vtDesktopOpen&&window.__vtDesktopOpen(";
const std::string kAddon = "window.vtAddonsFromFile&&window.vtAddonsFromFile({name:";

class Drops : public ::testing::Test {
 protected:
  void SetUp() override {
    host.add("main");
    host.add("app-oskelt-1");
    spit(dir.path() / "model.dwg", "m");
    spit(dir.path() / "notes.txt", "n");
    spit(dir.path() / "tools.vtaddon.json", R"({"id":"t"})");
    spit(dir.path() / "LOUD.VTADDON.JSON", "{}");
    spit(dir.path() / ".vtaddon.json", "\"é\"");
    spit(dir.path() / "big.vtaddon.json", std::string(files::kMaxFileGrants, 'x'));
    std::filesystem::resize_file(dir.path() / "big.vtaddon.json", kAddonMaxBytes + 1);
    spit(dir.path() / "edge.vtaddon.json", "");
    std::filesystem::resize_file(dir.path() / "edge.vtaddon.json", kAddonMaxBytes);  // NUL bytes are UTF-8
    spit(dir.path() / "latin1.vtaddon.json", "caf\xe9");
    std::filesystem::create_directories(dir.path() / "folder.vtaddon.json");
    std::filesystem::create_directories(dir.path() / "plans");
    std::filesystem::create_symlink(dir.path() / "model.dwg", dir.path() / "link.dwg");
  }
  std::string p(const std::string& rel) const { return (dir.path() / rel).string(); }

  TempDir dir;
  FakeHost host;
  files::Grants grants{std::nullopt, {}};
  files::Launch launch;
};

}  // namespace

TEST_F(Drops, PathsAreSortedIntoAddOnsAndFiles) {
  struct Case {
    std::vector<std::string> dropped;
    std::vector<std::string> addons;  // names, in order
    std::vector<std::string> files;
  } cases[] = {
      {{p("model.dwg"), p("tools.vtaddon.json"), p("notes.txt")}, {"tools.vtaddon.json"}, {p("model.dwg"), p("notes.txt")}},
      {{p("LOUD.VTADDON.JSON"), p(".vtaddon.json")}, {"LOUD.VTADDON.JSON", ".vtaddon.json"}, {}},
      {{p("edge.vtaddon.json")}, {"edge.vtaddon.json"}, {}},
      {{p("big.vtaddon.json"), p("latin1.vtaddon.json"), p("folder.vtaddon.json"), p("plans"), p("missing.dwg")},
       {},
       {}},
      {{p("link.dwg")}, {}, {p("link.dwg")}},
  };
  for (const auto& c : cases) {
    DropPlan plan = plan_drop(c.dropped);
    std::vector<std::string> names;
    for (const auto& a : plan.addons) names.push_back(a.name);
    EXPECT_EQ(names, c.addons) << ::testing::PrintToString(c.dropped);
    EXPECT_EQ(plan.files, c.files) << ::testing::PrintToString(c.dropped);
  }
  auto plan = plan_drop({p(".vtaddon.json")});
  ASSERT_EQ(plan.addons.size(), 1u);
  EXPECT_EQ(plan.addons[0].text, "\"é\"");
}

TEST_F(Drops, AnAppWindowGetsAddOnsFirstThenItsGrantedFiles) {
  drop_files(host, grants, launch, "app-oskelt-1", {p("model.dwg"), p("tools.vtaddon.json"), p("plans")});
  EXPECT_THAT(host.scripts("app-oskelt-1"),
              ElementsAre(kAddon + R"("tools.vtaddon.json",bytes:new TextEncoder().encode("{\"id\":\"t\"}")}))",
                          kOpen + "[\"" + p("model.dwg") + "\"])"));
  EXPECT_TRUE(files::grant_allows(grants, p("model.dwg")));
  EXPECT_FALSE(files::grant_allows(grants, p("plans")));
  EXPECT_TRUE(launch.pending.empty());
}

TEST_F(Drops, TheHubGetsItsFilesThroughTheOpenedFilesQueue) {
  drop_files(host, grants, launch, "main", {p("tools.vtaddon.json"), p("model.dwg")});
  EXPECT_THAT(host.scripts("main"), ElementsAre(::testing::StartsWith(kAddon)));
  EXPECT_THAT(launch.pending, ElementsAre(p("model.dwg")));
  EXPECT_TRUE(files::grant_allows(grants, p("model.dwg")));

  // Once the hub page asked, later drops are pushed at once.
  std::unique_ptr<Suite> suite = std::make_unique<Suite>(dir.path(), std::nullopt, std::map<std::string, Place>{}, true);
  EXPECT_EQ(files::vt_launch_files(launch, *suite, "main")->json(), Json({p("model.dwg")}));
  drop_files(host, grants, launch, "main", {p("notes.txt")});
  EXPECT_EQ(host.scripts("main").back(), kOpen + "[\"" + p("notes.txt") + "\"])");
  EXPECT_TRUE(launch.pending.empty());
}

TEST_F(Drops, NothingUsableOrNoWindowDoesNothing) {
  drop_files(host, grants, launch, "main", {p("plans"), p("big.vtaddon.json"), p("latin1.vtaddon.json")});
  drop_files(host, grants, launch, "app-gone-9", {p("model.dwg"), p("tools.vtaddon.json")});
  EXPECT_TRUE(host.evals.empty());
  EXPECT_TRUE(launch.pending.empty());
  EXPECT_TRUE(grants.snapshot().files.empty());

  // The hub's handler reacts to drops only.
  auto handler = hub_drop_handler(host, grants, launch);
  handler("main", {platform::WindowEventKind::Focused, {}});
  handler("main", {platform::WindowEventKind::FilesDropped, {p("model.dwg")}});
  EXPECT_THAT(launch.pending, ElementsAre(p("model.dwg")));
}
