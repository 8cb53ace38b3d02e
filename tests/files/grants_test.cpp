/*
 * Checks the grant list on its own: which paths it lets through, how granting changes it, and how
 * it is stored as JSON. Most paths here are made up and need not exist, since the decision
 * compares text. Some tests grant through the public functions, which turn a path into its key
 * first; others seed the list directly to get entries that granting would not produce. The storage
 * tests use a temporary folder and look at the exact bytes, at what the parser takes and refuses,
 * and at what remains after a bad file, a failed save or grants from several threads.
 */
#include "files/grants.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "files/path_key.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace vt::files;
using vt::files::testing::slurp;
using vt::files::testing::spit;
using vt::files::testing::TempDir;
using vt::files::testing::temp_leftovers;

namespace {

// Builds a list exactly as given, without the key step of the granting functions, so tests can
// hold trailing slashes, duplicates or "/".
GrantList list_of(std::vector<std::string> files, std::vector<std::string> dirs, std::vector<DocGrant> docs = {}) {
  return GrantList{std::move(files), std::move(dirs), std::move(docs)};
}

}  // namespace

// ---- grant_allows and grant_gate ----

TEST(GrantAllows, FileSystemPaths) {
  Grants g(std::nullopt, {});
  grant_folder(g, "/x/plans/");  // stored as its key
  grant_file(g, "/y/A.dwg");
  ASSERT_EQ(g.snapshot().dirs, std::vector<std::string>{"/x/plans"});

  // A folder entry matches itself or a path that goes on with "/", so "/x/plansold" fails though
  // it shares the letters. A "." below a granted folder is accepted, but a file has to match its
  // whole key, so "/y/./A.dwg" fails; ".." is refused in both. The lock suffix is taken off once,
  // in either case: "/y/A.dwg.vtlock.vtlock" leaves "/y/A.dwg.vtlock", which is not granted. The
  // explicit lengths 9 and 12 keep the embedded zero byte in the string.
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {"/x/plans", true},
      {"/x/plans/", true},
      {"/x/plans/site/a.dwg", true},
      {"/x/plans/./a.dwg", true},
      {"/x/PLANS/a.dwg", false},  // case matters on this file system
      {"/x/Plans", false},
      {"/x/plansold/a.dwg", false},
      {"/x/plansold", false},
      {"/x/plans\\a.dwg", false},  // a backslash does not separate
      {"/x/plans/../etc/passwd", false},
      {"/x/plans/..", false},
      {"/x//plans/a.dwg", false},
      {"x/plans/a.dwg", false},
      {"", false},
      {"/y/A.dwg", true},
      {"/y/A.dwg/", true},
      {"/y/a.dwg", false},
      {"/y//A.dwg", false},
      {"/y/./A.dwg", false},
      {"/y/z/../A.dwg", false},
      {"/y/B.dwg", false},
      {"/y", false},
      // the lock-file rule
      {"/y/A.dwg.vtlock", true},
      {"/y/A.dwg.VTLOCK", true},
      {"/y/A.dwg.vtlock.vtlock", false},
      {"/y/B.dwg.vtlock", false},
      {"/y/A.dw.vtlock", false},
      {"/y/.vtlock", false},
      {"/x/plans/.vtlock", true},  // inside a granted folder anyway
      {std::string("/y/A.dwg\0", 9), false},
      {std::string("/x/plans/a\0b", 12), false},
      {"/x/plans/\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(grant_allows(g, c.path), c.want) << "path: " << c.path;
}

// The list is seeded directly because grant_file ignores "/", which has no key.
TEST(GrantAllows, LockRuleNeedsANameBeforeTheSuffix) {
  // "/.vtlock" stripped of its suffix is "/", which a stored entry could equal byte for byte.
  Grants g(std::nullopt, list_of({"/"}, {}));
  EXPECT_FALSE(grant_allows(g, "/.vtlock"));
}

TEST(GrantAllows, StoredEntriesCompareByteForByte) {
  // Entries read from the file are not re-keyed: an entry with a trailing "/" needs "//".
  Grants g(std::nullopt, list_of({}, {"/srv/"}));
  EXPECT_FALSE(grant_allows(g, "/srv/a"));
  // The match is the entry, then "/", then the rest: "/srv/" + "/" + "a".
  EXPECT_TRUE(grant_allows(g, "/srv//a"));
}

TEST(GrantAllows, DocumentPaths) {
  Grants g(std::nullopt, list_of({}, {},
                                 {{"3F", "content://a", "plan", false},
                                  {"AB", "content://b", "set", true},
                                  {"3F", "content://c", "again", true}}));
  // The last field of a grant tells a folder from a single document: a single one allows exactly
  // one name after the key, a folder allows deeper paths. 3F is listed twice, first as a document,
  // so "/3F/a/b" is refused although the later entry is a folder. Unlike file system folders, a
  // document path may not contain a "." step.
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {"vt-doc:/3F/plan.dwg", true},
      {"vt-doc:/3F/other-name.dwg", true},  // the name is not compared
      {"vt-doc:/3f/plan.dwg", false},       // keys compare case-sensitively
      {"vt-doc:/3F", false},
      {"vt-doc:/3F/", false},
      {"vt-doc:/3F//x", false},
      {"vt-doc:/3F/a/b", false},  // the first grant of the key decides
      {"vt-doc:/AB/a/b", true},
      {"vt-doc:/AB/a/../b", false},
      {"vt-doc:/AB/a/./b", false},
      {"vt-doc:/AB/a\\b", false},
      {std::string("vt-doc:/AB/a\0b", 14), false},
      {"vt-doc:/zz/plan.dwg", false},
      {"vt-doc://plan.dwg", false},
      {"VT-DOC:/3F/plan.dwg", false},
  };
  for (const auto& c : cases) EXPECT_EQ(grant_allows(g, c.path), c.want) << "path: " << c.path;
}

