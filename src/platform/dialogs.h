#pragma once
// Native file dialogs: open (one or many files), save and folder pick, each modal to a shell
// window. No GTK type appears here.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::platform {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots, never empty
};

enum class DialogKind { OpenFile, OpenFiles, SaveFile, PickFolder };

struct FileDialog {
  DialogKind kind = DialogKind::OpenFile;
  std::string parent;  // label of the window the dialog is modal to
  std::optional<std::string> title;
  std::vector<FileFilter> filters;
  std::optional<std::string> start_folder;
  std::optional<std::string> file_name;  // the proposed name of a save dialog
};

// Nothing when the person cancelled (or the dialog could not be shown); otherwise the picked
// items that are file-system paths, in the dialog's order.
using DialogResult = std::optional<std::vector<std::string>>;

// Shows the dialog on the main thread and waits for the answer there without holding the
// main loop. Called on the main thread it cannot wait, and answers nothing.
DialogResult run_file_dialog(const FileDialog& dialog);

// The glob an extension is matched with: "*." and the extension with every letter in either
// case, so a "dwg" filter shows "A.DWG" too.
std::string extension_pattern(std::string_view extension);
// Whether a file of this name passes the filter as the native dialogs apply it.
bool filter_matches(const FileFilter& filter, std::string_view file_name);

}  // namespace vt::platform
