#include "app/command_wiring.h"

#include <gtest/gtest.h>

#include <string_view>

#include "shell/command_table.h"
#include "shell/dispatcher.h"

namespace vt::shell {
namespace {

// Every command built so far, by the concern that binds it. A lost binding would answer
// "unsupported: not built yet" with no other sign.
constexpr std::string_view kBuilt[] = {
    // shell
    "vt_info", "vt_device_name", "vt_open_url", "vt_startlog_mark", "vt_startlog_summary", "vt_startlog_text",
    "vt_windows_open", "vt_windows_list", "vt_windows_focus", "vt_windows_focus_hub", "vt_set_fullscreen",
    "vt_is_fullscreen", "vt_close_window", "vt_test_windows", "vt_links_launch", "vt_launch_apps", "vt_sync_badge",
    "vt_popup_restore",
    // files
    "vt_read_file", "vt_write_file", "vt_create_file_exclusive", "vt_remove_file", "vt_stat", "vt_list_dir",
    "vt_launch_files", "vt_open_dialog", "vt_save_dialog", "vt_open_folder_dialog", "vt_carry_plan", "vt_carry_put",
    "vt_carry_take", "vt_carry_done", "vt_printers_list", "vt_print",
    // ai
    "vt_control_start", "vt_control_stop", "vt_control_server", "vt_control_new_token", "vt_control_drop_session",
    "vt_control_reply", "vt_connect_env", "vt_connect_exists", "vt_connect_read", "vt_connect_write",
    "vt_connect_rename", "vt_connect_mkdirp", "vt_connect_which", "vt_connect_run", "vt_ask_key_set",
    "vt_ask_key_has", "vt_ask_key_delete", "vt_ask_call",
    // engines
    "vt_engine_list", "vt_engine_find", "vt_engine_pick", "vt_engine_forget", "vt_engine_status", "vt_engine_result",
    "vt_engine_cancel", "vt_engine_start", "vt_engine_addon_find", "vt_engine_addon_pick", "vt_engine_addon_start",
    "vt_engine_open_list", "vt_engine_open", "vt_engine_project", "vt_engine_project_pick", "vt_engine_send",
    "vt_engine_bambu_connect",
    // devices: HID and MIDI input
    "vt_hid_list", "vt_hid_blocked", "vt_hid_rule", "vt_hid_open", "vt_hid_recv", "vt_hid_close", "vt_midi_list",
    "vt_midi_open", "vt_midi_recv", "vt_midi_close",
    // devices: read-only device sockets
    "vt_live_net_open", "vt_live_net_send", "vt_live_net_recv", "vt_live_net_close",
    // devices: the PLC listener and client
    "vt_plc_start", "vt_plc_poll", "vt_plc_respond", "vt_plc_stop", "vt_plc_connect", "vt_plc_exchange",
    "vt_plc_disconnect",
    // devices: requests to the local network and machine keys
    "vt_scanners_browse", "vt_scanner_request", "vt_host_fetch", "vt_machine_request", "vt_machine_key_set", "vt_machine_key_has",
    "vt_machine_key_forget",
    // devices: render nodes
    "vt_render_advertise", "vt_render_accept", "vt_render_unadvertise", "vt_render_browse", "vt_render_connect",
    "vt_render_send", "vt_render_recv", "vt_render_close",
    // account
    "vt_account_status", "vt_account_sign_in", "vt_account_cancel", "vt_account_sign_out", "vt_account_open_device",
    "vt_account_window", "vt_cloud_request", "vt_updates_status", "vt_updates_set_auto", "vt_updates_check",
    // live sessions
    "vt_live_open", "vt_live_send", "vt_live_recv", "vt_live_close", "vt_live_session", "vt_live_relay", "vt_live_relay_stop",
    "vt_live_advertise", "vt_live_unadvertise", "vt_live_browse",
    "vt_live_export", "vt_live_start_from",
};

TEST(CommandWiring, EveryBuiltCommandIsBound) {
  app::bind_all_commands();
  for (auto name : kBuilt) {
    EXPECT_TRUE(commands::find(name)) << name << " is not in the command table";
    EXPECT_TRUE(dispatcher().bound(name)) << name << " is not bound";
  }
}

}  // namespace
}  // namespace vt::shell
