/*
 * Checks the file dialogs that pages ask for: how their options are read from JSON, how these
 * become a platform dialog, and what access the user's picks bring. The command tests pass a
 * scripted runner in place of a real dialog, so one call can be followed from the options through
 * the recorded request to the JSON answer and the changed Grants. Access is granted from the
 * answer, not from the request, so a cancelled dialog must leave the grants as they were.
 */
#include "files/dialogs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files/grants.h"
#include "temp_dir.h"

using namespace vt;
using namespace vt::files;
using vt::files::testing::spit;
using vt::files::testing::TempDir;
using ::testing::ElementsAre;
using Json = vt::shell::Json;

// Options that are missing or null count as not given, and unknown keys are ignored, both at the
// top and inside a filter.
TEST(DialogOptsRecord, DefaultsAndArgumentErrors) {
  auto none = read_dialog_opts("vt_open_dialog", Json::object());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->multiple);
  EXPECT_TRUE(none->filters.empty());
  EXPECT_FALSE(none->title);
  EXPECT_FALSE(none->default_path);

  auto full = read_dialog_opts("vt_save_dialog", Json::parse(R"({"multiple":true,"title":"Pick",
      "defaultPath":null,"filters":[{"name":"CAD","extensions":["dwg"],"more":1}],"other":[]})"));
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->multiple);
  EXPECT_EQ(full->title, "Pick");
  EXPECT_FALSE(full->default_path);
  ASSERT_EQ(full->filters.size(), 1u);
  EXPECT_EQ(full->filters[0].name, "CAD");

  // Options may also come as an array, read by position: multiple, filters, title, default path.
  // Filters accept the same form, here a name followed by its extensions.
  auto seq = read_dialog_opts("vt_open_dialog", Json::parse(R"([false,[["A",["a"]]],null,"/x"])"));
  ASSERT_TRUE(seq);
  EXPECT_EQ(seq->default_path, "/x");
  EXPECT_EQ(seq->filters[0].extensions, std::vector<std::string>{"a"});

  // The command's name is part of the message, so it has to match the first argument of
  // read_dialog_opts. The last case has five elements for four fields and is refused for its
  // length.
  const std::string head = "invalid args `opts` for command `vt_open_dialog`: ";
  struct Case {
    const char* json;
    std::string why;
  } cases[] = {
      {R"({"multiple":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"filters":{}})", "invalid type: map, expected a sequence"},
      {R"({"filters":[{"extensions":["dwg"]}]})", "missing field `name`"},
      {R"({"filters":[{"name":"x"}]})", "missing field `extensions`"},
      {R"({"filters":[{"name":"x","extensions":"dwg"}]})", "invalid type: string \"dwg\", expected a sequence"},
      {R"({"filters":[5]})", "invalid type: integer `5`, expected struct Filter"},
      {R"({"title":7})", "invalid type: integer `7`, expected a string"},
      {R"({"defaultPath":true})", "invalid type: boolean `true`, expected a string"},
      {R"("opts")", "invalid type: string \"opts\", expected struct DialogOpts"},
      {R"([false,[],null,null,1])", "invalid length 5, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto r = read_dialog_opts("vt_open_dialog", Json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), head + c.why) << c.json;
  }
}

TEST(DialogFromOpts, FiltersLoseTheirDotsAndEmptyOnesAreNotShown) {
  DialogOpts opts;
  opts.title = "Open a drawing";
  // Leading dots are removed first and empty extensions dropped after that, so "..dxf" becomes
  // "dxf" while "" and "." vanish. "Nothing" has no extension left and disappears as a filter, but
  // "*" is kept.
  opts.filters = {{"Drawings", {".dwg", "..dxf", "", "."}}, {"Nothing", {"", "...", "."}}, {"Any", {"*"}}};
  auto d = dialog_from_opts(opts, "app-oskelt-1", platform::DialogKind::OpenFiles);
  EXPECT_EQ(d.parent, "app-oskelt-1");
  EXPECT_EQ(d.kind, platform::DialogKind::OpenFiles);
  EXPECT_EQ(d.title, "Open a drawing");
  ASSERT_EQ(d.filters.size(), 2u);
  EXPECT_EQ(d.filters[0].name, "Drawings");
  EXPECT_THAT(d.filters[0].extensions, ElementsAre("dwg", "dxf"));
  EXPECT_EQ(d.filters[1].name, "Any");
  EXPECT_FALSE(dialog_from_opts(DialogOpts{}, "main", platform::DialogKind::OpenFile).title);
}

