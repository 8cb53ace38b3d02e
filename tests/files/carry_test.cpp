/*
 * Checks how former apps' web profiles and file grants are carried into the running app, from
 * planning at start to the record kept in carried.json. The command tests share one CarryState and
 * follow a fixed order: vt_carry_plan copies a profile and opens its reader window, vt_carry_put
 * stores what the reader sends, vt_carry_take gives that to the main window, and vt_carry_done
 * merges grants, saves the outcome and deletes the copy. Files are real but live in a temporary
 * folder, while FakeWindows records window work instead of doing it. A later start is imitated by
 * calling plan() again, which rereads carried.json.
 */
#include "files/carry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/strict_json.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace vt::files;
using vt::files::testing::slurp;
using vt::files::testing::spit;
using vt::files::testing::TempDir;
using vt::files::testing::temp_leftovers;
using vt::Status;
using vt::shell::Call;
using vt::shell::CommandResult;
using vt::shell::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace vt::files {
// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of CarryRecord. Failed record comparisons then show the three fields in readable form.
void PrintTo(const CarryRecord& r, std::ostream* os) {
  *os << "{done " << r.done << ", tries " << r.tries << ", result " << r.result.dump() << "}";
}
}  // namespace vt::files

namespace {

// A success becomes "<ok>", which equals no error word the tests expect, so a command that wrongly
// succeeds fails the comparison with readable text.
std::string error_of(const CommandResult& r) { return r.ok() ? std::string("<ok>") : r.error(); }
// An error is turned into a JSON string rather than dereferencing a failed result. The comparison
// in the test then fails and shows the error text.
Json json_of(const CommandResult& r) {
  if (!r.ok()) return Json("<error: " + r.error() + ">");
  return r->json();
}

Call call_from(const std::string& window, const std::string& command, Json args = Json::object()) {
  Call c;
  c.command = command;
  c.window = window;
  c.args = std::move(args);
  return c;
}

// Gives a file a large listed size by ftruncate alone, so a file of two gibibytes needs next to no
// disk space. The ASSERT macros need a void function, and a failure here returns from this helper,
// not from the test that called it.
void make_sparse(const fs::path& p, off_t size) {
  fs::create_directories(p.parent_path());
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// Lists paths relative to root, folders marked by a trailing "/", so an empty folder shows up too.
// The list is sorted because directory iteration has no fixed order. A missing root gives an empty
// list.
std::vector<std::string> tree_of(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(fs::relative(it->path(), root).string() + (it->is_directory() ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

// Records the window work the commands ask for.
class FakeWindows : public CarryWindows {
 public:
  // The call is recorded before the answer is chosen, so a refused slug still appears in readers.
  // The plan test relies on this when it expects two calls, with quenlin second.
  bool open_reader(const std::string& slug, const fs::path& copy) override {
    readers.emplace_back(slug, copy);
    return !refuse.count(slug);
  }
  void tell_hub(const std::string& slug) override { told.push_back(slug); }
  void destroy_soon(const std::string& label) override { destroyed_soon.push_back(label); }
  void destroy(const std::string& label) override { destroyed.push_back(label); }

  // Slugs put in here make open_reader answer false, which stands for a reader window that could
  // not be opened.
  std::set<std::string> refuse;
  std::vector<std::pair<std::string, fs::path>> readers;
  std::vector<std::string> told, destroyed_soon, destroyed;
};

// ${XDG_CONFIG_HOME} and ${XDG_DATA_HOME} of a fresh home, with helpers for former apps' folders.
class CarryHome : public ::testing::Test {
 protected:
  fs::path config() const { return dir_.path() / "config"; }
  fs::path data() const { return dir_.path() / "data"; }
  fs::path own_config() const { return config() / "com.veltrane.brevan"; }
  fs::path carried() const { return own_config() / "carried.json"; }
  fs::path carry_dir() const { return data() / "com.veltrane.brevan" / "carry"; }
  // Profiles lie under the data folder, but the old grants below lie under the config folder, so a
  // former app has one folder in each.
  fs::path profile(const std::string& slug) const { return data() / ("com.veltrane." + slug) / "webview"; }
  fs::path old_grants(const std::string& slug) const { return config() / ("com.veltrane." + slug) / "grants.json"; }

  void make_profile(const std::string& slug) { spit(profile(slug) / "localstorage" / "data.db", "storage of " + slug); }

  // The case in which carrying is allowed: suite on, portable off, both home folders known. Tests
  // change one field of it to see what stops the plan.
  CarryPlanInput input() const {
    return CarryPlanInput{true, false, config(), data(), "com.veltrane.brevan"};
  }
  // States made here share windows_, so the recorded window calls add up when a test plans more
  // than once.
  std::shared_ptr<CarryState> plan(const CarryPlanInput& in) { return plan_carry(in, windows_); }
  std::shared_ptr<CarryState> plan() { return plan(input()); }

  // Reads the plan by taking it, which empties it. Ask plan_empty() first, and call this once per
  // state.
  static std::vector<std::string> slugs(CarryState& state) {
    std::vector<std::string> out;
    for (const auto& e : state.take_plan()) out.push_back(e.slug);
    return out;
  }

  TempDir dir_;
  std::shared_ptr<FakeWindows> windows_ = std::make_shared<FakeWindows>();
};

}  // namespace

// ---- planning at start ----

TEST_F(CarryHome, PlanTakesWaitingFormerAppsInOrderWithTheirFolders) {
  // The folders are made in another order than the one expected below, which shows that the order
  // of the plan does not follow their creation.
  for (auto slug : {"ulmaro", "oskelt", "veltrane"}) make_profile(slug);
  auto state = plan();
  EXPECT_FALSE(state->plan_empty());
  EXPECT_EQ(state->carried_path(), carried());
  EXPECT_EQ(state->carry_dir(), carry_dir());
  auto entries = state->take_plan();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], (CarryPlanEntry{"veltrane", profile("veltrane"), old_grants("veltrane")}));
  EXPECT_EQ(entries[1], (CarryPlanEntry{"oskelt", profile("oskelt"), old_grants("oskelt")}));
  EXPECT_EQ(entries[2], (CarryPlanEntry{"ulmaro", profile("ulmaro"), old_grants("ulmaro")}));
  // Taking the plan empties it, yet planned() goes on answering for its slugs. The later commands
  // depend on that, because they check a slug after vt_carry_plan has already taken the entries.
  EXPECT_TRUE(state->take_plan().empty());
  EXPECT_TRUE(state->planned("oskelt"));
  EXPECT_FALSE(state->planned("pardume"));
  // Planning writes nothing and adds no records.
  EXPECT_FALSE(fs::exists(carried()));
  EXPECT_TRUE(state->records().empty());
}

// Each case changes the input or carried.json and names the slugs that should remain. The limit on
// tries shows in two of them: a record with 2 tries is planned again, while those with 3 or 7 are
// left out. In the bad-record case the string "yes" for done voids the whole file, so oskelt is
// planned again although its own record says done.
TEST_F(CarryHome, PlanTable) {
  struct Case {
    std::string name;
    std::function<void(CarryPlanInput&)> change;
    std::string carried_json;  // empty: no file
    std::vector<std::string> want;
  } cases[] = {
      {"all waiting", [](CarryPlanInput&) {}, "", {"veltrane", "oskelt", "pardume"}},
      {"suite off", [](CarryPlanInput& in) { in.suite = false; }, "", {}},
      {"portable", [](CarryPlanInput& in) { in.portable = true; }, "", {}},
      {"no roaming folder", [](CarryPlanInput& in) { in.config_home.reset(); }, "", {}},
      {"no local folder", [](CarryPlanInput& in) { in.data_home.reset(); }, "", {}},
      {"own identifier", [](CarryPlanInput& in) { in.own_id = "com.veltrane.oskelt"; }, "", {"veltrane", "pardume"}},
      {"done", [](CarryPlanInput&) {}, R"({"oskelt": {"done": true, "tries": 1, "result": null}})",
       {"veltrane", "pardume"}},
      {"three tries",
       [](CarryPlanInput&) {},
       R"({"oskelt": {"done": false, "tries": 3}, "pardume": {"done": false, "tries": 7}})",
       {"veltrane"}},
      {"two tries", [](CarryPlanInput&) {}, R"({"oskelt": {"done": false, "tries": 2, "result": {"error": "x"}}})",
       {"veltrane", "oskelt", "pardume"}},
      {"one bad record voids the file",
       [](CarryPlanInput&) {},
       R"({"oskelt": {"done": true, "tries": 1}, "pardume": {"done": "yes", "tries": 1}})",
       {"veltrane", "oskelt", "pardume"}},
  };
  // These profiles are made once and stay for the whole table, so differences between cases come
  // from the input and carried.json alone.
  for (auto slug : {"veltrane", "oskelt", "pardume"}) make_profile(slug);
  // Missing profile: never planned. A profile that is a link: not followed, so not planned.
  fs::create_directories(data() / "com.veltrane.quenlin");
  // A real profile folder under a slug that no case expects. It serves as the target of the link
  // below and also shows that having a profile is not enough to be planned.
  make_profile("elsewhere");
  fs::create_directories(data() / "com.veltrane.ressavo");
  fs::create_directory_symlink(profile("elsewhere"), profile("ressavo"));
  // A file where the profile folder belongs.
  spit(profile("sombrel"), "not a folder");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the case before. Without this, a case with no carried_json would still
    // see the old records. Removing a file that does not exist is no error here.
    fs::remove(carried());
    if (!c.carried_json.empty()) spit(carried(), c.carried_json);
    CarryPlanInput in = input();
    c.change(in);
    auto state = plan(in);
    // Has to come before slugs(), which takes the entries and would leave the plan empty in every
    // case.
    EXPECT_EQ(state->plan_empty(), c.want.empty());
    EXPECT_EQ(slugs(*state), c.want);
    EXPECT_EQ(state->records().count("quenlin"), 0u);
  }
}

TEST_F(CarryHome, WithoutARoamingFolderNothingIsEverSaved) {
  CarryPlanInput in = input();
  in.config_home.reset();
  auto state = plan(in);
  EXPECT_FALSE(state->carried_path());
  // change_record makes the record if there is none, so the count goes from 0 to 1 in memory even
  // though there is no path to save it to.
  state->change_record("oskelt", [](CarryRecord& r) { r.tries = 1; });
  EXPECT_EQ(state->records().at("oskelt").tries, 1u);
  EXPECT_FALSE(fs::exists(carried()));
}

// ---- carried.json ----

TEST(CarriedJson, WritesRecordFieldsInOrderAndSortedObjectsInsideResults) {
  // The result is given with "page" before "grants" and "ls" before "dbs", so the sorted output
  // cannot come from the input order. The record's own fields are not sorted: "tries" stands
  // before "result".
  CarryRecords records;
  records["oskelt"] = CarryRecord{true, 2, Json::parse(R"({"page": {"ls": 3, "dbs": [], "lsKept": 1}, "grants": 4})")};
  records["pardume"] = CarryRecord{false, 1, Json{{"error", "too_big"}}};
  // Any slug can be a key, and a null result is written out as null rather than left out.
  records["unknown-slug"] = CarryRecord{false, 0, nullptr};
  std::string text = encode_carried(records);
  EXPECT_EQ(text,
            "{\n"
            "  \"oskelt\": {\n"
            "    \"done\": true,\n"
            "    \"tries\": 2,\n"
            "    \"result\": {\n"
            "      \"grants\": 4,\n"
            "      \"page\": {\n"
            "        \"dbs\": [],\n"
            "        \"ls\": 3,\n"
            "        \"lsKept\": 1\n"
            "      }\n"
            "    }\n"
            "  },\n"
            "  \"pardume\": {\n"
            "    \"done\": false,\n"
            "    \"tries\": 1,\n"
            "    \"result\": {\n"
            "      \"error\": \"too_big\"\n"
            "    }\n"
            "  },\n"
            "  \"unknown-slug\": {\n"
            "    \"done\": false,\n"
            "    \"tries\": 0,\n"
            "    \"result\": null\n"
            "  }\n"
            "}\n");
  // Reading the text back must give equal records, so nothing is lost between one start and the
  // next.
  auto back = parse_carried(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, records);
}

// Shows where the reader is lenient and where it is not. The tries must fit 32 unsigned bits:
// 4294967295 passes, 4294967296 does not. Unknown fields are ignored and result may be any JSON
// value or missing, but done and tries are required with the right type. A slug that appears twice
// is accepted, while a known field repeated inside one record is refused, as are a byte order mark
// and text after the closing brace.
TEST(CarriedJson, ReadsStrictly) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {R"({})", true},
      {R"({"oskelt": {"done": false, "tries": 0}})", true},
      {R"({"oskelt": {"done": false, "tries": 4294967295, "extra": [1, 2]}})", true},
      {R"({"oskelt": {"done": false, "tries": 1}, "oskelt": {"done": true, "tries": 2}})", true},  // the later one
      {R"({"x": {"done": true, "tries": 1, "result": 5}})", true},
      {R"([])", false},
      {R"({"oskelt": []})", false},
      {R"({"oskelt": {"done": false}})", false},
      {R"({"oskelt": {"tries": 1}})", false},
      {R"({"oskelt": {"done": 1, "tries": 1}})", false},
      {R"({"oskelt": {"done": false, "tries": -1}})", false},
      {R"({"oskelt": {"done": false, "tries": 1.5}})", false},
      {R"({"oskelt": {"done": false, "tries": 4294967296}})", false},
      {R"({"oskelt": {"done": false, "tries": "1"}})", false},
      {R"({"oskelt": {"done": false, "done": false, "tries": 1}})", false},
      {R"({"oskelt": {"done": false, "tries": 1, "result": 1, "result": 2}})", false},
      {"\xEF\xBB\xBF{}", false},
      {R"({} x)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_carried(c.text).ok(), c.valid);
  }
  // The table checks just that a repeated slug parses. Here the values are checked too: the second
  // record replaces the first as a whole, and its missing result reads as null.
  auto later = parse_carried(R"({"oskelt": {"done": false, "tries": 1}, "oskelt": {"done": true, "tries": 2}})");
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->at("oskelt"), (CarryRecord{true, 2, nullptr}));
}

