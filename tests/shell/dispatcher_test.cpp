#include "shell/dispatcher.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/arena.h"
#include "common/incoming_bytes.h"
#include "common/thread_name.h"
#include "shell/async_runtime.h"
#include "shell/binding.h"

namespace {

using namespace vt::shell;
namespace cmds = vt::shell::commands;
using vt::platform::Invoke;
using vt::platform::InvokeReply;
using namespace std::chrono_literals;

// The command names as the table of commands lists them, by how they run.
const std::vector<std::string> kSyncNames = {
    "vt_info", "vt_device_name", "vt_open_url", "vt_startlog_mark", "vt_startlog_summary", "vt_startlog_text",
    "vt_windows_list", "vt_windows_focus", "vt_windows_focus_hub", "vt_close_window", "vt_set_fullscreen",
    "vt_is_fullscreen", "vt_test_windows", "vt_launch_apps", "vt_links_launch", "vt_popup_restore",
    "vt_sync_badge", "vt_launch_files", "vt_carry_put", "vt_carry_take", "vt_carry_done", "vt_updates_status",
    "vt_updates_set_auto", "vt_live_close", "vt_live_session", "vt_live_relay_stop", "vt_engine_status",
    "vt_engine_cancel", "vt_engine_project", "vt_render_unadvertise", "vt_render_send", "vt_render_close",
    "vt_scanners_browse", "vt_scanner_request", "vt_machine_key_set", "vt_machine_key_has",
    "vt_machine_key_forget", "vt_live_net_send", "vt_live_net_close", "vt_plc_start", "vt_plc_poll",
    "vt_plc_respond", "vt_plc_stop", "vt_plc_connect", "vt_plc_disconnect", "vt_hid_rule", "vt_control_start",
    "vt_control_stop", "vt_control_server", "vt_control_new_token", "vt_control_drop_session",
    "vt_control_reply", "vt_connect_env", "vt_connect_exists", "vt_connect_read", "vt_connect_write",
    "vt_connect_rename", "vt_connect_mkdirp", "vt_connect_which", "vt_connect_run", "vt_ask_key_set",
    "vt_ask_key_has", "vt_ask_key_delete"};

// A name belongs in one of the two lists and not in both: the table test inserts both into a
// single set and fails on a repeat. A new command must be added here or above, and the expected
// total there raised with it.
const std::vector<std::string> kAsyncNames = {
    "vt_windows_open", "vt_open_dialog", "vt_save_dialog", "vt_open_folder_dialog", "vt_read_file",
    "vt_remove_file", "vt_stat", "vt_list_dir", "vt_write_file", "vt_create_file_exclusive", "vt_printers_list",
    "vt_print", "vt_carry_plan", "vt_account_status", "vt_account_sign_in", "vt_account_cancel",
    "vt_account_sign_out", "vt_account_open_device", "vt_account_window", "vt_cloud_request", "vt_updates_check",
    "vt_live_open", "vt_live_send", "vt_live_recv", "vt_live_advertise", "vt_live_unadvertise", "vt_live_browse",
    "vt_live_relay", "vt_live_export", "vt_live_start_from", "vt_engine_list", "vt_engine_open_list",
    "vt_engine_find", "vt_engine_forget", "vt_engine_pick", "vt_engine_start", "vt_engine_result",
    "vt_engine_open", "vt_engine_send", "vt_engine_bambu_connect", "vt_engine_project_pick",
    "vt_engine_addon_find", "vt_engine_addon_pick", "vt_engine_addon_start", "vt_render_advertise",
    "vt_render_accept", "vt_render_browse", "vt_render_connect", "vt_render_recv", "vt_machine_request",
    "vt_host_fetch", "vt_live_net_open", "vt_live_net_recv", "vt_plc_exchange", "vt_hid_list", "vt_hid_blocked",
    "vt_midi_list", "vt_hid_open", "vt_hid_close", "vt_hid_recv", "vt_midi_open", "vt_midi_close",
    "vt_midi_recv", "vt_ask_call"};

// A state type standing in for the real one of the same name.
template <std::size_t N>
struct Name {
  // N counts the literal's terminating zero, so "Site" gives N = 5 and text can be read as an
  // ordinary C string. The member has to be public for the type to serve as a template parameter.
  char text[N];
  constexpr Name(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT(google-explicit-constructor)
};
// Each different string makes a different type, so one template gives as many separate state types
// as there are names.
template <Name N>
struct FakeState {
  // The pointer stays valid for the whole run, because the object behind a class-type template
  // parameter has static storage.
  static constexpr const char* kStateName = N.text;
};

template <Name... Ns>
void manage(StateRegistry& r) {
  (r.manage(std::make_shared<FakeState<Ns>>()), ...);
}

// Gives the registry the states that the commands ask for. A command whose state is absent here
// would be refused with "state not managed" before its arguments were looked at, and the tests of
// argument texts would see the wrong refusal.
void manage_all(StateRegistry& r) {
  // These strings must match the state names in the table of commands letter for letter, as
  // "Grants" does for vt_write_file.
  manage<"Suite", "LiveSessions", "RenderNodes", "Scanners", "Site", "EngineJobs", "PlcHub", "PlcClient",
         "LiveNetSockets", "Devices", "PopupState", "Control", "Grants", "Launch", "Links", "LaunchApps",
         "ShellConfig", "Account", "ShellFlags", "Updates", "CarryState">(r);
}

// Records the one answer of a call.
class Answered {
 public:
  // The responder shares ownership of the state instead of pointing at this object, so a late
  // reply from a pool thread still has somewhere to go after the test's Answered is gone.
  vt::platform::InvokeResponder responder() {
    auto self = state_;
    return [self](InvokeReply r) {
      // A second set_value on a promise throws, so just the first reply is stored; later ones
      // still raise the count, which lets a test notice a double answer.
      if (self->count.fetch_add(1) == 0) self->promise.set_value(std::move(r));
    };
  }
  // Polls without waiting. It has to come before wait(), which takes the value out and leaves the
  // future without a state to ask.
  bool ready() const { return future_.wait_for(0s) == std::future_status::ready; }
  // The answer; once.
  InvokeReply wait() {
    // The limit turns a reply that never comes into a failed test instead of a hung run.
    if (future_.wait_for(20s) != std::future_status::ready) throw std::runtime_error("no answer");
    return future_.get();
  }
  // Replies so far, including any past the first, whose contents are dropped.
  int count() const { return state_->count.load(); }

