#pragma once
// The program's restart into its newer self: from another thread it marks the exit as a
// restart, ends the event loop and waits; after the loop the program gives up its
// single-running-copy name and executes the new program with the same arguments.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vt::shell {

// What the restart starts again: fixed by the process start.
void remember_command_line(std::vector<std::string> args, std::optional<std::filesystem::path> own_path);

// Marks the restart, asks the event loop to end and waits for the process to be replaced.
// Called from a thread other than the main thread; never returns.
[[noreturn]] void restart_program();
bool restart_requested();

// The program to start: $APPIMAGE when set (a non-empty value), else the program's own path
// as resolved at start.
std::optional<std::filesystem::path> restart_target(const std::optional<std::string>& appimage,
                                                    const std::optional<std::filesystem::path>& own_path);

// After the event loop ended with a restart marked: releases the name on the bus (waiting for
// the bus's answer) and executes the target. Returns only when it could not.
void restart_after_loop(const std::string& app_id);

}  // namespace vt::shell
