#pragma once
// The process start: portable check, panic hooks, the application and its event loop.
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace vt::shell {

// Whether the shell.json in the program's folder makes this copy portable; for a portable
// copy the `data` folder beside the program (created when missing), else none.
std::optional<std::filesystem::path> portable_check(const std::optional<std::filesystem::path>& exe_dir);

// Fixed once by `run` before anything reads it.
const std::optional<std::filesystem::path>& portable_data_dir();
void set_portable_data_dir_for_tests(std::optional<std::filesystem::path> dir);

// The named file in the app-data folder: the portable data folder, else the per-user
// configuration folder of the application identifier; none when neither can be had.
std::optional<std::filesystem::path> app_data_path(std::string_view name);
// The web views' data folder: `webview2` in the portable data folder, else the local
// application-data folder of the application identifier.
std::optional<std::filesystem::path> webview_data_dir();

// Says once, on standard error, what this copy cannot keep in its app-data folder (the start
// log, whose failure `log_error` is, and the end lock); the copy goes on without them.
void note_unwritable_app_data(std::error_code log_error);

// Writes "PANIC " stages for a terminate call or a fatal signal, then lets the default
// behaviour run.
void install_panic_hooks();

struct AppHooks;
// The program's entry point, with what the assembly hands the frame; never returns.
[[noreturn]] void run(int argc, char** argv, AppHooks hooks);

}  // namespace vt::shell