 private:
  struct State {
    std::promise<InvokeReply> promise;
    std::atomic<int> count{0};
  };
  // Must stay declared ahead of future_, whose initializer reads it; members are initialized in
  // order of declaration.
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::future<InvokeReply> future_ = state_->promise.get_future();
};

// The reply's bytes as text. A JSON string therefore keeps its quotes, as in "\"later\"", while an
// error's text has none.
std::string text_of(const InvokeReply& r) { return vt::to_string(r.data()); }

// The payload is passed on as it stands, without being parsed here, so tests can send broken JSON
// the same way. An empty window stands for a call from no window.
Invoke json_invoke(std::string command, std::string payload, std::string window = "main") {
  Invoke inv;
  inv.command = std::move(command);
  inv.window = std::move(window);
  inv.body = vt::to_bytes(payload);
  return inv;
}

// Marks the body as plain bytes. Arguments for such a call travel in the headers, since there is
// no JSON object to look them up in.
Invoke raw_invoke(std::string command, vt::Bytes body, std::map<std::string, std::string> headers = {}) {
  Invoke inv;
  inv.command = std::move(command);
  inv.window = "main";
  inv.raw = true;
  inv.body = std::move(body);
  inv.headers = std::move(headers);
  return inv;
}

// Each test gets a fresh registry and dispatcher, so bindings made in one do not reach the next.
// The dispatcher is built on a reference to the registry, which is why registry_ is declared first
// and so destroyed after it.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's own thread takes the part of the main thread, so is_main_thread() inside a
    // handler tells whether it ran in dispatch() or on a pool.
    vt::mark_main_thread();
    manage_all(registry_);
  }

  // Binds every command to a handler that records the calls it saw and answers null.
  void bind_all_recording() {
    for (const cmds::Command& c : cmds::all()) {
      ASSERT_TRUE(d_.bind(c.name, [this](const Call& call) -> CommandResult {
        // Asynchronous commands run this on pool threads, so the push needs the lock that seen()
        // takes too.
        std::lock_guard lock(mu_);
        seen_.push_back(call);
        return Json(nullptr);
      }));
    }
  }

  // Binds for the test; a refused binding fails it.
  void bind_ok(std::string_view name, Handler handler) { ASSERT_TRUE(d_.bind(name, std::move(handler))); }

  // Sends one call and blocks until its answer is in, whichever thread gives it. Calls made one
  // after another through this helper therefore run one after another. A name that dispatch() does
  // not know fails the expectation and then runs into the time limit in wait().
  InvokeReply call(Invoke inv) {
    Answered a;
    EXPECT_TRUE(d_.dispatch(std::move(inv), a.responder()));
    return a.wait();
  }

  // Returns a copy made under the lock, so the caller can go through it without holding anything.
  std::vector<Call> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  StateRegistry registry_;
  Dispatcher d_{registry_};
  std::mutex mu_;
  std::vector<Call> seen_;
};

// --- The table ---------------------------------------------------------------------------

TEST(CommandTable, EveryCommandIsFoundWithItsKind) {
  std::set<std::string> listed;
  // Pairs each list with the kind its names must have, so one loop body serves both.
  for (const auto& [names, kind] : {std::pair{&kSyncNames, cmds::Kind::Sync}, std::pair{&kAsyncNames, cmds::Kind::Async}}) {
    for (const std::string& name : *names) {
      SCOPED_TRACE(name);
      const cmds::Command* c = cmds::find(name);
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(c->name, name);
      EXPECT_EQ(c->kind, kind);
      // Compares addresses, not contents: the index of a found command must lead back to the very
      // same entry of the table.
      EXPECT_EQ(&cmds::all()[cmds::index_of(*c)], c);
      // One set takes the names of both lists, so this also catches a name that stands in the
      // synchronous and the asynchronous list at once.
      EXPECT_TRUE(listed.insert(name).second) << "listed twice";
    }
  }
  // The loop above proves that each listed name is in the table; the one below proves the reverse.
  // Together they make a command added on one side alone fail here.
  EXPECT_EQ(listed.size(), 127u);
  for (const cmds::Command& c : cmds::all()) EXPECT_TRUE(listed.count(std::string(c.name))) << c.name;
}

// The inline arm is a property apart from the kind: the first two names here are synchronous
// commands, the other three asynchronous.
TEST(CommandTable, InlineArmsKeepTheirKinds) {
  const std::set<std::string> inline_arms = {"vt_windows_focus", "vt_is_fullscreen", "vt_printers_list",
                                             "vt_cloud_request", "vt_updates_check"};
  // Compares both ways, so a command that gains the flag fails just as one that loses it.
  for (const cmds::Command& c : cmds::all()) EXPECT_EQ(c.inline_arm, inline_arms.count(std::string(c.name)) == 1) << c.name;
}

// Spot checks of what the table declares: order and keys of arguments, which may be left out,
// whether the calling window is needed, and which state goes to which parameter.
TEST(CommandTable, DeclaredArgumentsOfSampleCommands) {
  const cmds::Command* badge = cmds::find("vt_sync_badge");
  ASSERT_NE(badge, nullptr);
  // Sizes are asserted, not expected, because the lines after them index into the list and would
  // read past its end.
  ASSERT_EQ(badge->args.size(), 3u);
  EXPECT_EQ(badge->args[0].key, "state");
  EXPECT_FALSE(badge->args[0].optional);
  EXPECT_EQ(badge->args[1].key, "waiting");
  EXPECT_TRUE(badge->args[1].optional);
  EXPECT_TRUE(badge->caller);

  const cmds::Command* ask = cmds::find("vt_ask_call");
  ASSERT_NE(ask, nullptr);
  ASSERT_EQ(ask->args.size(), 4u);
  EXPECT_EQ(ask->args[1].key, "baseUrl");
  EXPECT_EQ(ask->args[2].key, "keyName");
  EXPECT_EQ(ask->args[3].type, cmds::ArgType::Record);

  const cmds::Command* write = cmds::find("vt_write_file");
  ASSERT_NE(write, nullptr);
  EXPECT_TRUE(write->raw_body);
  // A raw-body command declares no named arguments, so nothing is looked up in its payload; the
  // path comes in a header.
  EXPECT_TRUE(write->args.empty());
  ASSERT_EQ(write->states.size(), 1u);
  EXPECT_EQ(write->states[0].param, "grants");
  EXPECT_EQ(write->states[0].state, "Grants");

  // Every live-session command but the raw-body ones takes the optional view.
  for (const cmds::Command& c : cmds::all()) {
    // The prefix vt_live_net_ also begins with vt_live_, so the socket commands must be left out
    // by name. Raw-body commands are skipped because they declare no arguments.
    if (!c.name.starts_with("vt_live_") || c.name.starts_with("vt_live_net_") || c.raw_body) continue;
    ASSERT_FALSE(c.args.empty()) << c.name;
    // The view has to be the last argument, not merely present, and the check above makes sure
    // there is a last one.
    const cmds::Arg& last = c.args[c.args.size() - 1];
    EXPECT_EQ(last.key, "view") << c.name;
    EXPECT_TRUE(last.optional) << c.name;
  }
}

// A lookup must match the whole name byte for byte: no change of case, no blanks cut off, no
// prefix accepted. The name built with an explicit length of 8 keeps its zero byte, which a
// comparison of C strings would take for the end and so find vt_info.
TEST(CommandTable, LookalikeNamesAreNotCommands) {
  const std::vector<std::string> names = {
      "VT_INFO", "vt_Info", "vt_info ", " vt_info", std::string("vt_info\0", 8), "vt_inf", "vt_", "",
      "vt_read_file\n", "vt_live_view_closed", "vt_lang", "vt_create_file_exclusivE",
      "vt_create_file_exclusive_", "vt_create_file_exclusive_x_long", "vt_statx"};
  for (const std::string& n : names) EXPECT_EQ(cmds::find(n), nullptr) << n;
}