TEST(CarriedJson, SavedThroughTheAtomicWriteWithItsFolderMade) {
  TempDir dir;
  fs::path path = dir.path() / "made" / "carried.json";
  CarryRecords records{{"oskelt", CarryRecord{false, 1, nullptr}}};
  // The folder "made" does not exist yet, so saving has to create it. The check for leftovers
  // makes sure the temporary file of the atomic write is gone afterwards.
  save_carried(path, records);
  EXPECT_EQ(read_carried(path), records);
  EXPECT_THAT(temp_leftovers(path.parent_path()), IsEmpty());
  save_carried(std::nullopt, records);  // no path: nothing, no failure
  // JSON that breaks off in the middle. read_carried answers with an empty map here and for a
  // missing file, so a caller cannot tell the two from having no records.
  spit(path, "{\"oskelt\": ");
  EXPECT_TRUE(read_carried(path).empty());
  EXPECT_TRUE(read_carried(dir.path() / "missing.json").empty());
}

// ---- profile copy ----

TEST(CopyProfile, CopiesFilesAndFoldersButNotSkippedNamesLinksOrSpecialFiles) {
  // Names are compared with their letter case and at each depth: "cache" is copied, "Cache" is
  // not, even under deep/er. LOCK is left out both as a file and as a folder. A folder whose
  // contents were all skipped is still made, which is why deep/er/ is expected with nothing in it.
  TempDir dir;
  fs::path from = dir.path() / "profile";
  spit(from / "localstorage" / "veltrane_localhost.sqlite3", "ls");
  spit(from / "databases" / "indexeddb" / "v1" / "db.sqlite3", std::string(100000, 'x'));
  spit(from / "cache" / "kept.txt", "lower-case cache is copied");
  spit(from / "Cache" / "dropped.txt", "cache");
  spit(from / "deep" / "er" / "Cache" / "dropped.txt", "cache at depth");
  spit(from / "deep" / "er" / "LOCK", "lock file at depth");
  fs::create_directories(from / "deep" / "LOCK");
  spit(from / "deep" / "LOCK" / "inside.txt", "a folder named LOCK");
  spit(from / "WebKitCache" / "x", "x");
  spit(from / "Service Worker" / "x", "x");
  spit(from / "Code Cache" / "x", "x");
  spit(dir.path() / "outside" / "secret.txt", "outside the profile");
  fs::create_symlink(dir.path() / "outside" / "secret.txt", from / "link-to-file");
  fs::create_directory_symlink(dir.path() / "outside", from / "link-to-folder");
  // Opening a FIFO for reading blocks until someone writes to it, so a copy that opened entries
  // before looking at their type would hang here.
  ASSERT_EQ(::mkfifo((from / "fifo").c_str(), 0600), 0);
  ::chmod((from / "localstorage" / "veltrane_localhost.sqlite3").c_str(), 0644);

  std::uint64_t count = 0;
  fs::path to = dir.path() / "copies" / "oskelt";
  Status s = copy_profile(from, to, count);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_THAT(tree_of(to), ElementsAre("cache/", "cache/kept.txt", "databases/", "databases/indexeddb/",
                                       "databases/indexeddb/v1/", "databases/indexeddb/v1/db.sqlite3", "deep/",
                                       "deep/er/", "localstorage/", "localstorage/veltrane_localhost.sqlite3"));
  EXPECT_EQ(slurp(to / "databases" / "indexeddb" / "v1" / "db.sqlite3"), std::string(100000, 'x'));
  // Bytes of the copied files alone: 2 for "ls", 100000 for the database and 26 for the text in
  // cache/kept.txt. Skipped files add nothing.
  EXPECT_EQ(count, 2u + 100000u + 26u);
  // The top folder of the copy is open to its owner alone, mode 0700, and copied files keep their
  // modification time.
  EXPECT_EQ(fs::status(to).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::last_write_time(to / "cache" / "kept.txt"), fs::last_write_time(from / "cache" / "kept.txt"));
}

