#pragma once
// The files the shell reads of its own at start (grants.json, places.json, popup-windows.txt,
// .window-state.json) all come through here: one bounded, non-blocking reader, so a FIFO, a
// folder, a device or a huge file in their place counts as missing and the start goes on.
#include <filesystem>
#include <optional>
#include <string>

namespace vt::shell {

// The file's bytes; none when it is missing or cannot be used, and then, unless it is simply
// missing, the start log names the file and why it was skipped.
std::optional<std::string> read_start_file(const std::optional<std::filesystem::path>& path);

}  // namespace vt::shell