// For a name outside the table dispatch() returns false and leaves the responder alone. The caller
// then owns the answer and can word it with not_found_text(). Handlers are bound for the whole
// table first, so nothing here can be put down to a missing binding.
TEST_F(DispatcherTest, UnknownNamesAreLeftToTheCaller) {
  bind_all_recording();
  for (const std::string& n : {std::string("vt_live_view_closed"), std::string("VT_STAT"), std::string("vt_stat ")}) {
    Answered a;
    EXPECT_FALSE(d_.dispatch(json_invoke(n, "{}"), a.responder())) << n;
    EXPECT_EQ(a.count(), 0);
  }
  EXPECT_EQ(not_found_text("vt_live_view_closed"), "command vt_live_view_closed not found");
  EXPECT_TRUE(seen().empty());
}

// bind() reports a refusal as a Status and changes nothing: an unknown name binds no handler, and
// a second handler for the same name leaves the first in place.
TEST_F(DispatcherTest, BindingNeedsAKnownNameAndHappensOnce) {
  auto null = [](const Call&) -> CommandResult { return Json(nullptr); };
  vt::Status unknown = d_.bind("vt_nothing", null);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "bind: vt_nothing is no command");
  EXPECT_FALSE(d_.bound("vt_info"));
  EXPECT_TRUE(d_.bind("vt_info", null));
  EXPECT_TRUE(d_.bound("vt_info"));
  // A second handler would silently replace the first one's wiring.
  vt::Status again = d_.bind("vt_info", [](const Call&) -> CommandResult { return Json("second"); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "bind: vt_info is bound already");
  Answered a;
  EXPECT_TRUE(d_.dispatch(json_invoke("vt_info", "{}", "main"), a.responder()));
  // The first handler answers null and the refused one would have answered "second", so this text
  // shows which of them is still bound.
  EXPECT_EQ(text_of(a.wait()), "null");
  // Clears the bindings, after which a name may be bound again; later tests use this to swap
  // handlers.
  d_.forget_bindings();
  EXPECT_FALSE(d_.bound("vt_info"));
}

// --- Argument taking ---------------------------------------------------------------------

struct RefusalRow {
  std::string command;
  std::string payload;
  // Whether the payload goes out as raw bytes instead of JSON.
  bool raw;
  std::string expected;
};

// With the states in place and a handler bound for each command, the arguments are the one thing
// left to refuse.
TEST_F(DispatcherTest, ArgumentRefusalsKeepTheHandlerFromRunning) {
  bind_all_recording();
  // An integer that does not fit is an "invalid value", while another kind of JSON value is an
  // "invalid type". So 65536 for a u16 port is the first, and 5.0 for a u64 job is the second
  // although it is whole. A payload that is valid JSON but no object, such as null or an array,
  // counts as having no keys, so the first required one is reported missing.
  const std::vector<RefusalRow> rows = {
      {"vt_updates_set_auto", "{}", false, "command vt_updates_set_auto missing required key on"},
      // A member given twice inside an argument record is the framework's argument error.
      {"vt_open_dialog", R"({"opts":{"title":"a","multiple":true,"title":"b"}})", false,
       "invalid args `opts` for command `vt_open_dialog`: duplicate field `title`"},
      {"vt_windows_open", R"({"args":{"app":"x","a/b":1,"a/b":2}})", false,
       "invalid args `args` for command `vt_windows_open`: duplicate field `a/b`"},
      {"vt_updates_set_auto", R"({"on":"true"})", false,
       "invalid args `on` for command `vt_updates_set_auto`: invalid type: string \"true\", expected a boolean"},
      {"vt_updates_set_auto", R"({"on":1})", false,
       "invalid args `on` for command `vt_updates_set_auto`: invalid type: integer `1`, expected a boolean"},
      {"vt_read_file", "/home/a.txt", true,
       "command vt_read_file expected a value for key path but the IPC call used a bytes payload"},
      {"vt_read_file", R"({"path":null})", false,
       "invalid args `path` for command `vt_read_file`: invalid type: null, expected a string"},
      {"vt_read_file", "[\"/home/a.txt\"]", false, "command vt_read_file missing required key path"},
      {"vt_read_file", "null", false, "command vt_read_file missing required key path"},
      {"vt_open_url", R"({"url":5})", false,
       "invalid args `url` for command `vt_open_url`: invalid type: integer `5`, expected a string"},
      {"vt_startlog_mark", R"({"stage":["a"]})", false,
       "invalid args `stage` for command `vt_startlog_mark`: invalid type: sequence, expected a string"},
      {"vt_startlog_mark", R"({"stage":{}})", false,
       "invalid args `stage` for command `vt_startlog_mark`: invalid type: map, expected a string"},
      {"vt_set_fullscreen", R"({"on":"a\"b\\\n\u0001"})", false,
       "invalid args `on` for command `vt_set_fullscreen`: invalid type: string \"a\\\"b\\\\\\n\\u{1}\", "
       "expected a boolean"},
      {"vt_engine_status", R"({"job":-1})", false,
       "invalid args `job` for command `vt_engine_status`: invalid value: integer `-1`, expected u64"},
      {"vt_engine_status", R"({"job":1.5})", false,
       "invalid args `job` for command `vt_engine_status`: invalid type: floating point `1.5`, expected u64"},
      {"vt_engine_cancel", R"({"job":5.0})", false,
       "invalid args `job` for command `vt_engine_cancel`: invalid type: floating point `5.0`, expected u64"},
      {"vt_engine_result", R"({"job":1e20})", false,
       "invalid args `job` for command `vt_engine_result`: invalid type: floating point "
       "`100000000000000000000.0`, expected u64"},
      {"vt_engine_status", R"({"job":"7"})", false,
       "invalid args `job` for command `vt_engine_status`: invalid type: string \"7\", expected u64"},
      {"vt_render_close", R"({"id":true})", false,
       "invalid args `id` for command `vt_render_close`: invalid type: boolean `true`, expected u64"},
      {"vt_plc_start", R"({"port":65536})", false,
       "invalid args `port` for command `vt_plc_start`: invalid value: integer `65536`, expected u16"},
      {"vt_live_net_close", R"({"id":4294967296})", false,
       "invalid args `id` for command `vt_live_net_close`: invalid value: integer `4294967296`, expected u32"},
      {"vt_live_net_send", R"({"id":1,"bytes":[0,256]})", false,
       "invalid args `bytes` for command `vt_live_net_send`: invalid value: integer `256`, expected u8"},
      {"vt_live_net_send", R"({"id":1,"bytes":[0,-1]})", false,
       "invalid args `bytes` for command `vt_live_net_send`: invalid value: integer `-1`, expected u8"},
      {"vt_plc_exchange", R"({"bytes":"AA=="})", false,
       "invalid args `bytes` for command `vt_plc_exchange`: invalid type: string \"AA==\", expected a sequence"},
      {"vt_connect_run", R"({"cmd":"claude","args":["mcp",1]})", false,
       "invalid args `args` for command `vt_connect_run`: invalid type: integer `1`, expected a string"},
      {"vt_windows_open", R"({"args":"notes"})", false,
       "invalid args `args` for command `vt_windows_open`: invalid type: string \"notes\", expected struct "
       "OpenArgs"},
      {"vt_open_dialog", R"({"opts":null})", false,
       "invalid args `opts` for command `vt_open_dialog`: invalid type: null, expected struct DialogOpts"},
      {"vt_sync_badge", R"({"state":"saving","waiting":"3"})", false,
       "invalid args `waiting` for command `vt_sync_badge`: invalid type: string \"3\", expected u32"},
      {"vt_live_recv", R"({"id":1,"view":7})", false,
       "invalid args `view` for command `vt_live_recv`: invalid type: integer `7`, expected a string"},
      {"vt_startlog_text", R"({"previous":"yes"})", false,
       "invalid args `previous` for command `vt_startlog_text`: invalid type: string \"yes\", expected a "
       "boolean"},
      // The first argument that fails is the one named.
      {"vt_live_net_send", R"({"bytes":"x"})", false, "command vt_live_net_send missing required key id"},
      {"vt_plc_connect", R"({"host":1,"port":"x"})", false,
       "invalid args `host` for command `vt_plc_connect`: invalid type: integer `1`, expected a string"},
      {"vt_ask_call", R"({"provider":"p","baseUrl":"","keyName":"k"})", false,
       "command vt_ask_call missing required key request"},
      {"vt_stat", std::string(200, '['), false,
       "invalid args for command `vt_stat`: nested deeper than 128 levels"},
  };
  for (const RefusalRow& row : rows) {
    SCOPED_TRACE(row.command + " " + row.payload);
    Invoke inv = row.raw ? raw_invoke(row.command, vt::to_bytes(row.payload)) : json_invoke(row.command, row.payload);
    InvokeReply r = call(std::move(inv));
    EXPECT_EQ(r.kind, InvokeReply::Kind::Error);
    EXPECT_EQ(text_of(r), row.expected);
  }
  // Checked once after the loop: a handler that ran for any of the rows would have left its call
  // here.
  EXPECT_TRUE(seen().empty());
}