TEST(GrantGate, AnswersThePathUnchangedOrTheRefusal) {
  Grants g(std::nullopt, list_of({}, {"/x/plans"}));
  // The doubled slash, the "." and the trailing slash all come back as they were, so the gate only
  // decides and callers go on with the path they passed in.
  auto ok = grant_gate(g, "/x/plans//a/./b/");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "/x/plans//a/./b/");
  auto refused = grant_gate(g, "/x/plansold");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "not_allowed: the app can reach only files you opened or saved, or folders you chose");
}

// ---- granting ----

TEST(Grants, PathsWithoutAKeyAreIgnored) {
  TempDir dir;
  Grants g(dir.path() / "grants.json", {});
  // One path for each reason to have no key: relative, the root, a ".." step, empty, and a
  // backslash form without a leading slash.
  for (const char* p : {"rel/a.dwg", "/", "/x/../a", "", "C:\\a"}) {
    grant_file(g, p);
    grant_folder(g, p);
  }
  EXPECT_EQ(g.snapshot(), GrantList{});
  // An ignored grant does not save either, unlike repeating a valid one, which does write the
  // file.
  EXPECT_FALSE(fs::exists(dir.path() / "grants.json"));
}

TEST(Grants, FileCapAndMoveToFront) {
  Grants g(std::nullopt, {});
  // The loop makes 1001 grants, numbered 0 to 1000, one more than the cap. New entries go to the
  // front, so the list is cut at the back.
  for (int i = 0; i <= 1000; ++i) grant_file(g, "/f/" + std::to_string(i));
  auto files = g.snapshot().files;
  ASSERT_EQ(files.size(), kMaxFileGrants);
  EXPECT_EQ(files.front(), "/f/1000");
  EXPECT_EQ(files.back(), "/f/1");  // "/f/0", the oldest, fell out
  EXPECT_FALSE(grant_allows(g, "/f/0"));

  // Granting an entry again moves it to the front without adding a second one, so "/f/1000" slips
  // to index 1 and nothing falls out.
  grant_file(g, "/f/500/");  // same key as "/f/500"
  files = g.snapshot().files;
  EXPECT_EQ(files.size(), kMaxFileGrants);
  EXPECT_EQ(files.front(), "/f/500");
  EXPECT_EQ(std::count(files.begin(), files.end(), "/f/500"), 1);
  EXPECT_EQ(files[1], "/f/1000");
}

