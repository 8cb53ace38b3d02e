#pragma once
// Add-on engines: what an add-on may ask the shell to run. The page hands over the add-on's
// declaration (programs by plain name, a script inside its package, plain arguments); the shell
// checks it, looks for the program on this computer (a file the person picked for it, then PATH)
// and asks the person once per add-on and program before anything runs.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "files/dialogs.h"
#include "platform/dialogs.h"
#include "shell/command.h"

namespace vt::engines {

struct AddonDeclaration {
  std::string addon;
  std::vector<std::string> programs;  // 1 to 4, in the add-on's order of preference
  std::string script;                 // "engine/..." inside the package
  std::vector<std::string> args;      // placeholders or plain words, "{script}" among them
};

struct AddonFound {
  std::filesystem::path path;
  std::string name;  // the declared name it was found for, as declared
};

// The placeholders an argument may be (exact case).
const std::vector<std::string_view>& addon_placeholders();
// Whether a lower-cased program name is one no add-on may run (shells, launchers, downloaders,
// privilege tools, and the programs that start others detached).
bool denied_program(std::string_view lower_name);

// The JSON of the header "x-vt-engine", or "invalid: missing job".
Result<shell::Json> read_addon_header(const shell::Call& call);
// The checked declaration, or the first failing check's text.
Result<AddonDeclaration> check_addon_declaration(const shell::Json& value);

bool plain_word_ok(std::string_view text);
// The first argument that one of the declared programs reads as code given on its command line,
// reading the words as that program reads its options (values taken by their options, runs of
// letters, long names and their beginnings, the operand where its options end); none when no
// program does.
std::optional<std::size_t> code_argument(const std::vector<std::string>& programs, const std::vector<std::string>& args);
// The kind a declared program is read as ("perl" for perl5.36-x86_64-linux-gnu, "python" for
// python3.11-dbg), or empty for a program whose options the rule does not read.
std::string program_kind(std::string_view program);
// The text between double quotes, with `"`, `\` and control characters escaped.
std::string quoted_text(std::string_view text);

// The display name of a start: the object's `name` when it is a text, else the id; cleaned,
// at most 60 characters.
std::string addon_display_name(const shell::Json& request, const std::string& addon);

// Where the lookup looks: "engines.conf" (none: nothing remembered) and the PATH folders (none:
// PATH is not set). Tests point these at fixtures.
struct AddonPlaces {
  std::optional<std::filesystem::path> conf;
  std::optional<std::vector<std::filesystem::path>> path;
  static AddonPlaces of_system();
};

// Whether a file name counts as the program declared as `name` (the engines' program-name rule
// with the declared name as the one stem).
bool addon_program_matches(std::string_view name, std::string_view file_name);

// For each declared program in order: the file remembered for it when it is still an executable
// regular file of that name, else the first on PATH. Never fails.
std::optional<AddonFound> find_addon_program(const AddonDeclaration& decl, const AddonPlaces& places);

// The key of the person's consent, and of a picked program.
std::string addon_allow_key(const std::string& addon, const std::string& program);
std::string addon_program_key(const std::string& addon, const std::string& program);

// The consent box: its title, text and buttons ("Don't allow" the default).
platform::MessageDialog addon_consent_dialog(const std::string& display_name, const std::string& addon,
                                             const std::string& program);
// Shows a message box and answers the chosen button. Called on the blocking pool.
using MessageAsk = std::function<std::optional<std::size_t>(const platform::MessageDialog&)>;
MessageAsk native_message_ask();
// True only when the person chose "Allow". Blocking.
bool ask_addon_consent(const MessageAsk& ask, const std::string& display_name, const std::string& addon,
                       const std::string& program);

// The page commands.
shell::CommandResult vt_engine_addon_find(const shell::Call& call, const AddonPlaces& places = AddonPlaces::of_system());
shell::CommandResult vt_engine_addon_pick(const shell::Call& call, const AddonPlaces& places = AddonPlaces::of_system(),
                                          const files::DialogRunner& run = files::native_dialog_runner());

}  // namespace vt::engines