// Covers JSON that never closes, an empty payload, text after a complete object, and a byte that
// is not valid UTF-8. The refusal names no argument, because parsing fails before arguments are
// looked up.
TEST_F(DispatcherTest, PayloadThatIsNotJsonIsRefused) {
  bind_all_recording();
  for (const std::string& payload : {std::string("{"), std::string(""), std::string("{\"path\":\"a\"} x"),
                                     std::string("{\"path\":\"\xff\"}")}) {
    InvokeReply r = call(json_invoke("vt_read_file", payload));
    EXPECT_EQ(r.kind, InvokeReply::Kind::Error);
    // Just the opening is compared, as the rest is the parser's own reason and differs from
    // payload to payload.
    EXPECT_TRUE(text_of(r).starts_with("invalid args for command `vt_read_file`: ")) << text_of(r);
  }
  EXPECT_TRUE(seen().empty());
}

// Refusals repeat what the page sent only in part: a page that sends megabytes of name or value
// gets a short answer, not its input back (on its channel, answers it leaves unread pile up).
TEST_F(DispatcherTest, RefusalsRepeatOnlyTheHeadOfWhatThePageSent) {
  // The limit under test is 64 characters, not bytes: 70 two-byte characters are cut to 64 of
  // them, which is 128 bytes. A text of exactly 64 is repeated whole, without the ellipsis.
  bind_all_recording();
  const std::string huge(60000, 'x');
  const std::string head(64, 'x');
  const std::string more = "\u2026";
  // Needed beside std::string's repeating constructor, which can repeat a single byte but not a
  // two-byte character.
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // The refusals are worked out while the array is being filled, so all these calls have been
  // answered before the loop compares anything.
  struct Row {
    const char* what;
    std::string text;      // the refusal
    std::string expected;
  };
  const Row rows[] = {
      {"an unknown name", not_found_text(huge), "command " + head + more + " not found"},
      {"an unknown name of two-byte characters, cut between characters", not_found_text(repeat("\u00e9", 70)),
       "command " + repeat("\u00e9", 64) + more + " not found"},
      {"a name just short enough", not_found_text(head), "command " + head + " not found"},
      {"a string value", text_of(call(json_invoke("vt_updates_set_auto", R"({"on":")" + huge + R"("})"))),
       "invalid args `on` for command `vt_updates_set_auto`: invalid type: string \"" + head + "\"" + more +
           ", expected a boolean"},
      {"a member given twice",
       text_of(call(json_invoke("vt_windows_open", R"({"args":{"app":"x",")" + huge + R"(":1,")" + huge + R"(":2}})"))),
       "invalid args `args` for command `vt_windows_open`: duplicate field `" + head + more + "`"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.text, row.expected);
  }
  // A payload that is no JSON, cut inside a long string: the parser's reason stays short.
  const std::string bad = text_of(call(json_invoke("vt_read_file", R"({"path":")" + huge + "\n")));
  EXPECT_TRUE(bad.starts_with("invalid args for command `vt_read_file`: ")) << bad;
  // The payload is over 60000 bytes, so a reason that quoted the unfinished string would go far
  // past this bound.
  EXPECT_LT(bad.size(), 300u) << bad;
  EXPECT_TRUE(seen().empty());
}

// Uses a registry and dispatcher of its own, because the fixture's registry already holds the
// states this test needs to be absent.
TEST_F(DispatcherTest, StateNotManagedNamesTheParameterBeforeAnyNamedArgument) {
  StateRegistry empty;
  Dispatcher d(empty);
  bool ran = false;
  for (const cmds::Command& c : cmds::all())
    ASSERT_TRUE(d.bind(c.name, [&ran](const Call&) -> CommandResult {
      // Set by whichever handler runs first; the check at the end ties the null answer to a real
      // run.
      ran = true;
      return Json(nullptr);
    }));
  auto refuse = [&](Invoke inv) {
    Answered a;
    EXPECT_TRUE(d.dispatch(std::move(inv), a.responder()));
    return text_of(a.wait());
  };
  // The payload lacks the required path as well, yet the refusal is about the state. With the
  // states managed, the same call is answered with "missing required key path", so states are
  // looked up before named arguments.
  EXPECT_EQ(refuse(json_invoke("vt_read_file", "{}")),
            "state not managed for field `grants` on command `vt_read_file`. You must call `.manage()` before "
            "using this command");
  // One state more is not enough for vt_control_start: the refusal names the parameter whose state
  // is still absent.
  manage<"Control">(empty);
  EXPECT_EQ(refuse(json_invoke("vt_control_start", "{}")),
            "state not managed for field `suite` on command `vt_control_start`. You must call `.manage()` before "
            "using this command");
  // A command that takes no state runs all the same.
  EXPECT_EQ(refuse(json_invoke("vt_device_name", "{}")), "null");
  EXPECT_TRUE(ran);
}

// A command declared as needing its caller cannot run without a window label. The exact text is
// left open here; what counts is that the answer is an error and the handler stays untouched.
TEST_F(DispatcherTest, CallerCommandFromNoWindowIsRefused) {
  bind_all_recording();
  InvokeReply r = call(json_invoke("vt_info", "{}", ""));
  EXPECT_EQ(r.kind, InvokeReply::Kind::Error);
  EXPECT_TRUE(seen().empty());
  // A command that does not take the window does not care.
  EXPECT_EQ(call(json_invoke("vt_device_name", "{}", "")).kind, InvokeReply::Kind::Json);
}

// The counterpart of the refusals: payloads at the edge of what is taken. An optional argument may
// be absent, null or given, and integers are taken up to the last value of their type, 65535 for a
// u16 port and 4294967295 for a u32 id.
TEST_F(DispatcherTest, AcceptedArgumentForms) {
  bind_all_recording();
  // Members that a command does not declare are ignored, as "other" is for vt_read_file. A
  // repeated top-level key is let through with its last value, whereas a repeat inside an argument
  // record is refused; in the row with two "on" members the first is no boolean, so acceptance
  // proves that the second was used.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"vt_live_recv", R"({"id":1})"},
      {"vt_live_recv", R"({"id":1,"view":null})"},
      {"vt_live_recv", R"({"id":1,"view":"tablet"})"},
      {"vt_live_session", "{}"},
      {"vt_sync_badge", R"({"state":"saving"})"},
      {"vt_sync_badge", R"({"state":"saving","waiting":null,"problems":4294967295})"},
      {"vt_startlog_text", "{}"},
      {"vt_carry_done", R"({"slug":"oskelt","ok":true})"},
      {"vt_carry_done", R"({"slug":"oskelt","ok":false,"result":{"error":"x"}})"},
      {"vt_engine_status", R"({"job":18446744073709551615})"},
      {"vt_engine_status", R"({"job":0})"},
      {"vt_engine_status", R"({"job":-0})"},
      {"vt_plc_start", R"({"port":65535})"},
      {"vt_plc_respond", R"({"id":3,"bytes":null})"},
      {"vt_plc_respond", R"({"id":3})"},
      {"vt_live_net_send", R"({"id":4294967295,"bytes":[0,255]})"},
      {"vt_live_net_send", R"({"id":1,"bytes":[]})"},
      {"vt_live_net_recv", R"({"id":1})"},
      {"vt_windows_open", R"({"args":{"app":"oskelt"}})"},
      {"vt_live_relay", R"({"args":["wss://relay","ticket"]})"},
      {"vt_control_reply", R"({"id":1,"answer":null})"},
      {"vt_control_reply", R"({"id":1,"answer":{"jsonrpc":"2.0"},"missing":null})"},
      {"vt_connect_run", R"({"cmd":"claude","args":[]})"},
      {"vt_read_file", R"({"path":"/a","other":1})"},
      {"vt_updates_set_auto", R"({"on":"x","on":true})"},  // the later member counts
      {"vt_is_fullscreen", "{}"},
      {"vt_write_file", R"({"b64":"AAE="})"},  // a raw-body command may get a JSON payload
  };
  for (const auto& [command, payload] : rows) {
    SCOPED_TRACE(command + " " + payload);
    InvokeReply r = call(json_invoke(command, payload));
    EXPECT_EQ(r.kind, InvokeReply::Kind::Json) << text_of(r);
    EXPECT_EQ(text_of(r), "null");
  }
  // An answer of null alone could not show that the handler ran; one recorded call per row does.
  EXPECT_EQ(seen().size(), rows.size());
}

// The three commands are asynchronous, but call() waits for each answer before the next is sent,
// so the recorded order is the order of sending.
TEST_F(DispatcherTest, HandlerSeesTheCall) {
  bind_all_recording();
  call(raw_invoke("vt_write_file", {0, 1, 255}, {{"x-vt-path", "%2Fhome%2Fa.bin"}, {"X-VT-Other", "1"}}));
  call(json_invoke("vt_live_recv", R"({"id":9,"view":"v1"})", "app-oskelt-1"));
  call(raw_invoke("vt_account_status", {}));  // no named arguments: any payload will do
  std::vector<Call> calls = seen();
  ASSERT_EQ(calls.size(), 3u);

  EXPECT_EQ(calls[0].command, "vt_write_file");
  EXPECT_TRUE(calls[0].raw);
  EXPECT_EQ(calls[0].body, (vt::Bytes{0, 1, 255}));
  // The header's value arrives as it was sent: the handler gets the percent-encoded path and has
  // to decode it itself.
  EXPECT_EQ(calls[0].header("x-vt-path"), "%2Fhome%2Fa.bin");
  // Sent as X-VT-Other and found in lower case, so the lookup does not depend on how the page
  // spelled the name.
  EXPECT_EQ(calls[0].header("x-vt-other"), "1");

  EXPECT_EQ(calls[1].window, "app-oskelt-1");
  EXPECT_FALSE(calls[1].raw);
  ASSERT_NE(member(calls[1], "id"), nullptr);
  EXPECT_EQ(member(calls[1], "id")->get<std::uint64_t>(), 9u);
  EXPECT_EQ(member(calls[1], "view")->get<std::string>(), "v1");
  // A member that was not sent gives a null pointer, which a handler must check before reading an
  // optional argument.
  EXPECT_EQ(member(calls[1], "absent"), nullptr);

  EXPECT_EQ(calls[2].command, "vt_account_status");
}

// A raw body still arriving: filled and told complete before the call, as far as these tests go.
std::shared_ptr<vt::IncomingBytes> arrived(const std::string& text) {
  // Shared memory holds the bytes, while a socket next to it carries how many of them are ready.
  // The memory gets its size and contents first and its seals last, since seals cannot be taken
  // off again.
  vt::UniqueFd arena = vt::arena::new_arena();
  EXPECT_EQ(ftruncate(arena.get(), static_cast<off_t>(text.size())), 0);
  EXPECT_TRUE(vt::arena::write_all(arena.get(), text.data(), text.size()).ok());
  EXPECT_EQ(fcntl(arena.get(), F_ADD_SEALS, static_cast<int>(vt::arena::kFixedSize)), 0);
  int ends[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  vt::UniqueFd sender(ends[0]);
  unsigned char count[8] = {};
  // Writes the count as eight bytes with the lowest first: for the 12 bytes of "twelve bytes" that
  // is 12 followed by seven zeros.
  for (int i = 0; i < 8; ++i) count[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(text.size()) >> (8 * i));
  // The count waits in the socket's buffer, so it can still be read after the sending end goes
  // away with this function. MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE
  // that would end the test program.
  EXPECT_EQ(send(sender.get(), count, 8, MSG_NOSIGNAL), 8);
  auto in = vt::IncomingBytes::open(std::move(arena), text.size(), vt::UniqueFd(ends[1]));
  EXPECT_TRUE(in.ok());
  // On failure the expectation above has already marked the test, and the caller gets a null
  // pointer.
  return in.ok() ? *in : nullptr;
}

TEST_F(DispatcherTest, ABodyStillArrivingReachesOnlyCommandsBoundToTakeItSo) {
  // Written by handlers on pool threads under the lock. Reading it later without the lock works
  // because each call() has waited for an answer that was given after the write.
  std::vector<std::pair<std::string, std::string>> got;  // command, what it saw
  auto handler = [&](const Call& c) -> CommandResult {
    std::lock_guard lock(mu_);
    // Tells the two forms apart: a body passed on while arriving comes as `incoming`, a gathered
    // one as plain bytes in `body`.
    got.emplace_back(c.command, c.incoming ? "incoming " + std::to_string(c.incoming->size()) : "body " + vt::to_string(c.body));
    return Json(nullptr);
  };
  // Both names get the same handler through the same bind(), so the difference in what it sees
  // comes from the command and not from the way it is bound here.
  ASSERT_TRUE(d_.bind("vt_write_file", handler));  // streamed
  ASSERT_TRUE(d_.bind("vt_print", handler));  // takes its body whole
  for (const char* name : {"vt_write_file", "vt_print"}) {
    Invoke inv = raw_invoke(name, {}, {{"x-vt-path", "%2Fa"}, {"x-vt-print", "{}"}});
    inv.incoming = arrived("twelve bytes");
    EXPECT_EQ(text_of(call(std::move(inv))), "null");
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"vt_write_file", "incoming 12"}));
  // Here the dispatcher has waited for the whole body and copied it into the call; the handler
  // sees no `incoming` at all.
  EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"vt_print", "body twelve bytes"}));

  // A body that never arrives whole fails the call with the reason, the command never runs.
  Invoke cut = raw_invoke("vt_print", {}, {{"x-vt-print", "{}"}});
  {
    // An arena of 64 bytes for which no count is ever sent. With the other end closed, the reader
    // learns of the end of the stream with none of the promised bytes reported.
    vt::UniqueFd arena = vt::arena::new_arena();
    ASSERT_EQ(ftruncate(arena.get(), 64), 0);
    ASSERT_EQ(fcntl(arena.get(), F_ADD_SEALS, static_cast<int>(vt::arena::kFixedSize)), 0);
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ::close(ends[0]);  // the sender is gone
    cut.incoming = *vt::IncomingBytes::open(std::move(arena), 64, vt::UniqueFd(ends[1]));
  }
  EXPECT_EQ(text_of(call(std::move(cut))), "error: the body was cut short");
  // Still the two entries from before, so the failed call did not reach the handler.
  EXPECT_EQ(got.size(), 2u);
}