TEST(Grants, FolderCap) {
  Grants g(std::nullopt, {});
  // This makes 101 grants against a cap of 100, so "/d/0" is dropped and "/d/1" is the oldest
  // left.
  for (int i = 0; i <= 100; ++i) grant_folder(g, "/d/" + std::to_string(i));
  auto dirs = g.snapshot().dirs;
  ASSERT_EQ(dirs.size(), kMaxFolderGrants);
  EXPECT_EQ(dirs.front(), "/d/100");
  EXPECT_FALSE(grant_allows(g, "/d/0/x"));
  EXPECT_TRUE(grant_allows(g, "/d/1/x"));
}

TEST(Grants, ListsReadOverTheCapStayUntilTheNextGrantOfThatKind) {
  GrantList big;
  for (int i = 0; i < 1005; ++i) big.files.push_back("/f/" + std::to_string(i));
  for (int i = 0; i < 105; ++i) big.dirs.push_back("/d/" + std::to_string(i));
  Grants g(std::nullopt, big);
  // The caps are applied when a grant of the same kind is added, not when a list is taken over.
  // This folder grant cuts 105 folders plus the new one to the cap and leaves the 1005 files alone
  // until a file is granted.
  grant_folder(g, "/new");
  EXPECT_EQ(g.snapshot().files.size(), 1005u);
  EXPECT_EQ(g.snapshot().dirs.size(), kMaxFolderGrants);
  grant_file(g, "/new-file");
  EXPECT_EQ(g.snapshot().files.size(), kMaxFileGrants);
}

TEST(Grants, OpenedSheetSetGrantsItsFolder) {
  // Opening a sheet set also grants the folder that holds it. The extension is compared without
  // regard to case and must match in full, so ".vtsheet" and ".vtsheetsx" grant the file alone. A
  // path without a key grants neither the file nor its folder.
  struct Case {
    std::string path;
    std::vector<std::string> files, dirs;
  } cases[] = {
      {"/d/Sets/Tower.VTSHEETS", {"/d/Sets/Tower.VTSHEETS"}, {"/d/Sets"}},
      {"/d/Sets/Tower.vtsheets", {"/d/Sets/Tower.vtsheets"}, {"/d/Sets"}},
      {"/d/Sets/a.b.vtsheets", {"/d/Sets/a.b.vtsheets"}, {"/d/Sets"}},
      {"/d/Sets/.vtsheets", {"/d/Sets/.vtsheets"}, {}},  // only a leading dot: no extension
      {"/d/Sets/Tower.vtsheet", {"/d/Sets/Tower.vtsheet"}, {}},
      {"/d/Sets/Tower.vtsheetsx", {"/d/Sets/Tower.vtsheetsx"}, {}},
      {"/d/Sets/Tower.dwg", {"/d/Sets/Tower.dwg"}, {}},
      {"/Tower.vtsheets", {"/Tower.vtsheets"}, {}},  // "/" has no key
      {"rel/Tower.vtsheets", {}, {}},
      {"/d/x/../Tower.vtsheets", {}, {}},
  };
  for (const auto& c : cases) {
    Grants g(std::nullopt, {});
    grant_opened_file(g, c.path);
    EXPECT_EQ(g.snapshot().files, c.files) << c.path;
    EXPECT_EQ(g.snapshot().dirs, c.dirs) << c.path;
  }
}

// ---- grants.json ----

TEST(GrantStore, ExactBytes) {
  // The order is fixed as files, dirs, docs, without spaces, and docs is left out when it is
  // empty.
  EXPECT_EQ(encode_grant_list({}), R"({"files":[],"dirs":[]})");
  // The quote and the backslash are escaped, while ñ is written as its plain UTF-8 bytes.
  EXPECT_EQ(encode_grant_list(list_of({"/a\"b", "/c\\d", "/\xc3\xb1"}, {"/e"})),
            "{\"files\":[\"/a\\\"b\",\"/c\\\\d\",\"/\xc3\xb1\"],\"dirs\":[\"/e\"]}");
  EXPECT_EQ(encode_grant_list(list_of({}, {}, {{"3F", "u\n", "n", false}, {"ab", "", "", true}})),
            R"({"files":[],"dirs":[],"docs":[{"key":"3F","uri":"u\n","name":"n","dir":false},)"
            R"({"key":"ab","uri":"","name":"","dir":true}]})");
}

