/*
 * Keeps one constant row for each command, saying what the command takes and needs, and finds a
 * row by name. Small constants and builders describe the states and arguments; they record facts
 * and check no value. From the finished rows a second table is made at compile time that groups
 * row positions by name length, and a lookup walks just the group for the length it was given.
 * Static assertions tie the rows to expected totals, so a row that is added, dropped or badly
 * formed stops the build. Nothing here changes at run time, so threads read it without a lock.
 */
#include "shell/command_table.h"

#include <array>

#include "platform/library_gate.h"

namespace vt::shell::commands {
namespace {

// The totals in well_formed depend on this choice: turning a row from S to A moves one from the
// first total to the second, and both numbers there must follow. An inline arm is in neither
// total.
constexpr Kind S = Kind::Sync;
constexpr Kind A = Kind::Async;

// Managed-state parameters.
constexpr StateArg kGrants{"grants", "Grants"};
// A row that needs more than one state lists them all: vt_control_start takes kCtl and then this
// one.
constexpr StateArg kSuite{"suite", "Suite"};
constexpr StateArg kCfg{"cfg", "ShellConfig"};
constexpr StateArg kAcct{"acct", "Account"};
constexpr StateArg kUp{"up", "Updates"};
constexpr StateArg kJobs{"jobs", "EngineJobs"};
constexpr StateArg kRn{"rn", "RenderNodes"};
constexpr StateArg kSc{"sc", "Scanners"};
constexpr StateArg kDevices{"d", "Devices"};
constexpr StateArg kHub{"hub", "PlcHub"};
constexpr StateArg kClient{"client", "PlcClient"};
// Shares its first text, "live", with kLive and differs only in the second, so the first text
// alone does not tell the two apart. The vt_live_net_ rows take this one; the other vt_live_ rows
// take kLive.
constexpr StateArg kSockets{"live", "LiveNetSockets"};
constexpr StateArg kLive{"live", "LiveSessions"};
constexpr StateArg kCtl{"ctl", "Control"};
constexpr StateArg kCarry{"carry", "CarryState"};
constexpr StateArg kLinks{"links", "Links"};
constexpr StateArg kApps{"apps", "LaunchApps"};
constexpr StateArg kLaunch{"launch", "Launch"};

// Named arguments.
constexpr Arg text(std::string_view k) { return {k, ArgType::Text}; }
// Leaves the optional mark and the record name at their defaults, as the other plain builders do.
// well_formed relies on the record name staying empty for these types.
constexpr Arg flag(std::string_view k) { return {k, ArgType::Bool}; }
constexpr Arg u16(std::string_view k) { return {k, ArgType::U16}; }
constexpr Arg u32(std::string_view k) { return {k, ArgType::U32}; }
constexpr Arg u64(std::string_view k) { return {k, ArgType::U64}; }
// Bytes carried as a named argument, for commands with a JSON payload such as vt_plc_exchange. A
// raw-body row may name no arguments, so it cannot use this.
constexpr Arg byte_list(std::string_view k) { return {k, ArgType::ByteList}; }
constexpr Arg text_list(std::string_view k) { return {k, ArgType::TextList}; }
// For a value whose type the table leaves open, such as the answer of vt_control_reply or the
// result of vt_carry_done.
constexpr Arg any(std::string_view k) { return {k, ArgType::Any}; }
// The false is the optional mark, written out only to reach the record name behind it. That name
// must not be empty, or well_formed fails.
constexpr Arg record(std::string_view k, std::string_view name) { return {k, ArgType::Record, false, name}; }
// Changes its own copy and returns it, so all but the mark is kept: opt(u16("port")) is still a
// U16 named "port".
constexpr Arg opt(Arg a) {
  a.optional = true;
  return a;
}
// First-use libraries.
using platform::kAvahiClientLibrary;
using platform::kAvahiCommonLibrary;
using platform::kCryptoLibrary;
using platform::kCupsLibrary;
using platform::kCurlLibrary;
using platform::kHidLibrary;
using platform::kMidiLibrary;
using platform::kSodiumLibrary;
using platform::kSslLibrary;

// Every live-session command also accepts a `view` that the desktop does not use.
constexpr Arg kView = opt(text("view"));

// A row's position is its number, both in the length index and in index_of, so moving a row
// renumbers its neighbours. A new row also needs kCommandCount raised, the matching total in
// well_formed raised, and the count for its name's length raised in the assertions further down.
// Members must stand in the order Command declares them, as designated initializers require; those
// left out keep their defaults.
constexpr Command kTable[] = {
    // Shell core
    {.name = "vt_info", .kind = S, .caller = true, .states = {kCfg}},
    {.name = "vt_device_name", .kind = S},
    {.name = "vt_open_url", .kind = S, .args = {text("url")}},
    {.name = "vt_startlog_mark", .kind = S, .caller = true, .args = {text("stage")}},
    {.name = "vt_startlog_summary", .kind = S},
    {.name = "vt_startlog_text", .kind = S, .args = {opt(flag("previous"))}},
    {.name = "vt_windows_open",
     .kind = A,
     .caller = true,
     .states = {kSuite, kGrants},
     .args = {record("args", "OpenArgs")}},
    {.name = "vt_windows_list", .kind = S, .states = {kSuite}},
    {.name = "vt_windows_focus", .kind = S, .inline_arm = true, .states = {kSuite}, .args = {text("id")}},
    {.name = "vt_windows_focus_hub", .kind = S, .states = {kSuite}},
    {.name = "vt_close_window", .kind = S, .caller = true},
    {.name = "vt_set_fullscreen", .kind = S, .caller = true, .args = {flag("on")}},
    {.name = "vt_is_fullscreen", .kind = S, .caller = true, .inline_arm = true},
    {.name = "vt_test_windows", .kind = S},
    {.name = "vt_launch_apps", .kind = S, .caller = true, .states = {kApps}},
    {.name = "vt_links_launch", .kind = S, .caller = true, .states = {kLinks}},
    {.name = "vt_popup_restore", .kind = S, .caller = true},
    {.name = "vt_sync_badge",
     .kind = S,
     .caller = true,
     .args = {text("state"), opt(u32("waiting")), opt(u32("problems"))}},

    // Files and printing
    {.name = "vt_open_dialog",
     .kind = A,
     .caller = true,
     .states = {kGrants},
     .args = {record("opts", "DialogOpts")}},
    {.name = "vt_save_dialog",
     .kind = A,
     .caller = true,
     .states = {kGrants},
     .args = {record("opts", "DialogOpts")}},
    {.name = "vt_open_folder_dialog",
     .kind = A,
     .caller = true,
     .states = {kGrants},
     .args = {record("opts", "DialogOpts")}},
    {.name = "vt_launch_files", .kind = S, .caller = true, .states = {kLaunch, kSuite}},
    {.name = "vt_read_file", .kind = A, .states = {kGrants}, .args = {text("path")}},
    {.name = "vt_remove_file", .kind = A, .states = {kGrants}, .args = {text("path")}},
    {.name = "vt_stat", .kind = A, .states = {kGrants}, .args = {text("path")}},
    {.name = "vt_list_dir", .kind = A, .states = {kGrants}, .args = {text("path")}},
    {.name = "vt_write_file", .kind = A, .raw_body = true, .streamed = true, .states = {kGrants}, .headers = {"x-vt-path"}},
    {.name = "vt_create_file_exclusive",
     .kind = A,
     .raw_body = true,
     .states = {kGrants},
     .headers = {"x-vt-path"}},
    {.name = "vt_printers_list", .kind = A, .inline_arm = true, .libraries = {kCupsLibrary}},
    {.name = "vt_print",
     .kind = A,
     .raw_body = true,
     .headers = {"x-vt-print"},
     .body_limit = 0x8000000,  // 128 MiB, the largest image the print command takes
     .too_large = "invalid: nothing to print, or too big", .libraries = {kCupsLibrary}},
    {.name = "vt_carry_plan", .kind = A, .caller = true, .states = {kCarry}},
    {.name = "vt_carry_put", .kind = S, .caller = true, .states = {kCarry}, .args = {text("slug"), text("data")}},
    {.name = "vt_carry_take", .kind = S, .caller = true, .states = {kCarry}, .args = {text("slug")}},
    {.name = "vt_carry_done",
     .kind = S,
     .caller = true,
     .states = {kCarry, kGrants},
     .args = {text("slug"), flag("ok"), opt(any("result"))}},

    // Account and updates
    {.name = "vt_account_status", .kind = A, .states = {kAcct}, .libraries = {kCurlLibrary}},
    {.name = "vt_account_sign_in", .kind = A, .states = {kAcct}, .libraries = {kCurlLibrary}},
    {.name = "vt_account_cancel", .kind = A, .states = {kAcct}},
    {.name = "vt_account_sign_out", .kind = A, .states = {kAcct}, .libraries = {kCurlLibrary}},
    {.name = "vt_account_open_device", .kind = A, .states = {kAcct}},
    {.name = "vt_account_window", .kind = A, .states = {kAcct}},
    {.name = "vt_cloud_request",
     .kind = A,
     .inline_arm = true,
     .raw_body = true,
     .states = {kAcct},
     .headers = {"x-vt-method", "x-vt-path", "x-vt-content-type"}, .libraries = {kCurlLibrary}},
    {.name = "vt_updates_status", .kind = S, .states = {kUp}},
    {.name = "vt_updates_set_auto", .kind = S, .states = {kUp}, .args = {flag("on")}},
    {.name = "vt_updates_check", .kind = A, .inline_arm = true, .states = {kUp},
     .libraries = {kCurlLibrary, kSodiumLibrary, kCryptoLibrary}},

    // Live sessions
    {.name = "vt_live_open",
     .kind = A,
     .caller = true,
     .states = {kLive},
     .args = {record("args", "OpenArgs"), kView}, .libraries = {kSodiumLibrary, kCryptoLibrary, kSslLibrary}},
    {.name = "vt_live_send",
     .kind = A,
     .caller = true,
     .raw_body = true,
     .in_place = true,
     .states = {kLive},
     .headers = {"x-vt-live", "x-vt-view"}},
    {.name = "vt_live_recv", .kind = A, .caller = true, .in_place = true, .states = {kLive}, .args = {u64("id"), kView}},
    {.name = "vt_live_close", .kind = S, .caller = true, .states = {kLive}, .args = {u64("id"), kView}},
    {.name = "vt_live_session", .kind = S, .caller = true, .states = {kLive}, .args = {kView}},
    {.name = "vt_live_advertise",
     .kind = A,
     .caller = true,
     .states = {kLive},
     .args = {record("args", "AdArgs"), kView},
     .libraries = {kCryptoLibrary, kAvahiClientLibrary, kAvahiCommonLibrary}},
    {.name = "vt_live_unadvertise",
     .kind = A,
     .caller = true,
     .states = {kLive},
     .args = {record("args", "AdArgs"), kView}, .libraries = {kCryptoLibrary}},
    {.name = "vt_live_browse",
     .kind = A,
     .caller = true,
     .states = {kLive},
     .args = {record("args", "AdArgs"), kView},
     .libraries = {kCryptoLibrary, kAvahiClientLibrary, kAvahiCommonLibrary}},
    {.name = "vt_live_relay",
     .kind = A,
     .caller = true,
     .states = {kLive},
     .args = {record("args", "RelayArgs"), kView}, .libraries = {kSodiumLibrary, kCryptoLibrary, kSslLibrary}},
    {.name = "vt_live_relay_stop", .kind = S, .caller = true, .states = {kLive}, .args = {kView}},
    {.name = "vt_live_export", .kind = A, .caller = true, .states = {kLive}, .args = {kView}},
    {.name = "vt_live_start_from",
     .kind = A,
     .caller = true,
     .raw_body = true,
     .states = {kLive},
     .headers = {"x-vt-view"}, .libraries = {kSodiumLibrary, kCryptoLibrary}},

    // Outside engines
    {.name = "vt_engine_list", .kind = A},
    {.name = "vt_engine_find", .kind = A, .args = {text("engine")}},
    {.name = "vt_engine_pick", .kind = A, .caller = true, .args = {text("engine")}},
    {.name = "vt_engine_forget", .kind = A, .args = {text("engine")}},
    {.name = "vt_engine_start", .kind = A, .raw_body = true, .states = {kJobs}, .headers = {"x-vt-engine"}},
    {.name = "vt_engine_status", .kind = S, .states = {kJobs}, .args = {u64("job")}},
    {.name = "vt_engine_result", .kind = A, .states = {kJobs}, .args = {u64("job")}},
    {.name = "vt_engine_cancel", .kind = S, .states = {kJobs}, .args = {u64("job")}},
    {.name = "vt_engine_open_list", .kind = A},
    {.name = "vt_engine_open", .kind = A, .raw_body = true, .headers = {"x-vt-open"}},
    {.name = "vt_engine_bambu_connect", .kind = A, .raw_body = true, .headers = {"x-vt-name"}},
    {.name = "vt_engine_project", .kind = S},
    {.name = "vt_engine_project_pick", .kind = A, .caller = true},
    {.name = "vt_engine_send", .kind = A, .raw_body = true, .headers = {"x-vt-open"}},
    {.name = "vt_engine_addon_find", .kind = A, .raw_body = true, .headers = {"x-vt-engine"}},
    {.name = "vt_engine_addon_pick", .kind = A, .caller = true, .raw_body = true, .headers = {"x-vt-engine"}},
    {.name = "vt_engine_addon_start",
     .kind = A,
     .caller = true,
     .raw_body = true,
     .states = {kJobs},
     .headers = {"x-vt-engine"}},

    // Local network and devices
    {.name = "vt_render_advertise",
     .kind = A,
     .caller = true,
     .states = {kRn},
     .args = {record("args", "AdArgs")}, .libraries = {kAvahiClientLibrary, kAvahiCommonLibrary}},
    {.name = "vt_render_unadvertise", .kind = S, .caller = true, .states = {kRn}},
    {.name = "vt_render_accept", .kind = A, .caller = true, .states = {kRn}},
    {.name = "vt_render_browse",
     .kind = A,
     .caller = true,
     .states = {kRn},
     .args = {record("args", "BrowseArgs")}, .libraries = {kAvahiClientLibrary, kAvahiCommonLibrary}},
    {.name = "vt_render_connect",
     .kind = A,
     .caller = true,
     .states = {kRn},
     .args = {record("args", "ConnectArgs")}},
    {.name = "vt_render_send",
     .kind = S,
     .caller = true,
     .raw_body = true,
     .states = {kRn},
     .headers = {"x-vt-render"}},
    {.name = "vt_render_recv", .kind = A, .caller = true, .states = {kRn}, .args = {u64("id")}},
    {.name = "vt_render_close", .kind = S, .caller = true, .states = {kRn}, .args = {u64("id")}},
    {.name = "vt_scanners_browse", .kind = S, .states = {kSc}, .args = {record("args", "BrowseArgs")},
     .libraries = {kAvahiClientLibrary, kAvahiCommonLibrary}},
    {.name = "vt_scanner_request", .kind = S, .states = {kSc}, .args = {record("args", "RequestArgs")},
     .libraries = {kCurlLibrary}},
    {.name = "vt_machine_request",
     .kind = A,
     .caller = true,
     .raw_body = true,
     .headers = {"x-vt-method", "x-vt-url", "x-vt-machine", "x-vt-headers"}, .libraries = {kCurlLibrary}},
    {.name = "vt_machine_key_set", .kind = S, .caller = true, .args = {text("id"), text("key")}},
    {.name = "vt_machine_key_has", .kind = S, .caller = true, .args = {text("id")}},
    {.name = "vt_machine_key_forget", .kind = S, .caller = true, .args = {text("id")}},
    {.name = "vt_host_fetch", .kind = A, .caller = true, .states = {kSuite}, .args = {text("url")},
     .libraries = {kCurlLibrary}},
    {.name = "vt_live_net_open",
     .kind = A,
     .caller = true,
     .states = {kSockets},
     .args = {text("protocol"), text("host"), opt(u16("port"))}},
    {.name = "vt_live_net_send", .kind = S, .states = {kSockets}, .args = {u32("id"), byte_list("bytes")}},
    {.name = "vt_live_net_recv", .kind = A, .in_place = true, .states = {kSockets}, .args = {u32("id"), opt(u64("waitMs"))}},
    {.name = "vt_live_net_close", .kind = S, .states = {kSockets}, .args = {u32("id")}},
    {.name = "vt_plc_start", .kind = S, .states = {kHub}, .args = {u16("port")}},
    {.name = "vt_plc_poll", .kind = S, .states = {kHub}},
    {.name = "vt_plc_respond", .kind = S, .states = {kHub}, .args = {u64("id"), opt(byte_list("bytes"))}},
    {.name = "vt_plc_stop", .kind = S, .states = {kHub}},
    {.name = "vt_plc_connect", .kind = S, .states = {kClient}, .args = {text("host"), u16("port")}},
    {.name = "vt_plc_exchange", .kind = A, .states = {kClient}, .args = {byte_list("bytes")}},
    {.name = "vt_plc_disconnect", .kind = S, .states = {kClient}},
    {.name = "vt_hid_list", .kind = A, .libraries = {kHidLibrary}},
    {.name = "vt_hid_blocked", .kind = A, .libraries = {kHidLibrary}},
    {.name = "vt_hid_rule", .kind = S, .libraries = {kHidLibrary}},
    {.name = "vt_hid_open", .kind = A, .caller = true, .states = {kDevices}, .args = {text("id")},
     .libraries = {kHidLibrary}},
    {.name = "vt_hid_close", .kind = A, .caller = true, .states = {kDevices}, .args = {text("id")}},
    {.name = "vt_hid_recv", .kind = A, .caller = true, .states = {kDevices}, .args = {text("id")}},
    {.name = "vt_midi_list", .kind = A, .libraries = {kMidiLibrary}},
    {.name = "vt_midi_open", .kind = A, .caller = true, .states = {kDevices}, .args = {text("id")},
     .libraries = {kMidiLibrary}},
    {.name = "vt_midi_close", .kind = A, .caller = true, .states = {kDevices}, .args = {text("id")}},
    {.name = "vt_midi_recv", .kind = A, .caller = true, .states = {kDevices}, .args = {text("id")}},

    // AI links
    {.name = "vt_control_start", .kind = S, .caller = true, .states = {kCtl, kSuite}, .libraries = {kCryptoLibrary}},
    {.name = "vt_control_stop", .kind = S, .caller = true, .states = {kCtl, kSuite}},
    {.name = "vt_control_server", .kind = S, .caller = true, .states = {kCtl, kSuite}},
    {.name = "vt_control_new_token", .kind = S, .caller = true, .states = {kCtl, kSuite}},
    {.name = "vt_control_drop_session", .kind = S, .caller = true, .states = {kCtl, kSuite}, .args = {text("id")}},
    {.name = "vt_control_reply",
     .kind = S,
     .caller = true,
     .states = {kCtl},
     .args = {u64("id"), any("answer"), opt(flag("missing"))}},
    {.name = "vt_connect_env", .kind = S, .caller = true, .states = {kSuite}},
    {.name = "vt_connect_exists", .kind = S, .caller = true, .states = {kSuite}, .args = {text("path")}},
    {.name = "vt_connect_read", .kind = S, .caller = true, .states = {kSuite}, .args = {text("path")}},
    {.name = "vt_connect_write", .kind = S, .caller = true, .states = {kSuite}, .args = {text("path"), text("text")}},
    {.name = "vt_connect_rename", .kind = S, .caller = true, .states = {kSuite}, .args = {text("from"), text("to")}},
    {.name = "vt_connect_mkdirp", .kind = S, .caller = true, .states = {kSuite}, .args = {text("path")}},
    {.name = "vt_connect_which", .kind = S, .caller = true, .states = {kSuite}, .args = {text("cmd")}},
    {.name = "vt_connect_run",
     .kind = S,
     .caller = true,
     .states = {kSuite},
     .args = {text("cmd"), text_list("args")}},
    {.name = "vt_ask_key_set", .kind = S, .caller = true, .states = {kSuite}, .args = {text("name"), text("secret")}},
    {.name = "vt_ask_key_has", .kind = S, .caller = true, .states = {kSuite}, .args = {text("name")}},
    {.name = "vt_ask_key_delete", .kind = S, .caller = true, .states = {kSuite}, .args = {text("name")}},
    {.name = "vt_ask_call",
     .kind = A,
     .caller = true,
     .states = {kSuite},
     .args = {text("provider"), text("baseUrl"), text("keyName"), record("request", "AskRequest")},
     .libraries = {kCurlLibrary}},
};

// The array takes its size from its rows, while the index and the loops below go by kCommandCount.
// If the constant were too small, the last rows would never be indexed and find would miss them;
// if too large, the loops would run past the end.
static_assert(std::size(kTable) == kCommandCount);

// The commands grouped by name length, so that a lookup compares only names of its own length.
struct LengthIndex {
  // Positions in kTable, sorted by name length and, within one length, in table order. A byte
  // holds positions up to 255, enough for the 127 rows.
  std::array<std::uint8_t, kCommandCount> order{};
  // Two slots more than the longest length: length 0 has one too, and the last group needs an end.
  // The final value is the row count itself, so at 256 rows it would wrap to 0 and the last group
  // would look empty.
  std::array<std::uint8_t, kMaxNameLength + 2> start{};  // start[n]..start[n+1]: names of n bytes
};

// Makes one pass over the table for each length and appends the rows that match. No name is
// shorter than 7 bytes, so start[0] to start[7] are 0. Length 7 then puts vt_info (row 0) and
// vt_stat (row 24) into order[0] and order[1], which makes start[8] 2. Length 8 adds vt_print (row
// 29), which makes start[9] 3.
constexpr LengthIndex make_index() {
  LengthIndex ix;
  std::size_t at = 0;
  // A length without names still gets its slot, equal to the next one: there are no names of 9 or
  // 10 bytes, so start[9], start[10] and start[11] are all 3.
  for (std::size_t len = 0; len <= kMaxNameLength; ++len) {
    // Must come before the inner loop moves `at` on; afterwards the slot would hold the end of the
    // group instead of its beginning.
    ix.start[len] = static_cast<std::uint8_t>(at);
    for (std::size_t i = 0; i < kCommandCount; ++i)
      if (kTable[i].name.size() == len) ix.order[at++] = static_cast<std::uint8_t>(i);
  }
  // Closes the group of the longest length. Left at 0, this end would make find treat that group
  // as empty.
  ix.start[kMaxNameLength + 1] = static_cast<std::uint8_t>(at);
  // A name longer than kMaxNameLength matches no pass, so `at` falls short of the count. A
  // constant expression may not reach a throw, so this shows up as a build error, never as an
  // exception in the running program.
  if (at != kCommandCount) throw "a command name is longer than the longest length";
  return ix;
}

// Being constexpr, this forces make_index to run during the build, so find starts with finished
// arrays and needs no set-up call.
constexpr LengthIndex kIndex = make_index();

// The end of a group less its beginning; for 11 bytes that is start[12] - start[11] = 12 - 3 = 9.
// It reads the slot after `len`, so `len` may be kMaxNameLength at most.
constexpr std::size_t count_length(std::size_t len) { return kIndex.start[len + 1] - kIndex.start[len]; }

// Checks the rules between a row's members that their types cannot express. It stops at the first
// broken rule and does not say which row broke it.
constexpr bool well_formed() {
  // An inline arm is counted apart from its kind: vt_windows_focus is Sync and vt_printers_list is
  // Async, yet each adds only to inline_arms.
  std::size_t sync = 0, async = 0, inline_arms = 0;
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const Command& c = kTable[i];
    // find turns away names below kMinNameLength before it looks at the index, so a row with a
    // shorter name could never be reached.
    if (c.name.size() < kMinNameLength || !c.name.starts_with("vt_")) return false;
    // Starting after i compares each pair once. Two rows of the same name would fall into the same
    // length group, and find would return only the earlier one.
    for (std::size_t j = i + 1; j < kCommandCount; ++j)
      if (kTable[j].name == c.name) return false;
    (c.kind == Kind::Sync ? sync : async) += c.inline_arm ? 0 : 1;
    inline_arms += c.inline_arm ? 1 : 0;
    // A raw-body command reads headers, never named members; others read no headers.
    if (c.raw_body ? !c.args.empty() : !c.headers.empty()) return false;
    // A limit is on a raw body and comes with its answer.
    if ((c.body_limit != 0) != !c.too_large.empty() || (c.body_limit != 0 && !c.raw_body)) return false;
    // The two conditions being equal is the bad case: a record without a name (true and true), or
    // another type that carries one (false and false).
    for (const Arg& a : c.args)
      if ((a.type == ArgType::Record) == a.record.empty()) return false;
  }
  // Each row adds one to exactly one total, and 61 + 61 + 5 gives the 127 rows. Changing a row's
  // kind or its inline_arm leaves kCommandCount alone, so these numbers are what notices it.
  return sync == 61 && async == 61 && inline_arms == 5;
}
static_assert(well_formed());
// The counts for lengths 7 to 24 add up to 127, so no name has another length. A name that gains
// or loses a letter changes two of them; one letter put in place of another goes unnoticed here.
static_assert(count_length(7) == 2 && count_length(8) == 1 && count_length(9) == 0 && count_length(10) == 0);
static_assert(count_length(11) == 9 && count_length(12) == 10 && count_length(13) == 9 && count_length(14) == 21);
static_assert(count_length(15) == 12 && count_length(16) == 21 && count_length(17) == 15 && count_length(18) == 8);
static_assert(count_length(19) == 6 && count_length(20) == 4 && count_length(21) == 4 && count_length(22) == 2);
// The single name of 24 bytes is vt_create_file_exclusive. Reading its count touches start[25], so
// kMaxNameLength must be at least 24 for this to compile.
static_assert(count_length(23) == 2 && count_length(24) == 1);

}  // namespace