// --- Running and answering ---------------------------------------------------------------

TEST_F(DispatcherTest, UnboundCommandAnswersAtOnce) {
  // One synchronous and one asynchronous command: without a handler both are answered before
  // dispatch() returns. vt_read_file is sent without its required path and still gets this text,
  // so the binding is checked ahead of the arguments.
  for (const char* name : {"vt_info", "vt_read_file"}) {
    Answered a;
    EXPECT_TRUE(d_.dispatch(json_invoke(name, "{}"), a.responder()));
    ASSERT_TRUE(a.ready()) << name;
    InvokeReply r = a.wait();
    EXPECT_EQ(r.kind, InvokeReply::Kind::Error);
    EXPECT_EQ(text_of(r), "unsupported: not built yet");
  }
}

// The flag is true just while dispatch() is on the stack, so a handler that reads it as true must
// have run inside that call. It needs no atomic, as everything here happens on one thread.
TEST_F(DispatcherTest, SyncCommandRunsOnTheMainThreadInsideDispatch) {
  bool in_dispatch = false;
  bool on_main = false;
  bind_ok("vt_updates_set_auto", [&](const Call& call) -> CommandResult {
    on_main = vt::is_main_thread();
    return Json{{"auto", member(call, "on")->get<bool>()}, {"inside", in_dispatch}};
  });
  Answered a;
  in_dispatch = true;
  EXPECT_TRUE(d_.dispatch(json_invoke("vt_updates_set_auto", R"({"on":true})"), a.responder()));
  in_dispatch = false;
  // Asked without waiting: the reply has to be there as soon as dispatch() returns.
  ASSERT_TRUE(a.ready());
  EXPECT_TRUE(on_main);
  EXPECT_EQ(text_of(a.wait()), R"({"auto":true,"inside":true})");
}

