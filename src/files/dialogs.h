#pragma once
// The file dialog commands: whatever the person picks is granted before the page sees it.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/dialogs.h"
#include "shell/command.h"

namespace vt::files {

class Grants;

struct Filter {
  std::string name;
  std::vector<std::string> extensions;
};

// The `opts` of the dialog commands; every key optional.
struct DialogOpts {
  bool multiple = false;
  std::vector<Filter> filters;
  std::optional<std::string> title;
  std::optional<std::string> default_path;
};

// Reads `opts` as the dispatcher reads a record argument; a wrong type or a filter without
// `name` or `extensions` gives the argument error naming `command`.
Result<DialogOpts> read_dialog_opts(std::string_view command, const shell::Json& value);

// The dialog for the options, modal to `window`: the title, and one filter for each filter
// with an extension left once leading dots are gone and empty ones dropped.
platform::FileDialog dialog_from_opts(const DialogOpts& opts, const std::string& window, platform::DialogKind kind);

// Shows a dialog and waits for the person's answer.
using DialogRunner = std::function<platform::DialogResult(const platform::FileDialog&)>;
// The native dialogs, waited for on the blocking pool.
DialogRunner native_dialog_runner();

// Runs a dialog that picks one place to remember: its absolute path, or nothing when the person
// cancelled or the answer is no absolute path; a runner that throws gives its message as the error.
Result<std::optional<std::string>> pick_one_absolute(const DialogRunner& run, const platform::FileDialog& dialog);

shell::CommandResult vt_open_dialog(Grants& grants, const std::string& window, const DialogOpts& opts,
                                    const DialogRunner& run = native_dialog_runner());
shell::CommandResult vt_save_dialog(Grants& grants, const std::string& window, const DialogOpts& opts,
                                    const DialogRunner& run = native_dialog_runner());
shell::CommandResult vt_open_folder_dialog(Grants& grants, const std::string& window, const DialogOpts& opts,
                                           const DialogRunner& run = native_dialog_runner());

}  // namespace vt::files