// Matches the exact bytes, case included. An unknown or empty name gives null, which the caller
// must test for. The pointer leads into kTable, so it stays valid for the whole run and is not to
// be freed.
const Command* find(std::string_view name) {
  const std::size_t len = name.size();
  // The upper bound protects the array read below: a length of kMaxNameLength + 1 would need a
  // slot one past the end of start. The lower bound only saves a walk over groups that are empty
  // anyway.
  if (len < kMinNameLength || len > kMaxNameLength) return nullptr;
  // A name of 12 bytes is compared with order[12] to order[21], ten rows at most instead of 127.
  // For 9 bytes both bounds are 3, so the loop does not run and the answer is null.
  for (std::size_t i = kIndex.start[len]; i < kIndex.start[len + 1]; ++i) {
    // `i` counts in the sorted index, not in the table, and order translates it: i = 2 leads to
    // row 29, vt_print.
    const Command& c = kTable[kIndex.order[i]];
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Gives the rows in table order, so the element at position i is the one for which index_of
// returns i. The span copies nothing and stays valid for the whole run.
std::span<const Command> all() { return kTable; }

// Works by the distance between addresses, so `command` must be a row of kTable itself, as find
// and all hand out; for a copy of a row the result would mean nothing. The range is 0 to 126:
// vt_info gives 0 and vt_stat gives 24.
std::size_t index_of(const Command& command) { return static_cast<std::size_t>(&command - kTable); }

}  // namespace vt::shell::commands