// The handler is held at a gate that the test opens only after dispatch() has come back. If the
// handler ran inside dispatch(), the test would block there for ever, since nobody would be left
// to open it.
TEST_F(DispatcherTest, AsyncCommandRunsDetachedOffTheMainThread) {
  std::promise<void> go;
  // A shared future can be copied into the handler, which has to be copyable to be kept as a
  // binding, unlike a plain future.
  std::shared_future<void> go_f = go.get_future().share();
  std::atomic<bool> on_main{true};
  std::string thread;
  bind_ok("vt_read_file", [&, go_f](const Call&) -> CommandResult {
    on_main = vt::is_main_thread();
    // A plain string is enough: it is written before the answer is given and read after the answer
    // has been waited for.
    thread = vt::thread_name();
    go_f.wait();  // the dispatch call must not wait for this
    return vt::Bytes{7};
  });
  Answered a;
  EXPECT_TRUE(d_.dispatch(json_invoke("vt_read_file", R"({"path":"/a"})"), a.responder()));
  // The handler cannot have finished, because its gate is still shut.
  EXPECT_FALSE(a.ready());
  go.set_value();
  InvokeReply r = a.wait();
  EXPECT_EQ(r.kind, InvokeReply::Kind::Bytes);
  EXPECT_EQ(r.body, vt::Bytes{7});
  EXPECT_FALSE(on_main);
  EXPECT_EQ(thread, "vt-async");
}

// An asynchronous command bound in place runs inside dispatch on the calling thread, and its
// deferred answer still comes once, from whichever thread gives it.
TEST_F(DispatcherTest, AsyncCommandBoundInPlaceRunsInsideDispatch) {
  bool in_dispatch = false;
  bool inside = false, on_main = false;
  // Keeps the completion beyond the handler's return, so that the test can give the answer when it
  // chooses.
  std::function<void(CommandResult)> later;
  ASSERT_TRUE(d_.bind("vt_live_recv", [&](const Call& call) -> CommandResult {
    inside = in_dispatch;
    on_main = vt::is_main_thread();
    // Once defer() has been called, the handler's return value is no longer the answer. The null
    // below is dropped, and the page waits until `later` is called.
    later = call.defer();
    return Json(nullptr);
  }));
  Answered a;
  in_dispatch = true;
  EXPECT_TRUE(d_.dispatch(json_invoke("vt_live_recv", R"({"id":1})", "app-oskelt-1"), a.responder()));
  in_dispatch = false;
  EXPECT_TRUE(inside);
  EXPECT_TRUE(on_main);
  // The handler has returned by now, yet its null must not have been sent.
  EXPECT_FALSE(a.ready());
  // Joined at once, so the answer has been given by the time the next line asks for it.
  std::thread([&] { later(vt::Bytes{1, 2}); }).join();
  EXPECT_EQ(a.wait().body, (vt::Bytes{1, 2}));
  EXPECT_EQ(a.count(), 1);
  // An asynchronous command that is not in place goes to a task thread.
  std::promise<std::string> where;
  // Bound with the same bind() as above, so running in place is a trait of the command itself and
  // not something the binding asks for.
  ASSERT_TRUE(d_.bind("vt_read_file", [&](const Call&) -> CommandResult {
    where.set_value(vt::thread_name());
    return Json(nullptr);
  }));
  Answered b;
  EXPECT_TRUE(d_.dispatch(json_invoke("vt_read_file", R"({"path":"/a"})", "main"), b.responder()));
  EXPECT_EQ(where.get_future().get(), "vt-async");
  b.wait();
}