// Each letter turns into a bracket pair of its two cases, including letters outside ASCII, while
// digits and inner dots stay as they are. Characters with a meaning in glob patterns are put in
// brackets so that they match themselves.
TEST(DialogFilters, ExtensionsMatchInAnyLetterCase) {
  EXPECT_EQ(platform::extension_pattern("dwg"), "*.[dD][wW][gG]");
  EXPECT_EQ(platform::extension_pattern("tar.gz"), "*.[tT][aA][rR].[gG][zZ]");
  EXPECT_EQ(platform::extension_pattern("b*?[x]"), "*.[bB][*][?][[][xX][]]");
  EXPECT_EQ(platform::extension_pattern("äx3"), "*.[äÄ][xX]3");

  platform::FileFilter dwg{"Drawings", {"dwg"}};
  struct Case {
    const char* name;
    // The pattern needs the dot but nothing before it: ".dwg" matches with an empty stem, while
    // "dwg" does not.
    bool shown;
  } cases[] = {{"A.DWG", true}, {"a.dwg", true}, {"plan.DwG", true}, {"a.dwgx", false},
               {"dwg", false},  {"a.dxf", false}, {".dwg", true}};
  for (const auto& c : cases) EXPECT_EQ(platform::filter_matches(dwg, c.name), c.shown) << c.name;
  EXPECT_TRUE(platform::filter_matches({"Odd", {"b*"}}, "x.B*"));
  // Were the star left bare in the pattern, "x.bz" would match too.
  EXPECT_FALSE(platform::filter_matches({"Odd", {"b*"}}, "x.bz"));
  EXPECT_TRUE(platform::filter_matches({"Umlaut", {"äx"}}, "m.ÄX"));
}

namespace {

// A dialog that records what it was asked and answers as scripted.
struct Scripted {
  // No value means the user cancelled. An empty list is a different answer and is kept apart from
  // it.
  platform::DialogResult answer;
  std::vector<platform::FileDialog> asked;
  DialogRunner runner() {
    return [this](const platform::FileDialog& d) {
      asked.push_back(d);
      return answer;
    };
  }
};

// The files picked in the open tests really exist, while the grants are kept without a store path
// and start empty for each test.
class Dialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    spit(dir.path() / "a.dwg", "a");
    spit(dir.path() / "b.dwg", "b");
    spit(dir.path() / "c.dwg", "c");
    spit(dir.path() / "sheets/set.vtsheets", "s");
  }
  std::string p(const std::string& rel) const { return (dir.path() / rel).string(); }

  TempDir dir;
  Grants grants{std::nullopt, {}};
  Scripted dialog;
};

}  // namespace

TEST_F(Dialogs, OpenAnswersThePicksAndGrantsEach) {
  DialogOpts many;
  many.multiple = true;
  dialog.answer = std::vector<std::string>{p("a.dwg"), p("b.dwg"), p("c.dwg")};
  auto r = vt_open_dialog(grants, "main", many, dialog.runner());
  EXPECT_EQ(r->json(), Json({p("a.dwg"), p("b.dwg"), p("c.dwg")}));
  // The option multiple decides between OpenFiles and OpenFile. The answer is an array in both
  // cases, even for a single pick.
  EXPECT_EQ(dialog.asked.back().kind, platform::DialogKind::OpenFiles);
  for (auto f : {"a.dwg", "b.dwg", "c.dwg"}) EXPECT_TRUE(grant_allows(grants, p(f))) << f;

  dialog.answer = std::vector<std::string>{p("sheets/set.vtsheets")};
  r = vt_open_dialog(grants, "app-oskelt-1", DialogOpts{}, dialog.runner());
  EXPECT_EQ(r->json(), Json({p("sheets/set.vtsheets")}));
  EXPECT_EQ(dialog.asked.back().kind, platform::DialogKind::OpenFile);
  EXPECT_EQ(dialog.asked.back().parent, "app-oskelt-1");
  EXPECT_TRUE(grant_allows(grants, p("sheets/other.dwg")));  // a sheet set brings its folder

  // Picks that were no file paths are gone already: an empty list stays a list.
  dialog.answer = std::vector<std::string>{};
  EXPECT_EQ(vt_open_dialog(grants, "main", DialogOpts{}, dialog.runner())->json(), Json::array());
}

