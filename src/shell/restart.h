#pragma once
// The program's restart into its newer self: from any thread it marks the exit as a restart
// and asks the event loop to end; after the loop (and the exit's steps) the program gives up its
// single-running-copy name and executes the new program with the same arguments.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vt::shell {

// What the restart starts again: fixed by the process start.
void remember_command_line(std::vector<std::string> args, std::optional<std::filesystem::path> own_path);

// Marks the restart and asks the event loop to end; returns at once, so that the asking thread
// is free before the exit stops the threads it runs on.
void restart_program();
bool restart_requested();

// The program to start: $APPIMAGE when set (a non-empty value), else the program's own path
// as resolved at start.
std::optional<std::filesystem::path> restart_target(const std::optional<std::string>& appimage,
                                                    const std::optional<std::filesystem::path>& own_path);

// A start that reached this copy after its end had begun: its arguments (program path first)
// and working folder, kept until the loop has ended.
void start_after_end(std::vector<std::string> argv, std::string cwd);
// After the event loop: starts the program anew once for each start kept above, with that
// start's arguments in its working folder, in a session of its own. The new copy finds the
// name free and waits for this one to go.
void late_starts_after_loop();

// After the event loop ended with a restart marked: releases the name on the bus (waiting for
// the bus's answer) and executes the target. Returns only when it could not.
void restart_after_loop(const std::string& app_id);

}  // namespace vt::shell