TEST(GrantStore, EveryGrantRewritesTheFileAtomically) {
  TempDir dir;
  fs::path store = dir.path() / "sub" / "grants.json";  // its folder is made on the first save
  Grants g(store, list_of({}, {}, {{"3F", "u", "n", true}}));
  grant_file(g, "/p/a.dwg");
  grant_folder(g, "/p/sets/");
  // The document grant was in the starting list and must come through each save, since the file is
  // rewritten whole. The folder is stored as its key, without the trailing slash.
  EXPECT_EQ(slurp(store),
            R"({"files":["/p/a.dwg"],"dirs":["/p/sets"],"docs":[{"key":"3F","uri":"u","name":"n","dir":true}]})");
  // With the file gone, the repeated grant has to write it again from the list in memory.
  fs::remove(store);
  grant_file(g, "/p/a.dwg");  // no change, still written
  EXPECT_TRUE(fs::exists(store));
  EXPECT_THAT(temp_leftovers(store.parent_path()), ::testing::IsEmpty());
}

TEST(GrantStore, RoundTrip) {
  GrantList list = list_of({"/a", "/a", "/B/"}, {"/d"}, {{"01", "x", "y", false}, {"02", "", "", true}});
  auto parsed = parse_grant_list(encode_grant_list(list));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(*parsed, list);  // taken exactly as stored: duplicates and trailing "/" kept
}

TEST(GrantStore, ParseAccepts) {
  // The keys may come in any order, and unknown ones are skipped even when repeated. A missing
  // docs equals an empty one, and a missing dir means false.
  struct Case {
    std::string text;
    GrantList want;
  } cases[] = {
      {R"({"files":["/a"],"dirs":[]})", list_of({"/a"}, {})},
      {R"( {"dirs":["/d"],"files":[]} )", list_of({}, {"/d"})},
      {R"({"files":[],"dirs":[],"other":1,"other":{"x":[1]}})", list_of({}, {})},
      {R"({"files":[],"dirs":[],"docs":[]})", list_of({}, {})},
      {R"({"files":[],"dirs":[],"docs":[{"key":"3F","uri":"u","name":"n"}]})",
       list_of({}, {}, {{"3F", "u", "n", false}})},
      {R"({"files":[],"dirs":[],"docs":[{"extra":0,"dir":true,"name":"n","uri":"u","key":"k"}]})",
       list_of({}, {}, {{"k", "u", "n", true}})},
  };
  for (const auto& c : cases) {
    auto parsed = parse_grant_list(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.want) << c.text;
  }
}

TEST(GrantStore, ParseRefuses) {
  // Both files and dirs are required, a known key may not appear twice, and nothing may follow the
  // object or stand before it as a byte order mark. A null does not count as absent: docs and dir
  // may be left out but not be null. In the last case the first document is fine, and the second
  // still makes the whole text fail.
  const char* cases[] = {
      "",
      "null",
      "[]",
      R"({"files":[]})",
      R"({"dirs":[]})",
      R"({"files":[],"dirs":[]} x)",
      R"({"files":[],"dirs":[]}{})",
      "\xEF\xBB\xBF{\"files\":[],\"dirs\":[]}",
      R"({"files":[],"files":[],"dirs":[]})",
      R"({"files":[],"dirs":[],"dirs":[]})",
      R"({"files":[],"dirs":[],"docs":[],"docs":[]})",
      R"({"files":"/a","dirs":[]})",
      R"({"files":[1],"dirs":[]})",
      R"({"files":[null],"dirs":[]})",
      R"({"files":[],"dirs":{}})",
      R"({"files":[],"dirs":[],"docs":{}})",
      R"({"files":[],"dirs":[],"docs":null})",
      R"({"files":[],"dirs":[],"docs":["x"]})",
      R"({"files":[],"dirs":[],"docs":[{"uri":"u","name":"n"}]})",
      R"({"files":[],"dirs":[],"docs":[{"key":"k","name":"n"}]})",
      R"({"files":[],"dirs":[],"docs":[{"key":"k","uri":"u"}]})",
      R"({"files":[],"dirs":[],"docs":[{"key":1,"uri":"u","name":"n"}]})",
      R"({"files":[],"dirs":[],"docs":[{"key":"k","uri":"u","name":"n","dir":"true"}]})",
      R"({"files":[],"dirs":[],"docs":[{"key":"k","uri":"u","name":"n","dir":null}]})",
      R"({"files":[],"dirs":[],"docs":[{"key":"k","key":"k","uri":"u","name":"n"}]})",
      R"({"files":[],"dirs":[],"docs":[{"key":"k","uri":"u","name":"n"},{"key":"j","uri":"u","name":"n","dir":false,"dir":true}]})",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_grant_list(text).ok()) << text;
}

