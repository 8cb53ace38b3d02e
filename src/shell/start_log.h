#pragma once
// The start log: one process-wide record of timed start-up stages, mirrored to startup.log.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vt::startlog {

inline constexpr std::size_t kMaxStages = 400;

struct Stage {
  std::uint64_t ms;
  std::string text;
};

// Formats and records one stage; any thread may call it.
void log_stage(std::string_view stage);
// Logs the stage unless a recorded stage already has that text. Answers whether it logged.
bool log_stage_once(std::string_view stage);
// Setup's first step: rotates startup.log to startup.previous.log, writes the header and the
// lines that waited in memory. With no path the log stays in memory for the whole run. Answers
// the system's error when the header could not be written (the folder read-only or full).
std::error_code open_file(const std::optional<std::filesystem::path>& path);
// Appends a line and "\n" to a file, creating it; answers the system's error, which the log's
// own lines ignore.
std::error_code append_log_line(const std::filesystem::path& path, std::string_view line);

std::vector<Stage> stages();
std::string last_stage();
std::optional<std::filesystem::path> log_path();
// The header line written when the file is opened.
std::string header_line();
// A line as the log writes it.
std::string format_line(std::uint64_t ms, std::string_view thread, std::string_view stage);

// Writes "PANIC " + description without waiting on the record's lock; safe from a signal
// handler when `from_signal` is set (only system calls are used then).
void log_panic(const char* description, bool from_signal);

// The hub page finished loading at least once.
void set_main_page_loaded();
bool main_page_loaded();

// Commands over the record (answers as the pages receive them).
bool mark(std::string_view stage, std::string_view window_label);
std::string summary_json();
std::string log_text(bool previous);

// Test hooks: start the record over with a given start offset.
void reset_for_tests(std::uint64_t start_offset_ms = 0);

}  // namespace vt::startlog