// The limit applies to what would be copied, not to the size of the source. One byte more than the
// limit inside Cache does not matter, because that folder is skipped, and the count ends at the 10
// bytes of a.txt.
TEST(CopyProfile, StopsPastTwoGibibytesOfCountedData) {
  TempDir dir;
  fs::path from = dir.path() / "profile";
  // Sparse files: their listed size counts, without the disk holding it.
  make_sparse(from / "Cache" / "huge.bin", static_cast<off_t>(kCarryCopyLimit) + 1);
  spit(from / "a.txt", std::string(10, 'a'));
  std::uint64_t count = 0;
  Status fits = copy_profile(from, dir.path() / "fits", count);
  ASSERT_TRUE(fits.ok()) << fits.error();
  EXPECT_EQ(count, 10u);

  // The limit minus 9, plus the 10 bytes of a.txt, gives the limit plus 1, the smallest total that
  // must fail.
  make_sparse(from / "z.bin", static_cast<off_t>(kCarryCopyLimit) - 9);  // with a.txt: one byte over
  // The count is passed by reference and still holds 10 from the first copy, so it is set back
  // before the next one.
  count = 0;
  Status over = copy_profile(from, dir.path() / "over", count);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "too_big");
  // The file that does not fit must not be found in the target, so the size has to stop the copy
  // without leaving that file behind.
  EXPECT_FALSE(fs::exists(dir.path() / "over" / "z.bin"));
}