TEST(GrantStore, ParseRefusesDeepNesting) {
  // The 200 nested arrays sit under "x", a key that is otherwise ignored, so the depth limit has
  // to hold for skipped values too.
  std::string deep = R"({"files":[],"dirs":[],"x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_FALSE(parse_grant_list(deep).ok());
}

TEST(GrantStore, LoadAtStart) {
  TempDir dir;
  fs::path store = dir.path() / "grants.json";

  EXPECT_EQ(Grants::load(store)->snapshot(), GrantList{});             // missing
  EXPECT_EQ(Grants::load(std::nullopt)->snapshot(), GrantList{});      // no app-data folder

  spit(store, R"({"files":["/a"],"dirs":["/d"],"docs":[{"key":"3F","uri":"u","name":"n"}]})");
  auto good = Grants::load(store);
  EXPECT_EQ(good->snapshot(), list_of({"/a"}, {"/d"}, {{"3F", "u", "n", false}}));
  EXPECT_TRUE(grant_allows(*good, "/d/x"));

  // One bad entry discards the whole file; the file stays until the next grant replaces it.
  const std::string broken = R"({"files":["/a"]})";
  // The text is valid JSON but lacks dirs, so "/a" is not taken over either. Loading leaves the
  // file as it was, and the next grant replaces it with a list holding just "/b".
  spit(store, broken);
  auto bad = Grants::load(store);
  EXPECT_EQ(bad->snapshot(), GrantList{});
  EXPECT_EQ(slurp(store), broken);
  grant_file(*bad, "/b");
  EXPECT_EQ(slurp(store), R"({"files":["/b"],"dirs":[]})");
}

TEST(GrantStore, UnwritableStoreKeepsGrantsInMemory) {
  TempDir dir;
  spit(dir.path() / "file", "x");
  // The store's parent is a regular file, so its folder cannot be made and saving fails. The grant
  // must still count for this run, without an exception, and the file in the way must keep its
  // content.
  Grants g(dir.path() / "file" / "grants.json", {});  // its folder would have to be a file
  grant_file(g, "/a");
  EXPECT_TRUE(grant_allows(g, "/a"));
  EXPECT_EQ(slurp(dir.path() / "file"), "x");
}

TEST(GrantStore, ConcurrentGrantsAllLandInTheFile) {
  TempDir dir;
  fs::path store = dir.path() / "grants.json";
  Grants g(store, {});
  std::vector<std::thread> threads;
  // Eight threads add ten different paths each. The total of 80 is below the file cap, so a
  // missing entry means a lost update and not one pushed out.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&g, t] {
      for (int i = 0; i < 10; ++i) grant_file(g, "/t" + std::to_string(t) + "/" + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  auto saved = parse_grant_list(slurp(store));
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->files.size(), 80u);
  // Comparing the order as well shows that the last save holds the final list: if saves could
  // overtake each other, an older list might end up in the file.
  EXPECT_EQ(*saved, g.snapshot());
  EXPECT_THAT(temp_leftovers(dir.path()), ::testing::IsEmpty());
}
