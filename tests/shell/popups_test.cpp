// Pop-ups: block keys, the remembered rectangles and blocks, and popup-windows.txt.
#include <gtest/gtest.h>

#include <fstream>

#include "../files/temp_dir.h"
#include "shell/popups.h"
#include "shell/states.h"
#include "support/file_text.h"

using namespace vt::shell;
using vt::files::testing::TempDir;

namespace {

using vt::testing::slurp;

// Each test gets a fresh temporary folder and a state whose file path lies in a "data" folder that
// does not exist yet, so a test that writes the file by hand creates the parent first. Members are
// built in the order they are declared: dir must stay before file, and file before state.
class Popups : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path file = dir.path() / "data" / "popup-windows.txt";
  PopupState state{file, {}};
};

}  // namespace

// A label shaped like app-NAME-N yields NAME, and "main" stands for brevan. Other labels, a
// pop-up's own among them, fall back to "app", so blocks are keyed by the label of the window that
// opened the pop-up.
TEST(PopupKeys, AppOfALabel) {
  EXPECT_EQ(popup_app("main"), "brevan");
  EXPECT_EQ(popup_app("app-oskelt-3"), "oskelt");
  EXPECT_EQ(popup_app("account"), "app");
  EXPECT_EQ(popup_app("popup-1"), "app");
}

