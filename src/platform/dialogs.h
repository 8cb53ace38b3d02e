#pragma once
// Native dialogs: file dialogs (open one or many files, save, folder pick), each modal to a shell
// window, and the message box that asks the person a question. No GTK type appears here.
#include <cstddef>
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

enum class MessageKind { Info, Warning, Question, Error };

struct MessageDialog {
  std::string title;
  std::string text;
  MessageKind kind = MessageKind::Info;
  // Labels in the order shown; "_" marks the mnemonic ("_Allow").
  std::vector<std::string> buttons;
  std::optional<std::size_t> default_button;  // index into `buttons`
  std::string parent;  // label of the window the box is modal to; empty: attached to none
};

// The index of the button the person chose; nothing when the box was closed (Escape, the close
// box), could not be shown, or the program ended while it was open. Shown on the main thread;
// the caller waits (on the blocking pool). Called on the main thread it cannot wait, and
// answers nothing.
std::optional<std::size_t> run_message_dialog(const MessageDialog& dialog);

// The glob an extension is matched with: "*." and the extension with every letter in either
// case, so a "dwg" filter shows "A.DWG" too.
std::string extension_pattern(std::string_view extension);
// Whether a file of this name passes the filter as the native dialogs apply it.
bool filter_matches(const FileFilter& filter, std::string_view file_name);

}  // namespace vt::platform