// A default path is set on purpose: a page may name any path there, and naming one must not grant
// it.
TEST_F(Dialogs, CancellingAnswersNullAndGrantsNothing) {
  dialog.answer = std::nullopt;
  DialogOpts opts;
  opts.default_path = p("a.dwg");
  EXPECT_EQ(vt_open_dialog(grants, "main", opts, dialog.runner())->json(), nullptr);
  EXPECT_EQ(vt_save_dialog(grants, "main", opts, dialog.runner())->json(), nullptr);
  EXPECT_EQ(vt_open_folder_dialog(grants, "main", opts, dialog.runner())->json(), nullptr);
  EXPECT_EQ(grants.snapshot(), GrantList{});
}

// The start folder is set when the default path itself may be reached, and is then the parent of
// that path. So "granted/" starts in the folder above, which has no grant of its own. For other
// paths just the file name is kept, and "/" has not even that.
TEST_F(Dialogs, SaveStartsOnlyInAPlaceThePageMayReach) {
  grant_folder(grants, p("granted"));
  struct Case {
    std::string default_path;
    std::optional<std::string> folder;
    std::optional<std::string> name;
  } cases[] = {
      {p("granted/new.dwg"), p("granted"), "new.dwg"},
      {p("elsewhere/new.dwg"), std::nullopt, "new.dwg"},
      {"rel/new.dwg", std::nullopt, "new.dwg"},
      {"new.dwg", std::nullopt, "new.dwg"},
      {p("granted") + "/", dir.str(), "granted"},
      {"/", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  // Cancelling keeps the cases apart, because no pick from one can widen what the next may reach.
  dialog.answer = std::nullopt;
  for (const auto& c : cases) {
    DialogOpts opts;
    opts.default_path = c.default_path;
    ASSERT_TRUE(vt_save_dialog(grants, "main", opts, dialog.runner()));
    const auto& d = dialog.asked.back();
    EXPECT_EQ(d.kind, platform::DialogKind::SaveFile);
    EXPECT_EQ(d.start_folder, c.folder) << c.default_path;
    EXPECT_EQ(d.file_name, c.name) << c.default_path;
  }

  // The chosen file does not exist yet, as is usual when saving. It is granted alone, and its
  // neighbour in the same folder stays out of reach.
  dialog.answer = std::vector<std::string>{p("elsewhere/chosen.dwg")};
  EXPECT_EQ(vt_save_dialog(grants, "main", DialogOpts{}, dialog.runner())->json(), p("elsewhere/chosen.dwg"));
  EXPECT_TRUE(grant_allows(grants, p("elsewhere/chosen.dwg")));
  EXPECT_FALSE(grant_allows(grants, p("elsewhere/other.dwg")));
}

TEST_F(Dialogs, APickedFolderIsGrantedWithWhatIsInIt) {
  DialogOpts opts;
  opts.title = "Where";
  opts.filters = {{"CAD", {"dwg"}}};
  dialog.answer = std::vector<std::string>{p("sheets")};
  // The answer is a bare string, not an array as for opened files. The grant covers paths below
  // the folder, whether or not a file is there yet.
  EXPECT_EQ(vt_open_folder_dialog(grants, "main", opts, dialog.runner())->json(), p("sheets"));
  const auto& d = dialog.asked.back();
  EXPECT_EQ(d.kind, platform::DialogKind::PickFolder);
  EXPECT_EQ(d.title, "Where");
  EXPECT_EQ(d.filters.size(), 1u);
  EXPECT_TRUE(grant_allows(grants, p("sheets/anything.dwg")));
}
