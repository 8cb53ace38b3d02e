/*
 * Fills the dispatcher with the file, dialog, carry-over and print commands, tying each name to
 * the handler that serves it. Handlers that take one state object and the call go through
 * with_state; the rest get a lambda that gathers what their signature asks for. Those lambdas
 * fetch from states() when the command runs, not while it is being bound.
 */
#include "files/commands.h"

#include "files/carry.h"
#include "files/dialogs.h"
#include "files/file_commands.h"
#include "files/grants.h"
#include "files/launch.h"
#include "files/print.h"
#include "shell/binding.h"
#include "shell/windows.h"

namespace vt::files {

using shell::bind_command;
using shell::Call;
using shell::CommandResult;
using shell::states;
using shell::with_state;

void bind_commands() {
  bind_command("vt_read_file", with_state(&vt_read_file));
  // Written while its bytes still come.
  bind_command("vt_write_file", with_state(&vt_write_file));
  bind_command("vt_create_file_exclusive", with_state(&vt_create_file_exclusive));
  bind_command("vt_remove_file", with_state(&vt_remove_file));
  bind_command("vt_stat", with_state(&vt_stat));
  bind_command("vt_list_dir", with_state(&vt_list_dir));

  // What a window was handed to open, and the native dialogs.
  bind_command("vt_launch_files", [](const Call& c) {
    return vt_launch_files(states().get<Launch>(), states().get<shell::Suite>(), c.window);
  });
  // Adapts the three dialog handlers, which share one signature, to the form bind_command takes.
  // The inner lambda holds fn by value, since it outlives this function. Default arguments do not
  // travel through a function pointer, so the runner is passed explicitly.
  auto dialog = [](CommandResult (*fn)(Grants&, const std::string&, const DialogOpts&,
                                       const DialogRunner&)) {
    return [fn](const Call& c) -> CommandResult {
      auto opts = read_dialog_opts(c.command, c.args.at("opts"));
      if (!opts) return std::move(opts).take_error();
      return fn(states().get<Grants>(), c.window, *opts, native_dialog_runner());
    };
  };
  bind_command("vt_open_dialog", dialog(&vt_open_dialog));
  bind_command("vt_save_dialog", dialog(&vt_save_dialog));
  bind_command("vt_open_folder_dialog", dialog(&vt_open_folder_dialog));

  // Carry-over of the former apps' data.
  bind_command("vt_carry_plan", with_state(&vt_carry_plan));
  bind_command("vt_carry_put", with_state(&vt_carry_put));
  bind_command("vt_carry_take", with_state(&vt_carry_take));
  // Needs the grants besides the carry state, hence a lambda.
  bind_command("vt_carry_done", [](const Call& c) {
    return vt_carry_done(states().get<CarryState>(), states().get<Grants>(), c);
  });

  // Printing through the system's print server; both run on a worker.
  bind_command("vt_printers_list", [](const Call&) { return vt_printers_list(cups_backend()); });
  bind_command("vt_print", [](const Call& c) { return vt_print(cups_backend(), c); });
}

}  // namespace vt::files