// A page's channel runs what it carries on its own thread: only commands bound in place (which
// never wait) may come that way; any other is refused without running.
TEST_F(DispatcherTest, OnlyCommandsBoundInPlaceTakeThePagesChannel) {
  // Reset for each case, so that it counts the runs of that one call.
  int ran = 0;
  auto handler = [&](const Call&) -> CommandResult {
    ++ran;
    return Json(nullptr);
  };
  ASSERT_TRUE(d_.bind("vt_live_recv", handler));  // in place
  ASSERT_TRUE(d_.bind("vt_live_close", handler));  // synchronous: the main thread's
  ASSERT_TRUE(d_.bind("vt_read_file", handler));   // asynchronous: a task thread's
  struct Case {
    const char* command;
    const char* payload;
    // True where the handler is expected to run; otherwise the refusal text is checked as well.
    bool taken;
  } cases[] = {
      {"vt_live_recv", R"({"id":1})", true},
      {"vt_live_close", R"({"id":1})", false},
      {"vt_read_file", R"({"path":"/a"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ran = 0;
    Invoke inv = json_invoke(c.command, c.payload, "app-oskelt-1");
    // Marks the call as having come over the page's channel. Without this all three commands would
    // run their handlers in their usual places.
    inv.lane = true;
    Answered a;
    EXPECT_TRUE(d_.dispatch(std::move(inv), a.responder()));
    InvokeReply r = a.wait();
    EXPECT_EQ(ran, c.taken ? 1 : 0);
    if (!c.taken) {
      // A refused call is still answered, and dispatch() still returns true: the name is known, it
      // just came the wrong way.
      EXPECT_EQ(text_of(r), std::string("not_allowed: ") + c.command + " cannot take the page's channel");
    }
  }
}

// The first call is held until the second has been answered. Were asynchronous calls run one at a
// time, the second would never start and its wait would end at the time limit.
TEST_F(DispatcherTest, AsyncCallsMayFinishInEitherOrder) {
  std::promise<void> second_done;
  std::shared_future<void> second_f = second_done.get_future().share();
  bind_ok("vt_read_file", [second_f](const Call& call) -> CommandResult {
    std::string path = member(call, "path")->get<std::string>();
    // One handler serves both calls, and the path decides which of them is held.
    if (path == "/first") second_f.wait();
    return Json(path);
  });
  Answered first, second;
  d_.dispatch(json_invoke("vt_read_file", R"({"path":"/first"})"), first.responder());
  d_.dispatch(json_invoke("vt_read_file", R"({"path":"/second"})"), second.responder());
  EXPECT_EQ(text_of(second.wait()), "\"/second\"");
  // Shows that the order was really turned round: the second answer is in while the first is still
  // open.
  EXPECT_FALSE(first.ready());
  second_done.set_value();
  EXPECT_EQ(text_of(first.wait()), "\"/first\"");
}

// Synchronous says where the handler starts, not when the answer comes: by deferring, it frees the
// main thread and lets another thread finish the call.
TEST_F(DispatcherTest, SyncCommandMayAnswerLaterFromAnotherThread) {
  std::promise<void> go;
  std::shared_future<void> go_f = go.get_future().share();
  std::thread worker;
  bind_ok("vt_updates_set_auto", [&, go_f](const Call& call) -> CommandResult {
    auto done = call.defer();
    // Both captures are copies, so the worker does not depend on the handler's locals, which are
    // gone when the gate opens.
    worker = std::thread([done, go_f] {
      go_f.wait();
      done(Json("later"));
      done(Json("twice"));  // only the first completion answers
    });
    // Has to return something, but after defer() the value is ignored; were it sent, the first
    // text below would be "not sent".
    return Json("not sent");
  });
  Answered a;
  std::atomic<int> replies{0};
  // Counts the replies in front of the recorder, so a second one shows up even though the recorder
  // would drop it.
  auto counted = [&replies, inner = a.responder()](InvokeReply r) {
    ++replies;
    inner(std::move(r));
  };
  EXPECT_TRUE(d_.dispatch(json_invoke("vt_updates_set_auto", R"({"on":true})"), counted));
  EXPECT_FALSE(a.ready());  // the main thread is free while the answer waits
  go.set_value();
  EXPECT_EQ(text_of(a.wait()), "\"later\"");
  // Joining before the count is read makes sure that the worker's second completion has been tried
  // as well; read earlier, the count could be 1 merely because it had not come yet.
  worker.join();
  EXPECT_EQ(replies, 1);

  // Through the binding helper: the work runs on the blocking pool, errors included.
  for (bool fail : {false, true}) {
    // A name can be bound just once, so the earlier handler has to go before each round.
    d_.forget_bindings();
    bind_ok("vt_updates_set_auto", [fail](const Call& call) {
      // Passes the call on to the blocking pool and leaves the answer to the work given here, so
      // the binding itself returns at once. An error from that work reaches the page as an error
      // reply, just as from a plain handler.
      return answer_off_main(call, [fail]() -> CommandResult {
        if (fail) return vt::err("busy: the store is locked");
        return Json(vt::async_rt::on_blocking_thread());
      });
    });
    Answered b;
    d_.dispatch(json_invoke("vt_updates_set_auto", R"({"on":true})"), b.responder());
    InvokeReply r = b.wait();
    EXPECT_EQ(r.kind, fail ? InvokeReply::Kind::Error : InvokeReply::Kind::Json);
    EXPECT_EQ(text_of(r), fail ? "busy: the store is locked" : "true");
  }
}

// An exception from a handler must become an error reply; left alone it would end a pool thread or
// unwind through dispatch(). vt_info covers the main thread's path and vt_stat the task pool's.
TEST_F(DispatcherTest, ThrowingHandlerAnswersAnError) {
  bind_ok("vt_info", [](const Call&) -> CommandResult { throw std::runtime_error("boom"); });
  bind_ok("vt_stat", [](const Call&) -> CommandResult { throw std::runtime_error("boom"); });
  // Throws something that is no std::exception and so has no what() to quote; the answer falls
  // back to a general text.
  bind_ok("vt_device_name", [](const Call&) -> CommandResult { throw 42; });
  for (const char* name : {"vt_info", "vt_stat"}) {
    InvokeReply r = call(json_invoke(name, R"({"path":"/a"})"));
    EXPECT_EQ(r.kind, InvokeReply::Kind::Error);
    EXPECT_EQ(text_of(r), "error: boom");
  }
  InvokeReply r = call(json_invoke("vt_device_name", "{}"));
  EXPECT_EQ(r.kind, InvokeReply::Kind::Error);
  EXPECT_EQ(text_of(r), "error: the command failed");
  // The runtime still runs tasks afterwards.
  d_.forget_bindings();
  // vt_stat is asynchronous, so a good answer here means that the pool still serves tasks after
  // one of them threw.
  bind_ok("vt_stat", [](const Call&) -> CommandResult { return Json(true); });
  EXPECT_EQ(text_of(call(json_invoke("vt_stat", R"({"path":"/a"})"))), "true");
}

// One handler for each form an answer can take: JSON, JSON made from a text that is not valid
// UTF-8, an error, and bytes.
TEST_F(DispatcherTest, AnswersReachThePageInTheirForm) {
  bind_ok("vt_windows_list", [](const Call&) -> CommandResult {
    Json j;
    j["title"] = "b";
    j["id"] = "main";
    j["focused"] = true;
    return Json::array({j});
  });
  bind_ok("vt_device_name", [](const Call&) -> CommandResult { return Json(std::string("bad \xff name")); });
  bind_ok("vt_test_windows", [](const Call&) -> CommandResult { return vt::err("not in release builds"); });
  bind_ok("vt_engine_project", [](const Call&) -> CommandResult { return vt::Bytes{}; });

  InvokeReply list = call(json_invoke("vt_windows_list", "{}"));
  EXPECT_EQ(list.kind, InvokeReply::Kind::Json);
  // The members were set as title, id, focused and arrive sorted by name, so a page cannot rely on
  // the order in which a handler fills them in.
  EXPECT_EQ(text_of(list), R"([{"focused":true,"id":"main","title":"b"}])");

  InvokeReply name = call(json_invoke("vt_device_name", "{}"));
  EXPECT_EQ(name.kind, InvokeReply::Kind::Json);
  // The lone byte 0xFF is not valid UTF-8 and is replaced by U+FFFD, the three bytes EF BF BD, so
  // that one bad byte in a device name does not fail the whole answer.
  EXPECT_EQ(text_of(name), "\"bad \xEF\xBF\xBD name\"");

  InvokeReply refused = call(json_invoke("vt_test_windows", "{}"));
  EXPECT_EQ(refused.kind, InvokeReply::Kind::Error);
  EXPECT_EQ(text_of(refused), "not in release builds");

  InvokeReply empty = call(json_invoke("vt_engine_project", "{}"));
  EXPECT_EQ(empty.kind, InvokeReply::Kind::Bytes);
  // Empty bytes stay a bytes reply and do not turn into null or an error.
  EXPECT_TRUE(empty.body.empty());
}

// --- Wording helpers ---------------------------------------------------------------------

TEST(ArgumentWording, DescribesValuesLikeADeserializer) {
  // These words go into the refusals that pages see, in the form "invalid type: <this>, expected
  // ...".
  EXPECT_EQ(describe_json(Json(nullptr)), "null");
  EXPECT_EQ(describe_json(Json(false)), "boolean `false`");
  EXPECT_EQ(describe_json(Json(-3)), "integer `-3`");
  EXPECT_EQ(describe_json(Json(0.1)), "floating point `0.1`");
  // The ".0" is kept so that a whole floating point number is not mistaken for an integer in the
  // refusal.
  EXPECT_EQ(describe_json(Json(-2.0)), "floating point `-2.0`");
  EXPECT_EQ(describe_json(Json("é\t")), "string \"é\\t\"");
  // No value means that the conversion works: an integer is good enough where a floating point
  // number is expected.
  EXPECT_EQ(conversion_error(cmds::ArgType::Number, Json(3)), std::nullopt);
  EXPECT_EQ(conversion_error(cmds::ArgType::Number, Json("3")), "invalid type: string \"3\", expected f64");
  EXPECT_EQ(conversion_error(cmds::ArgType::List, Json::object()), "invalid type: map, expected a sequence");
  // An argument of type Any takes every JSON value, null included, unlike a required string, which
  // refuses null.
  EXPECT_EQ(conversion_error(cmds::ArgType::Any, Json(nullptr)), std::nullopt);
  EXPECT_EQ(invalid_args_text("vt_x", "args", "missing field `app`"),
            "invalid args `args` for command `vt_x`: missing field `app`");
}

// --- The async runtime -------------------------------------------------------------------

TEST(AsyncRuntime, RunBlockingRunsOnTheBlockingPoolAndCarriesResults) {
  // The caller blocks until the work is done and gets its return value back directly.
  auto where = vt::async_rt::run_blocking([] { return vt::thread_name(); });
  EXPECT_EQ(where, "vt-blocking");
  // An exception crosses back to the thread that asked, which must be ready for it.
  EXPECT_THROW(vt::async_rt::run_blocking([]() -> int { throw std::runtime_error("no"); }), std::runtime_error);
  // Nested use from the blocking pool runs in place instead of waiting for another thread.
  int nested = vt::async_rt::run_blocking([] { return vt::async_rt::run_blocking([] { return 5; }) + 1; });
  EXPECT_EQ(nested, 6);
}

TEST(AsyncRuntime, TasksThatWaitDoNotStarveOthers) {
  // Every task waits until all of them run at once, so the pool must have grown to hold them.
  constexpr int kTasks = 40;
  // No task gets past the latch until 40 have arrived, each holding its thread meanwhile. A pool
  // with a fixed size below 40 would stay stuck there, and the wait further down would run out.
  std::latch all_running(kTasks);
  std::promise<void> done;
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; ++i) {
    vt::async_rt::spawn_task([&] {
      all_running.arrive_and_wait();
      // fetch_add returns the value from before, so just the task that brings the count to 40 sets
      // the promise; setting it twice would throw.
      if (finished.fetch_add(1) + 1 == kTasks) done.set_value();
    });
  }
  ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_GE(vt::async_rt::task_threads(), static_cast<std::size_t>(kTasks));
}

TEST(AsyncRuntime, AThrowingTaskDoesNotStopThePool) {
  // A standard exception on one pool and a bare int on the other, with nobody waiting for either:
  // both must be caught inside the pool, as an exception leaving a thread's function ends the
  // program.
  vt::async_rt::spawn_task([] { throw std::runtime_error("lost"); });
  vt::async_rt::spawn_blocking([] { throw 1; });
  std::promise<bool> p;
  vt::async_rt::spawn_task([&] { p.set_value(vt::async_rt::on_task_thread()); });
  auto f = p.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  // The question is about the calling thread: the same function that said yes inside the task says
  // no on the test's own thread.
  EXPECT_FALSE(vt::async_rt::on_task_thread());
}

}  // namespace
