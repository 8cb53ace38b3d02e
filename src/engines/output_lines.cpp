/*
 * Turns the raw output of a program into job events. read_output_lines gathers bytes into lines of
 * bounded length and passes each to line_event, which recognises the VT prefixes and two forms of
 * render progress and makes a log event of the rest. Each event goes to the sink on the reading
 * thread before more bytes are taken, so a slow sink holds up the reading. The text helpers step
 * by whole characters and rely on line_event having decoded the bytes first.
 */
#include "engines/output_lines.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <poll.h>
#include <unistd.h>

#include "common/text.h"

namespace vt::engines {
namespace {

// Length of the UTF-8 character starting with this byte (the text is already valid).
std::size_t char_length(unsigned char c) { return c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4; }

// The first `count` characters (Unicode scalar values) of valid UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t count) {
  // Counts characters but advances in bytes, so a cut never falls inside a character.
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < s.size(); ++n) i += char_length(static_cast<unsigned char>(s[i]));
  return s.substr(0, std::min(i, s.size()));
}

// Unicode White_Space at the start of valid UTF-8 text: its length in bytes, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto byte = [&](std::size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  // U+0085 and U+00A0, the two-byte spaces.
  if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && byte(1) == 0x80) {
    unsigned char b = byte(2);
    if (b <= 0x8A || b == 0xA8 || b == 0xA9 || b == 0xAF) return 3;  // U+2000..200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t n = space_at(s, start);
    if (n == 0) break;
    start += n;
  }
  s.remove_prefix(start);
  // From the end: step back over whole characters.
  while (!s.empty()) {
    // Continuation bytes have the form 10xxxxxx; skipping them backwards finds the first byte of
    // the last character.
    std::size_t last = s.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(s[last]) & 0xC0) == 0x80) --last;
    // The space has to reach exactly to the end of the text, otherwise the last character is not
    // one.
    if (space_at(s, last) != s.size() - last) break;
    s.remove_suffix(s.size() - last);
  }
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number: optional sign, digits with an optional fraction (or a fraction alone) and
// an optional exponent. "nan", "inf" and hexadecimal forms are not numbers here.
std::optional<float> parse_progress(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  // Accepts "5." and ".5", but not "." or a sign alone.
  if (digits == 0) return std::nullopt;
  bool exponent_negative = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exponent_negative = s[i++] == '-';
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;

  // from_chars takes no leading plus, so the sign is cut off here and put back after the
  // conversion.
  std::string_view body = s.substr(s[0] == '+' || s[0] == '-' ? 1 : 0);
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // from_chars leaves `value` untouched when out of range, so the sign of the exponent tells the
  // two cases apart: "1e-999" becomes 0, "1e999" is refused.
  if (ec == std::errc::result_out_of_range) {
    // Too small rounds to zero; too large is infinite, which is no progress.
    if (!exponent_negative) return std::nullopt;
    value = 0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  // Checked before the cast, since converting a double beyond float's range is undefined. `value`
  // is still the magnitude here, so one comparison serves both signs.
  if (value > static_cast<double>(std::numeric_limits<float>::max())) return std::nullopt;
  auto f = static_cast<float>(negative ? -value : value);
  if (!std::isfinite(f)) return std::nullopt;
  return f;
}

JobEvent log_event(std::string_view text) {
  JobEvent e;
  e.kind = JobEvent::Kind::Log;
  e.text = std::string(first_chars(text, kLogChars));
  return e;
}

}  // namespace

// Divides the first run of digits by the second, whatever stands between them: "12/128" gives
// 0.09375. Fewer than two runs, a zero divisor or a first number above the second gives nothing.
std::optional<float> fraction_in_text(std::string_view text) {
  std::string_view pieces[2];
  std::size_t found = 0;
  std::size_t i = 0;
  while (i < text.size() && found < 2) {
    while (i < text.size() && !is_digit(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i > start) pieces[found++] = text.substr(start, i - start);
  }
  if (found < 2) return std::nullopt;
  auto as_float = [](std::string_view digits) {
    double v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec == std::errc::result_out_of_range) return std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
  };
  float a = as_float(pieces[0]);
  float b = as_float(pieces[1]);
  if (!(b > 0) || a > b) return std::nullopt;
  float f = a / b;
  // Two numbers too long for a double are both infinite and pass the comparison above; their
  // quotient is NaN and is dropped here.
  if (!std::isfinite(f)) return std::nullopt;
  return f;
}