// A key is the app, a bar and the cleaned title, cut to 96 characters in total: "oskelt|" takes 7,
// so 89 of the 200 x remain. Cleaning and trimming come before the title is judged, which is why "
// about:blank " is refused like the bare form. No key at all is the answer for an empty app or
// title.
TEST(PopupKeys, BlockKeyCleansTrimsAndCuts) {
  struct Case {
    const char* app;
    std::string title;
    std::optional<std::string> key;
  } cases[] = {
      {"oskelt", "Layers", "oskelt|Layers"},
      {"oskelt", "  \t Layers\u00a0\u3000 ", "oskelt|Layers"},
      {"oskelt", "La\tyers\n\x7f", "oskelt|Layers"},
      {"oskelt", "A\u0085B\u009f", "oskelt|AB"},  // C1 controls go, even the one that is white space
      {"oskelt", "", std::nullopt},
      {"oskelt", " \u2003 ", std::nullopt},
      {"oskelt", "about:blank", std::nullopt},
      {"oskelt", " about:blank ", std::nullopt},
      {"", "Layers", std::nullopt},
      {"oskelt", std::string(200, 'x'), "oskelt|" + std::string(89, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(block_key(c.app, c.title), c.key) << c.title;
  // Characters, not bytes: of 100 two-byte letters after "a|", 94 fit.
  std::string greek;
  for (int i = 0; i < 100; ++i) greek += "\u03b1";
  auto key = block_key("a", greek);
  ASSERT_TRUE(key);
  // "a|" is 2 bytes and the 94 letters are 2 bytes each: 190 bytes for 96 characters.
  EXPECT_EQ(key->size(), 2u + 94u * 2u);
}

// The labels are compared with each other and not with fixed numbers, because the counter may
// already have moved on in the same process. Scales become whole thousandths: 1.2345 gives 1234.5,
// rounded to 1235. A missing scale counts as 1.0, a negative one stops at 0, and a huge one stops
// at the largest unsigned 32-bit value.
TEST(PopupKeys, LabelsCountUpAndScaleRounds) {
  std::string a = next_popup_label(), b = next_popup_label();
  ASSERT_TRUE(a.starts_with("popup-"));
  EXPECT_EQ(std::stoul(b.substr(6)), std::stoul(a.substr(6)) + 1);
  EXPECT_EQ(scale_milli(1.0), 1000u);
  EXPECT_EQ(scale_milli(1.2345), 1235u);
  EXPECT_EQ(scale_milli(std::nullopt), 1000u);
  EXPECT_EQ(scale_milli(-1.0), 0u);
  EXPECT_EQ(scale_milli(1e12), 4294967295u);
}

TEST_F(Popups, FileTextHasTheHeaderRectsThenRestores) {
  std::string text = popup_file_text({{"oskelt|Layers", -5, 10, 320, 240, 1250}}, {"brevan|Tools", "x"});
  EXPECT_EQ(text,
            "# Veltrane Brevan: where torn-off windows were. App, block title and numbers only.\n"
            "rect\toskelt|Layers\t-5\t10\t320\t240\t1250\n"
            "restore\tbrevan|Tools\nrestore\tx\n");
  // The header constant carries no line end; whoever writes or compares the file text adds it.
  EXPECT_EQ(kPopupFileHeader.size(), 82u);
  // Reading the text back must give the same entries in the same order, including the restore
  // entry without a bar.
  auto back = parse_popup_file(text);
  ASSERT_EQ(back.rects.size(), 1u);
  EXPECT_EQ(back.rects[0], (PopupRect{"oskelt|Layers", -5, 10, 320, 240, 1250}));
  EXPECT_EQ(back.restore, (std::vector<std::string>{"brevan|Tools", "x"}));
}

// The saved rectangle is found by block key, not by position: the matching entry is the second
// one. "about:blank" yields no key, so it does not use up the single answer the pop-up gets.
TEST_F(Popups, FirstUsableTitleAnswersTheSavedRectOnce) {
  state.rects = {{"oskelt|Other", 1, 1, 1, 1, 1000}, {"oskelt|Layers", 50, 60, 300, 200, 1000}};
  state.restore = {"oskelt|Layers", "brevan|Layers"};
  popup_opened(state, "popup-0", "app-oskelt-1");
  EXPECT_FALSE(popup_titled(state, "popup-0", "app-oskelt-1", "about:blank"));
  auto rect = popup_titled(state, "popup-0", "app-oskelt-1", " Layers ");
  ASSERT_TRUE(rect);
  EXPECT_EQ(rect->x, 50);
  // The block is no longer offered for restoring; other apps' entries stay.
  EXPECT_EQ(state.restore, std::vector<std::string>{"brevan|Layers"});
  // The same title again, and a later title, never move it again.
  EXPECT_FALSE(popup_titled(state, "popup-0", "app-oskelt-1", "Layers"));
  // "oskelt|Other" has a saved rectangle too, but it is not handed out after the first answer. The
  // title still changes which block the pop-up counts as.
  EXPECT_FALSE(popup_titled(state, "popup-0", "app-oskelt-1", "Other"));
  EXPECT_EQ(state.open.at("popup-0").block, "oskelt|Other");
}

// The 50 entries put in by hand plus the new block make 51, so the three oldest, k0 to k2, are
// dropped and k3 comes first. The second move replaces the block's own entry at the end of the
// list and pushes nothing else out.
TEST_F(Popups, MovesReplaceTheBlocksRectAndKeepAtMost48) {
  popup_opened(state, "popup-0", "main");
  popup_moved(state, "popup-0", 1, 2, 3, 4, 1.0);  // no block yet: nothing kept
  EXPECT_TRUE(state.rects.empty());
  for (int i = 0; i < 50; ++i) state.rects.push_back({"k" + std::to_string(i), 0, 0, 1, 1, 1000});
  popup_titled(state, "popup-0", "main", "Tools");
  popup_moved(state, "popup-0", 10, 20, 300, 200, 2.0);
  popup_moved(state, "popup-0", 11, 21, 301, 201, 2.0);
  ASSERT_EQ(state.rects.size(), 48u);
  EXPECT_EQ(state.rects.back(), (PopupRect{"brevan|Tools", 11, 21, 301, 201, 2000}));
  EXPECT_EQ(state.rects.front().key, "k3");
  EXPECT_FALSE(std::filesystem::exists(file));  // moves touch memory only
}

TEST_F(Popups, ClosingTheOpenerRemembersBlocksAndRestoreHandsThemOutOnce) {
  popup_opened(state, "popup-0", "app-oskelt-1");
  popup_opened(state, "popup-1", "app-oskelt-1");
  popup_opened(state, "popup-2", "main");
  popup_opened(state, "popup-3", "app-oskelt-1");  // never titled: closed, not remembered
  popup_titled(state, "popup-0", "app-oskelt-1", "Layers");
  popup_titled(state, "popup-1", "app-oskelt-1", "Layers");  // same block twice: one entry
  popup_titled(state, "popup-2", "main", "Tools");
  // Asking for the labels also adds the titled blocks to the restore list and writes the file,
  // before a single pop-up has been closed. The caller then reports each returned label through
  // popup_closed.
  auto labels = popups_to_close(state, "app-oskelt-1");
  EXPECT_EQ(labels, (std::vector<std::string>{"popup-0", "popup-1", "popup-3"}));
  EXPECT_EQ(state.restore, std::vector<std::string>{"oskelt|Layers"});
  EXPECT_EQ(slurp(file), std::string(kPopupFileHeader) + "\nrestore\toskelt|Layers\n");

  for (const auto& l : labels) popup_closed(state, l);
  EXPECT_EQ(state.open.size(), 1u);

  // "main" maps to brevan, which has nothing stored, so it gets an empty array and the oskelt
  // entry stays for its own app.
  auto other = vt_popup_restore(state, "main");
  ASSERT_TRUE(other);
  EXPECT_EQ(std::get<Json>(other->value), Json::array());
  // Entries are matched by app and not by window label, so a new oskelt window with another number
  // receives what window 1 left. The answer holds bare titles, without the app and the bar.
  auto first = vt_popup_restore(state, "app-oskelt-7");
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<Json>(first->value), Json::array({"Layers"}));
  auto again = vt_popup_restore(state, "app-oskelt-7");
  EXPECT_EQ(std::get<Json>(again->value), Json::array());
  // Handing the titles out also rewrites the file, so they would not come back after a restart.
  EXPECT_EQ(slurp(file), std::string(kPopupFileHeader) + "\n");
}

// The text before the first bar is the app, and the rest is the title, further bars included:
// "app|a|b" gives "a|b". Without a bar the whole text is the app and the title is empty.
TEST_F(Popups, RestoreEntriesWithoutABarBelongToTheirWholeText) {
  state.restore = {"app", "app|", "app|a|b", "oskelt|x"};
  auto r = vt_popup_restore(state, "account");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<Json>(r->value), Json::array({"", "", "a|b"}));
  EXPECT_EQ(state.restore, std::vector<std::string>{"oskelt|x"});
}

TEST_F(Popups, NoPathWritesNothingAndAFailedWriteKeepsTheOldFile) {
  PopupState none{std::nullopt, {}};
  popup_opened(none, "popup-0", "main");
  popup_closed(none, "popup-0");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  // The target is a folder: the write fails and nothing is lost or left behind.
  std::filesystem::create_directories(file);
  // The label was never opened; the call is here for the write that closing brings with it.
  popup_closed(state, "popup-9");
  EXPECT_TRUE(std::filesystem::is_directory(file));
  // One entry in the parent, the folder itself, shows that no temporary file stayed behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

namespace {

// Writes one valid line for each number from first to last, both included. The number is also the
// x value, so the list of x values shows which lines were kept, and the keys differ, so no line
// replaces another.
std::string rect_lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "rect\tk|" + std::to_string(i) + "\t" + std::to_string(i) + "\t0\t10\t10\t1000\n";
  return out;
}

}  // namespace

// Reading popup-windows.txt: what each kind of line and file gives.
TEST_F(Popups, FileReadingTable) {
  std::string restores;
  for (int i = 1; i <= 60; ++i) restores += "restore\tk|" + std::to_string(i) + "\n";
  // For rectangles both count and order are checked through xs; for restore entries just the
  // count.
  struct Case {
    const char* name;
    std::string text;
    std::vector<int> xs;       // x of the rects kept, in order
    std::size_t restore_count;
  } cases[] = {
      {"60 rect lines keep the last 48", rect_lines(1, 60), {}, 0},
      {"100 rect lines read the first 96 and keep 49 to 96", rect_lines(1, 100), {}, 0},
      {"60 restore lines are all kept", restores, {}, 60},
      {"a negative fifth field is skipped", "rect\tk|a\t1\t2\t-3\t4\t1000\nrect\tk|b\t5\t6\t7\t8\t1000\n", {5}, 0},
      {"one sign only", "rect\tk|a\t+-5\t2\t3\t4\t1000\nrect\tk|b\t-+5\t2\t3\t4\t1000\n"
                        "rect\tk|c\t++5\t2\t3\t4\t1000\nrect\tk|d\t+5\t-2\t+3\t4\t1000\n", {5}, 0},
      {"bare signs and blanks are no numbers", "rect\tk|a\t-\t2\t3\t4\t1000\nrect\tk|b\t+\t2\t3\t4\t1000\n"
                                               "rect\tk|c\t 1\t2\t3\t4\t1000\nrect\tk|d\t1\t2\t3\t4\t1e3\n", {}, 0},
      {"CRLF line ends", "# header\r\nrect\tk|a\t7\t2\t3\t4\t1000\r\nrestore\tk|a\r\n", {7}, 1},
      {"wrong field counts are skipped", "rect\tk|a\t7\t2\t3\t4\nrestore\tk|a\tx\nrect\tk|b\t8\t2\t3\t4\t1000\n", {8}, 0},
      {"a value past 32 bits is skipped", "rect\tk|a\t2147483648\t2\t3\t4\t1000\nrect\tk|b\t-2147483648\t2\t3\t4\t1000\n",
       {-2147483647 - 1}, 0},
  };
  for (int i = 49; i <= 96; ++i) cases[1].xs.push_back(i);
  for (int i = 13; i <= 60; ++i) cases[0].xs.push_back(i);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto back = parse_popup_file(c.text);
    std::vector<int> xs;
    for (const auto& r : back.rects) xs.push_back(r.x);
    EXPECT_EQ(xs, c.xs);
    EXPECT_EQ(back.restore.size(), c.restore_count);
  }

  // A file that is not UTF-8 is not read at all.
  std::filesystem::create_directories(file.parent_path());
  // The byte FF cannot occur in UTF-8. The restore line after it is fine by itself, yet it must be
  // dropped with the rest.
  std::ofstream(file, std::ios::binary) << "rect\tk|\xFF\t1\t2\t3\t4\t1000\nrestore\tk|a\n";
  auto bad = read_popup_file(file);
  EXPECT_TRUE(bad.rects.empty());
  EXPECT_TRUE(bad.restore.empty());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "rect\tk|a\t1\t2\t3\t4\t1000\r\nrestore\tk|a\r\n";
  auto good = read_popup_file(file);
  EXPECT_EQ(good.rects.size(), 1u);
  EXPECT_EQ(good.restore, std::vector<std::string>{"k|a"});
}

// A pop-up is followed from its building on: one closed before it was ever shown, placed or
// titled, is forgotten at its close request or its end, and the file is rewritten.
TEST_F(Popups, APopUpClosedBeforeItIsShownIsForgotten) {
  // The event handler is given just a label and an event, so the state has to be registered with
  // states() for the handler to reach it. Sharing the pointer lets the test look at the same
  // object.
  auto held = std::make_shared<PopupState>(file, PopupFile{});
  states().manage<PopupState>(held);
  for (auto kind : {vt::platform::WindowEventKind::CloseRequested, vt::platform::WindowEventKind::Destroyed}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // With the old file gone, the text read below must have been written in this round.
    std::filesystem::remove(file);
    popup_opened(*held, "popup-7", "app-oskelt-1");
    popup_window_event("popup-7", vt::platform::WindowEvent{kind, {}});
    EXPECT_FALSE(held->open.contains("popup-7"));
    EXPECT_EQ(slurp(file), std::string(kPopupFileHeader) + "\n");
    // Its opener closing later has nothing of it left to close or remember.
    EXPECT_TRUE(popups_to_close(*held, "app-oskelt-1").empty());
  }
}