TEST(CopyProfile, RefusesASourceThatIsALinkOrMissing) {
  TempDir dir;
  spit(dir.path() / "real" / "a.txt", "a");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
  std::uint64_t count = 0;
  // The folder behind the link is readable and would copy well. It is refused because the source
  // itself is a link.
  EXPECT_FALSE(copy_profile(dir.path() / "linked", dir.path() / "to1", count).ok());
  Status missing = copy_profile(dir.path() / "missing", dir.path() / "to2", count);
  ASSERT_FALSE(missing.ok());
  // The system's own text, with no code word in front.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// ---- grants merge ----

TEST(MergeOldGrants, AppendsOnlyItsOwnKeysUpToTheCaps) {
  // With 995 files present and room for 1000, five of the old files fit. /now/3 is a duplicate,
  // and the paths with a trailing slash, ".." or no leading slash are dropped. Capital.dwg, a, b,
  // c and d fill the room, so e and f are left out. Two of the three folders are new, which makes
  // 7 added.
  GrantList list;
  for (int i = 0; i < 995; ++i) list.files.push_back("/now/" + std::to_string(i));
  list.dirs = {"/now/folder"};
  GrantList old;
  old.files = {"/now/3",  // already granted
               "/old/with-slash/", "/old/../x", "relative/a", "/old/Capital.dwg", "/old/a",
               "/old/a",  // twice: the second is granted by then
               "/old/b", "/old/c", "/old/d", "/old/e", "/old/f"};
  old.dirs = {"/old/plans", "/now/folder", "/old//double"};
  std::size_t added = merge_old_grants(list, old);
  ASSERT_EQ(list.files.size(), kMaxFileGrants);
  EXPECT_THAT(std::vector<std::string>(list.files.end() - 5, list.files.end()),
              ElementsAre("/old/Capital.dwg", "/old/a", "/old/b", "/old/c", "/old/d"));
  // Old grants go to the end and push nothing out, so grants the user has now outlast those of a
  // former app.
  EXPECT_EQ(list.files.front(), "/now/0");
  // "/old//double" is its own key here: a doubled separator stays in the text.
  EXPECT_THAT(list.dirs, ElementsAre("/now/folder", "/old/plans", "/old//double"));
  EXPECT_EQ(added, 7u);

  // Folders have their own cap, reached at 100. A full list takes nothing more, and the return
  // value counts what was really added, here 0.
  GrantList full;
  for (int i = 0; i < 100; ++i) full.dirs.push_back("/d/" + std::to_string(i));
  EXPECT_EQ(merge_old_grants(full, GrantList{{}, {"/old/plans"}, {}}), 0u);
}

// ---- the commands ----

class CarryCommands : public CarryHome {
 protected:
  // Sets up three outcomes: oskelt copies and opens, pardume is too big to copy, and quenlin
  // copies but its reader window is refused. The plan is made here, before the test body runs, so
  // a test that writes carried.json itself has to plan again.
  CarryCommands() {
    make_profile("oskelt");
    make_profile("pardume");
    make_sparse(profile("pardume") / "z.bin", static_cast<off_t>(kCarryCopyLimit));  // over with data.db
    make_profile("quenlin");
    windows_->refuse.insert("quenlin");
    state_ = plan();
  }
  // Built without a store path. The test that checks the saved grants makes its own Grants with a
  // file behind it.
  Grants grants_{std::nullopt, {}};
  std::shared_ptr<CarryState> state_;
};

// Plan, take and done are accepted from the window "main", and put from the window "carry-" plus
// the very slug it reports. Slugs are compared exactly, so OSKELT and ../oskelt fail before they
// could become part of a path. Each refusal gives the same error word, so the caller does not
// learn which check failed.
TEST_F(CarryCommands, RefusalsAreTheBareNotAllowed) {
  struct Case {
    std::string window, command;
    Json args;
  } cases[] = {
      {"app-oskelt-1", "vt_carry_plan", Json::object()},
      {"carry-oskelt", "vt_carry_plan", Json::object()},
      {"app-oskelt-1", "vt_carry_take", {{"slug", "oskelt"}}},
      {"carry-oskelt", "vt_carry_take", {{"slug", "oskelt"}}},
      {"main", "vt_carry_take", {{"slug", "grants:oskelt"}}},  // the hand-over map's other keys
      {"main", "vt_carry_take", {{"slug", "ulmaro"}}},         // not planned
      {"carry-oskelt", "vt_carry_put", {{"slug", "pardume"}, {"data", "{}"}}},
      {"main", "vt_carry_put", {{"slug", "oskelt"}, {"data", "{}"}}},
      {"carry-oskelt-1", "vt_carry_put", {{"slug", "oskelt"}, {"data", "{}"}}},
      {"app-oskelt-1", "vt_carry_done", {{"slug", "oskelt"}, {"ok", true}, {"result", nullptr}}},
      {"carry-oskelt", "vt_carry_done", {{"slug", "oskelt"}, {"ok", true}, {"result", nullptr}}},
      {"main", "vt_carry_done", {{"slug", "brevan"}, {"ok", true}, {"result", nullptr}}},
      {"main", "vt_carry_done", {{"slug", "OSKELT"}, {"ok", true}, {"result", nullptr}}},
      {"main", "vt_carry_done", {{"slug", "../oskelt"}, {"ok", false}, {"result", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window + " " + c.command + " " + c.args.dump());
    Call call = call_from(c.window, c.command, c.args);
    // Picks the function by the command's name. Done has a different signature, since it alone
    // needs the grants.
    CommandResult r = c.command == "vt_carry_plan"   ? vt_carry_plan(*state_, call)
                      : c.command == "vt_carry_take" ? vt_carry_take(*state_, call)
                      : c.command == "vt_carry_put"  ? vt_carry_put(*state_, call)
                                                     : vt_carry_done(*state_, grants_, call);
    EXPECT_EQ(error_of(r), "not_allowed");
  }
  // None of them touched anything.
  EXPECT_FALSE(state_->plan_empty());
  EXPECT_FALSE(fs::exists(carried()));
  EXPECT_TRUE(windows_->readers.empty());
  EXPECT_TRUE(windows_->destroyed.empty());
  EXPECT_TRUE(windows_->told.empty());
}

TEST_F(CarryCommands, PlanCopiesEachProfileOpensItsReaderAndCountsATry) {
  CommandResult r = vt_carry_plan(*state_, call_from("main", "vt_carry_plan"));
  // The answer lists just the apps whose reader is on its way, so the main window does not wait
  // for data that cannot arrive.
  EXPECT_EQ(json_of(r), Json({"oskelt"}));  // pardume failed to copy, quenlin's reader failed
  ASSERT_EQ(windows_->readers.size(), 2u);
  EXPECT_EQ(windows_->readers[0], std::make_pair(std::string("oskelt"), carry_dir() / "oskelt"));
  EXPECT_EQ(windows_->readers[1].first, "quenlin");
  EXPECT_EQ(slurp(carry_dir() / "oskelt" / "localstorage" / "data.db"), "storage of oskelt");
  // Two failures, two outcomes on disk: a copy that failed is removed, while a finished copy whose
  // reader did not open is left in place.
  EXPECT_FALSE(fs::exists(carry_dir() / "pardume"));
  EXPECT_TRUE(fs::exists(carry_dir() / "quenlin"));  // stays until the next try

  CarryRecords saved = read_carried(carried());
  // Memory and file must agree after the command, since the next start knows no more than the
  // file.
  EXPECT_EQ(saved, state_->records());
  EXPECT_EQ(saved.at("oskelt"), (CarryRecord{false, 1, nullptr}));
  // A try is counted even when the copy fails, so a profile that is too big is given up after
  // three starts instead of being tried at each one. The reason is kept in the result.
  EXPECT_EQ(saved.at("pardume"), (CarryRecord{false, 1, Json{{"error", "too_big"}}}));
  EXPECT_EQ(saved.at("quenlin"), (CarryRecord{false, 1, nullptr}));

  // The first call took the plan, so a second one, for instance after a page reload, finds nothing
  // to do and leaves the tries at 1.
  EXPECT_EQ(json_of(vt_carry_plan(*state_, call_from("main", "vt_carry_plan"))), Json::array());
  EXPECT_EQ(read_carried(carried()).at("oskelt").tries, 1u);
}

TEST_F(CarryCommands, ALeftoverCopyIsReplacedAndTriesAddUpAcrossStarts) {
  // The copy folder must be replaced, not written over: stale.txt is not in the profile and would
  // otherwise survive among the fresh files.
  spit(carry_dir() / "oskelt" / "stale.txt", "from an earlier start");
  spit(carried(), R"({"oskelt": {"done": false, "tries": 2, "result": {"error": "timeout"}},
                      "other": {"done": true, "tries": 9}})");
  // The fixture planned before carried.json was written, so a new state is needed to read the 2
  // tries.
  state_ = plan();
  ASSERT_TRUE(vt_carry_plan(*state_, call_from("main", "vt_carry_plan")).ok());
  EXPECT_FALSE(fs::exists(carry_dir() / "oskelt" / "stale.txt"));
  auto saved = read_carried(carried());
  EXPECT_EQ(saved.at("oskelt").tries, 3u);
  // Starting another try leaves the last result in place. It is replaced when vt_carry_done
  // reports a new one.
  EXPECT_EQ(saved.at("oskelt").result, Json::parse(R"({"error": "timeout"})"));
  EXPECT_EQ(saved.at("other"), (CarryRecord{true, 9, nullptr}));  // not a former app: kept as read
  // The try just made was the third, so oskelt drops out of the next plan. The other two stand at
  // 1 and stay in it.
  EXPECT_EQ(slugs(*plan()), (std::vector<std::string>{"pardume", "quenlin"}));
}

TEST_F(CarryCommands, PutHandsTheDataToTheHubOnce) {
  ASSERT_TRUE(vt_carry_plan(*state_, call_from("main", "vt_carry_plan")).ok());
  // Put is called from the reader window that it closes, so the window goes through destroy_soon.
  // Done is called from the main window and uses destroy at once.
  CommandResult put = vt_carry_put(*state_, call_from("carry-oskelt", "vt_carry_put",
                                                       {{"slug", "oskelt"}, {"data", R"({"ls":{},"dbs":[]})"}}));
  EXPECT_EQ(json_of(put), Json(nullptr));
  EXPECT_THAT(windows_->told, ElementsAre("oskelt"));
  EXPECT_THAT(windows_->destroyed_soon, ElementsAre("carry-oskelt"));

  Call take = call_from("main", "vt_carry_take", {{"slug", "oskelt"}});
  // The data comes back as the same string that was put, not as parsed JSON. Taking it removes it,
  // so the second take gives null.
  EXPECT_EQ(json_of(vt_carry_take(*state_, take)), Json(R"({"ls":{},"dbs":[]})"));
  EXPECT_EQ(json_of(vt_carry_take(*state_, take)), Json(nullptr));
  // A planned app with nothing put yet, and one whose copy failed.
  EXPECT_EQ(json_of(vt_carry_take(*state_, call_from("main", "vt_carry_take", {{"slug", "quenlin"}}))), Json(nullptr));
  // A planned slug without data answers null, not "not_allowed". The main window can therefore ask
  // again without handling an error.
  EXPECT_EQ(json_of(vt_carry_take(*state_, call_from("main", "vt_carry_take", {{"slug", "pardume"}}))), Json(nullptr));
}

TEST_F(CarryCommands, DoneTakesOverOldGrantsRecordsAndCleansUp) {
  const fs::path store = dir_.path() / "hub-grants.json";
  Grants grants(store, {});
  grants.update([](GrantList& l) {
    for (int i = 0; i < 995; ++i) l.files.push_back("/now/" + std::to_string(i));
    return true;
  });
  // Of these, 5 files and 1 folder can be merged: the store holds 995 files and takes 1000,
  // "/old/plans/" is dropped for its trailing slash, and document grants are not carried at all.
  // That gives the 6 expected in the record.
  GrantList old;
  for (int i = 0; i < 10; ++i) old.files.push_back("/old/" + std::to_string(i));
  old.dirs = {"/old/plans", "/old/plans/"};
  old.docs = {DocGrant{"abcd", "uri", "name", false}};
  // Written after the fixture made its plan, so the plan holds the path alone and the grants are
  // read later.
  spit(old_grants("oskelt"), encode_grant_list(old));

  ASSERT_TRUE(vt_carry_plan(*state_, call_from("main", "vt_carry_plan")).ok());
  Json page = Json::parse(
      R"({"ls": 2, "lsKept": 1, "dbs": [{"name": "work", "added": 3, "kept": 0, "skippedStores": []}]})");
  CommandResult done = vt_carry_done(*state_, grants, call_from("main", "vt_carry_done",
                                                                {{"slug", "oskelt"}, {"ok", true}, {"result", page}}));
  EXPECT_EQ(json_of(done), Json(nullptr));

  GrantList now = grants.snapshot();
  EXPECT_EQ(now.files.size(), 1000u);
  EXPECT_EQ(now.files.back(), "/old/4");
  EXPECT_THAT(now.dirs, ElementsAre("/old/plans"));
  EXPECT_TRUE(now.docs.empty());
  auto stored = parse_grant_list(slurp(store));
  ASSERT_TRUE(stored.ok());
  // The merged list must be in the store file by the time done answers, not just in memory.
  EXPECT_EQ(*stored, now);

  // The page's report is wrapped, not stored as it came: "grants" holds the number merged and
  // "page" the report itself. The try counted by vt_carry_plan stays at 1.
  CarryRecord want{true, 1, Json{{"grants", 6}, {"page", page}}};
  EXPECT_EQ(read_carried(carried()).at("oskelt"), want);
  EXPECT_NE(slurp(carried()).find("\"grants\": 6,\n      \"page\""), std::string::npos);
  EXPECT_FALSE(fs::exists(carry_dir() / "oskelt"));
  EXPECT_THAT(windows_->destroyed, ElementsAre("carry-oskelt"));

  // The grants' path is handed over once: a second report merges nothing.
  ASSERT_TRUE(vt_carry_done(*state_, grants, call_from("main", "vt_carry_done",
                                                       {{"slug", "oskelt"}, {"ok", true}, {"result", page}}))
                  .ok());
  // The second report replaces the first result, so the recorded number falls from 6 to 0 although
  // the grants merged before remain.
  EXPECT_EQ(read_carried(carried()).at("oskelt").result.at("grants"), 0);
}

TEST_F(CarryCommands, AFailedCarryTakesNoGrantsButStillCleansUp) {
  GrantList old;
  old.files = {"/old/a"};
  spit(old_grants("oskelt"), encode_grant_list(old));
  ASSERT_TRUE(vt_carry_plan(*state_, call_from("main", "vt_carry_plan")).ok());
  Json why = {{"error", "timeout"}};
  // With ok false the old grants are left unread, but the copy and the window go away as after a
  // success. The record keeps done false and 1 try, which is what lets the next start plan it
  // again.
  ASSERT_TRUE(vt_carry_done(*state_, grants_, call_from("main", "vt_carry_done",
                                                        {{"slug", "oskelt"}, {"ok", false}, {"result", why}}))
                  .ok());
  EXPECT_TRUE(grants_.snapshot().files.empty());
  EXPECT_EQ(read_carried(carried()).at("oskelt"), (CarryRecord{false, 1, Json{{"grants", 0}, {"page", why}}}));
  EXPECT_FALSE(fs::exists(carry_dir() / "oskelt"));
  EXPECT_THAT(windows_->destroyed, ElementsAre("carry-oskelt"));
  // Planned again at the next start.
  EXPECT_EQ(slugs(*plan()), (std::vector<std::string>{"oskelt", "pardume", "quenlin"}));
}

TEST_F(CarryCommands, MissingOrInvalidOldGrantsStillCountAsDone) {
  ASSERT_TRUE(vt_carry_plan(*state_, call_from("main", "vt_carry_plan")).ok());
  // oskelt has no grants.json; quenlin's is invalid; a missing result reads as null.
  spit(old_grants("quenlin"), R"({"files": ["/a"], "dirs": [], "files": []})");
  for (std::string slug : {"oskelt", "quenlin"}) {
    Call done = call_from("main", "vt_carry_done", {{"slug", slug}, {"ok", true}});
    ASSERT_TRUE(vt_carry_done(*state_, grants_, done).ok());
    EXPECT_EQ(read_carried(carried()).at(slug), (CarryRecord{true, 1, Json{{"grants", 0}, {"page", nullptr}}}));
  }
  EXPECT_TRUE(grants_.snapshot().files.empty());
  // A former app that was never planned may still be reported done; it just merges nothing.
  Call never_planned = call_from("main", "vt_carry_done", {{"slug", "ulmaro"}, {"ok", true}});
  ASSERT_TRUE(vt_carry_done(*state_, grants_, never_planned).ok());
  EXPECT_TRUE(read_carried(carried()).at("ulmaro").done);
  EXPECT_TRUE(plan()->planned("pardume"));
  // Each plan() reads carried.json afresh: oskelt is now done and left out, while pardume has one
  // failed try and is still planned.
  EXPECT_FALSE(plan()->planned("oskelt"));
}

TEST_F(CarryHome, WithoutACarryFolderTriesAreCountedButNothingIsCopied) {
  make_profile("oskelt");
  auto planned = plan();
  auto entries = planned->take_plan();
  // Built by hand, because the fixture's plan would supply a carry folder. The entries come from a
  // real plan, and the folder for copies is left unset.
  CarryState state(carried(), std::nullopt, entries, {}, windows_);
  EXPECT_EQ(json_of(vt_carry_plan(state, call_from("main", "vt_carry_plan"))), Json::array());
  EXPECT_EQ(read_carried(carried()).at("oskelt").tries, 1u);
  EXPECT_TRUE(windows_->readers.empty());
}