JobEvent line_event(std::string_view bytes) {
  // Decoding comes first because trimming and cutting below need valid UTF-8.
  std::string decoded = text::lossy_utf8(bytes);
  std::string_view line = decoded;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);

  constexpr std::string_view kProgress = "VTPROGRESS ";
  constexpr std::string_view kResult = "VTRESULT ";
  constexpr std::string_view kError = "VTERROR ";
  if (line.starts_with(kProgress)) {
    if (auto v = parse_progress(trim(line.substr(kProgress.size())))) {
      JobEvent e;
      e.kind = JobEvent::Kind::Progress;
      // Clamps to 0..1: "-0.5" becomes 0 and "1.7" becomes 1. A value that does not parse leaves
      // the line as a log entry.
      e.progress = *v > 0 ? (*v < 1 ? *v : 1.0f) : 0.0f;
      return e;
    }
    return log_event(line);
  }
  if (line.starts_with(kResult)) {
    JobEvent e;
    e.kind = JobEvent::Kind::Result;
    e.text = std::string(trim(line.substr(kResult.size())));
    return e;
  }
  if (line.starts_with(kError)) {
    JobEvent e;
    e.kind = JobEvent::Kind::Error;
    // Reduces the text to a bare code by dropping other characters: "no-space: 5" becomes
    // "nospace5".
    for (char c : trim(line.substr(kError.size()))) {
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_';
      if (!keep) continue;
      e.text += c;
      if (e.text.size() == kErrorChars) break;
    }
    // An error event must carry text, because job_end takes an empty error to mean that none was
    // reported.
    if (e.text.empty()) e.text = "engine_failed";
    return e;
  }
  constexpr std::string_view kSample = "| Sample ";
  constexpr std::string_view kRendering = "| Rendering ";
  // "| Sample 64/256" gives 0.25. The 20-character window keeps digits further along the line out
  // of the fraction. A line with this marker but no usable fraction is logged without trying the
  // other marker.
  if (auto at = line.find(kSample); at != std::string_view::npos) {
    if (auto f = fraction_in_text(first_chars(line.substr(at + kSample.size()), 20))) {
      JobEvent e;
      e.kind = JobEvent::Kind::Progress;
      e.progress = *f;
      return e;
    }
  } else if (auto at2 = line.find(kRendering); at2 != std::string_view::npos) {
    std::string_view after = first_chars(line.substr(at2 + kRendering.size()), 24);
    // The word has to fall within the 24 characters: "| Rendering 3 / 64 samples" gives 3/64,
    // while other numbers after the marker stay log text.
    if (after.find("samples") != std::string_view::npos) {
      if (auto f = fraction_in_text(after)) {
        JobEvent e;
        e.kind = JobEvent::Kind::Progress;
        e.progress = *f;
        return e;
      }
    }
  }
  return log_event(line);
}

void read_output_lines(int fd, const JobSink& sink, int stop_fd) {
  char buf[8192];
  std::string line;
  bool dropping = false;  // past the first 64 KiB of the current line
  auto handle = [&] {
    sink(line_event(line));
    line.clear();
    dropping = false;
  };
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int ready = ::poll(fds, stop_fd >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before the read, so a stop ends the loop even while output is still waiting; that
    // output stays unread.
    if (stop_fd >= 0 && fds[1].revents != 0) break;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (got == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(got));
    while (!chunk.empty()) {
      std::size_t lf = chunk.find('\n');
      std::string_view part = chunk.substr(0, lf);
      if (!dropping) {
        // Cannot wrap below zero, because `line` never grows past kMaxLineBytes. What exceeds the
        // room is discarded up to the next newline, and the kept start is still handled as one
        // line.
        std::size_t room = kMaxLineBytes - line.size();
        line.append(part.substr(0, room));
        if (part.size() > room) dropping = true;
      }
      // No newline yet: the part stays in `line` and the next read continues it.
      if (lf == std::string_view::npos) break;
      handle();
      chunk.remove_prefix(lf + 1);
    }
  }
  // Output may end without a newline, and a stop or a read error can cut a line short; what was
  // gathered is still delivered.
  if (!line.empty() || dropping) handle();
}

}  // namespace vt::engines
