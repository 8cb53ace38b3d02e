#pragma once
// The output-line protocol of engine programs: each line a program prints becomes one job event.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vt::engines {

struct JobEvent {
  enum class Kind { Progress, Result, Error, Log };
  Kind kind = Kind::Log;
  float progress = 0;  // Progress: 0 to 1
  std::string text;    // Result, Error, Log
};

// Receives the events of one run; both output readers call it, each on its own thread.
using JobSink = std::function<void(const JobEvent&)>;

// A line is handled from its first 64 KiB; the rest up to its line feed is read and dropped.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
inline constexpr std::size_t kLogChars = 400;
inline constexpr std::size_t kErrorChars = 40;

// The first two runs of ASCII digits as a / b, when b > 0 and a <= b.
std::optional<float> fraction_in_text(std::string_view text);

// The event of one line's bytes (its line feed already dropped).
JobEvent line_event(std::string_view bytes);

// Reads the pipe until it ends, or until `stop_fd` (when not negative) becomes readable, and
// hands each line's event to the sink. A final line without a line feed is still handled.
void read_output_lines(int fd, const JobSink& sink, int stop_fd = -1);

}  // namespace vt::engines
