/*
 * Keeps one record of timed stages behind a mutex and mirrors its lines to a file. Until open_file
 * sets a path, finished lines wait in memory; open_file then writes them out in order, and later
 * lines go straight to the file. The logging calls meet in record_line, which needs the lock held.
 * log_panic tries for that lock for a short time, then falls back to a stack buffer and a plain
 * copy of the path. The summary is built from the recorded stages, while log_text reads the file
 * back.
 */
#include "shell/start_log.h"
#include "shell/start_log_testing.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/text.h"
#include "common/thread_name.h"
#include "shell/app_config.h"

namespace vt::startlog {
namespace {

using Clock = std::chrono::steady_clock;

// The mutex guards the other fields, except that format_panic reads `start` without it.
struct Record {
  std::mutex mu;
  Clock::time_point start = Clock::now();
  std::string last;
  std::vector<Stage> stages;
  std::vector<std::string> pending;
  std::optional<std::filesystem::path> path;
};

// The lock's owner, so that a panic on the thread that holds it never waits for itself.
std::atomic<pid_t> g_owner{0};
// The log path as plain bytes, readable from a signal handler.
char g_panic_path[4096] = {0};
std::atomic<bool> g_main_loaded{false};

pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

Record& record() {
  static Record* r = new Record();  // never destroyed: threads may log during exit
  return *r;
}

// The owner is set after locking and cleared before unlocking, so a thread that finds its own id
// there does hold the lock. The mutex is not recursive: code under a Locked must not call
// log_stage or another function that locks.
class Locked {
 public:
  explicit Locked(Record& r) : r_(r) {
    r_.mu.lock();
    g_owner.store(current_tid());
  }
  ~Locked() {
    g_owner.store(0);
    r_.mu.unlock();
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  Record& r_;
};

std::uint64_t elapsed_ms(const Record& r) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - r.start).count());
}

// Caller holds the lock.
void record_line(Record& r, std::uint64_t ms, std::string_view stage) {
  std::string line = format_line(ms, thread_name(), stage);
  r.last = std::string(stage);
  // Only this list is capped; `last` and the file or the waiting lines still take later stages.
  if (r.stages.size() < kMaxStages) r.stages.push_back({ms, std::string(stage)});
  if (r.path) {
    append_log_line(*r.path, line);
  } else {
    r.pending.push_back(std::move(line));
  }
}

// Answers 0, or the error of the write that failed.
int write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    // A signal arrived before a byte was written, so the same bytes are tried again.
    if (w < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no error, so it is reported as EIO instead of looping without
    // progress.
    if (w <= 0) return w < 0 ? errno : EIO;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

// Formats a panic line into buf with system calls only.
std::size_t format_panic(char* buf, std::size_t cap, const char* description) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // The record's start in the same clock (steady_clock is CLOCK_MONOTONIC on Linux).
  auto start_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      record().start.time_since_epoch())
                      .count();
  std::int64_t now_ns = static_cast<std::int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  // A start that is not in the past gives 0; the unsigned subtraction would otherwise wrap to a
  // huge time.
  std::uint64_t ms = now_ns > start_ns ? static_cast<std::uint64_t>(now_ns - start_ns) / 1000000ULL : 0;
  char digits[24];
  int nd = 0;
  // Digits come out lowest first: 1234 is stored as 4, 3, 2, 1, then padded with two spaces and
  // printed backwards. Testing at the end gives 0 its one digit.
  do {
    digits[nd++] = static_cast<char>('0' + ms % 10);
    ms /= 10;
  } while (ms > 0 && nd < 23);
  std::size_t o = 0;
  auto put = [&](const char* s, std::size_t n) {
    // What does not fit is dropped, so the result stays below `cap` bytes.
    for (std::size_t i = 0; i < n && o + 1 < cap; ++i) buf[o++] = s[i];
  };
  put("+", 1);
  for (int i = nd; i < 6; ++i) put(" ", 1);
  for (int i = nd - 1; i >= 0; --i) put(&digits[i], 1);
  put(" ms [", 5);
  char name[32] = {0};
  // On Linux the first thread's id equals the process id.
  if (current_tid() == ::getpid()) {
    std::strcpy(name, "main");
  } else if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == 0) {
    std::strcpy(name, "worker");
  }
  put(name, std::strlen(name));
  put("] PANIC ", 8);
  put(description, std::strlen(description));
  put("\n", 1);
  return o;
}

}  // namespace

std::string format_line(std::uint64_t ms, std::string_view thread, std::string_view stage) {
  std::string n = std::to_string(ms);
  std::string line = "+";
  // Pads to six places so that the columns line up: 42 becomes "+    42 ms [". Longer numbers
  // widen the line. format_panic builds the same layout by hand, so change both together.
  if (n.size() < 6) line.append(6 - n.size(), ' ');
  line += n;
  line += " ms [";
  line += thread;
  line += "] ";
  line += stage;
  return line;
}

std::string header_line() {
  return std::string(
             "Veltrane Brevan start-up log. This file lists the steps of one start; it has no file "
             "names, passwords or account data. Version ") +
         std::string(config::kVersion) + " on " + std::string(config::kPlatform) + " " +
         std::string(config::kArch) + ".";
}

std::error_code append_log_line(const std::filesystem::path& path, std::string_view line) {
  // Opening and closing for each line leaves nothing buffered in the process, so lines already
  // written survive a crash. O_APPEND puts each write at the file's end.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return {errno, std::generic_category()};
  std::string buf(line);
  buf += '\n';
  const int failed = write_all(fd, buf.data(), buf.size());
  ::close(fd);
  return failed != 0 ? std::error_code(failed, std::generic_category()) : std::error_code{};
}

void log_stage(std::string_view stage) {
  Record& r = record();
  // Read under the lock: taken before it, a line that waited could carry an earlier time
  // than the line written ahead of it.
  Locked lock(r);
  record_line(r, elapsed_ms(r), stage);
}

bool log_stage_once(std::string_view stage) {
  Record& r = record();
  // The look-up and the line share one hold of the lock, so two first requests at the same
  // moment cannot both log.
  Locked lock(r);
  for (const auto& s : r.stages)
    if (s.text == stage) return false;
  record_line(r, elapsed_ms(r), stage);
  return true;
}

std::error_code open_file(const std::optional<std::filesystem::path>& path) {
  Record& r = record();
  std::error_code failed;
  if (path) {
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    // The old log must move away before the first append, which would otherwise extend it. The
    // rename replaces an earlier previous log; if it fails, the start goes on and the new lines
    // follow the old ones.
    if (std::filesystem::exists(*path, ec))
      std::filesystem::rename(*path, path->parent_path() / "startup.previous.log", ec);
    // Header, waiting lines and the switch to the file share one hold of the lock, so no other
    // thread's line can slip in between or be left behind in `pending`.
    Locked lock(r);
    failed = append_log_line(*path, header_line());
    for (const auto& line : r.pending) append_log_line(*path, line);
    r.pending.clear();
    r.path = *path;
    std::string p = path->string();
    // The size check leaves room for the closing zero byte; a longer path is not copied.
    if (p.size() < sizeof g_panic_path) std::memcpy(g_panic_path, p.c_str(), p.size() + 1);
  }
  // This takes the lock itself, so it must stay outside the block above.
  log_stage("setup: begin (the app-data folder is known)");
  return failed;
}

std::vector<Stage> stages() {
  Record& r = record();
  Locked lock(r);
  return r.stages;
}

std::string last_stage() {
  Record& r = record();
  Locked lock(r);
  return r.last;
}

std::optional<std::filesystem::path> log_path() {
  Record& r = record();
  Locked lock(r);
  return r.path;
}

void log_panic(const char* description, bool from_signal) {
  Record& r = record();
  // A signal may have interrupted the lock's holder, and an owner would wait for itself, so both
  // skip to the fallback.
  if (!from_signal && g_owner.load() != current_tid()) {
    // Wait a little for another thread that holds the lock; never for ever.
    for (int i = 0; i < 200; ++i) {
      if (r.mu.try_lock()) {
        g_owner.store(current_tid());
        record_line(r, elapsed_ms(r), std::string("PANIC ") + description);
        g_owner.store(0);
        r.mu.unlock();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The fallback leaves the record's stages and last stage unchanged, and writes nothing while no
  // panic path is set.
  char buf[8192];
  std::size_t n = format_panic(buf, sizeof buf, description);
  if (g_panic_path[0] != 0) {
    int fd = ::open(g_panic_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      write_all(fd, buf, n);
      ::close(fd);
    }
  }
}

void set_main_page_loaded() { g_main_loaded.store(true); }
bool main_page_loaded() { return g_main_loaded.load(); }

namespace {
// Accepts "main", or "app-" followed by lower-case letters, digits and hyphens, 40 characters at
// most in total. "app-notes2" passes, "app-Notes" does not. Line breaks therefore cannot enter the
// log through a label.
bool valid_mark_label(std::string_view label) {
  if (label == "main") return true;
  if (label.size() > 40 || !label.starts_with("app-")) return false;
  for (char c : label)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}
}  // namespace

// The label is part of the text, so each stage is logged once per window, as in "first drawing
// paint (main)". False means a refused argument or a repeat.
bool mark(std::string_view stage, std::string_view window_label) {
  if (stage != "app module running" && stage != "first drawing paint") return false;
  if (!valid_mark_label(window_label)) return false;
  std::string text = std::string(stage) + " (" + std::string(window_label) + ")";
  return log_stage_once(text);
}

std::string summary_json() {
  auto all = stages();
  auto find = [&](std::string_view prefix) -> std::optional<std::uint64_t> {
    // Matching by prefix ignores the window label that mark adds, so the earliest recorded window
    // counts.
    for (const auto& s : all)
      if (std::string_view(s.text).starts_with(prefix)) return s.ms;
    return std::nullopt;
  };
  auto window_built = find("setup: main window built");
  auto first_request = find("first page request");
  auto page_loaded = find("main page finished loading");
  auto module_running = find("app module running");
  auto first_paint = find("first drawing paint");
  // The furthest stage reached gives the total: with no paint but the module running at 1800 ms,
  // totalMs is 1800 and usableWithinBudget is true.
  std::optional<std::uint64_t> total =
      first_paint ? first_paint : (module_running ? module_running : page_loaded);
  auto num = [](const std::optional<std::uint64_t>& v) {
    return v ? std::to_string(*v) : std::string("null");
  };
  // The limit itself is within budget; a stage not recorded answers null, not false.
  auto within = [](const std::optional<std::uint64_t>& v, std::uint64_t budget) {
    return v ? std::string(*v <= budget ? "true" : "false") : std::string("null");
  };
  return "{\"windowBuiltMs\":" + num(window_built) + ",\"firstRequestMs\":" + num(first_request) +
         ",\"pageLoadedMs\":" + num(page_loaded) + ",\"moduleRunningMs\":" + num(module_running) +
         ",\"firstPaintMs\":" + num(first_paint) + ",\"totalMs\":" + num(total) +
         ",\"windowWithinBudget\":" + within(window_built, 1000) +
         ",\"usableWithinBudget\":" + within(total, 3000) +
         ",\"budgetWindowMs\":1000,\"budgetUsableMs\":3000}";
}

std::string log_text(bool previous) {
  // The path is copied under the lock and the file read after its release, so reading does not
  // hold up threads that log.
  auto path = log_path();
  if (!path) return {};
  std::filesystem::path p = previous ? path->parent_path() / "startup.previous.log" : *path;
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !text::valid_utf8(text)) return {};
  return text::keep_tail(std::move(text), 65536);
}


void hold_lock_for_tests(const std::function<void()>& fn) {
  Locked lock(record());
  fn();
}

void reset_for_tests(std::uint64_t start_offset_ms) {
  Record& r = record();
  Locked lock(r);
  // Moving the start back makes time seem to have passed: with 5000, a stage logged at once reads
  // about 5000 ms.
  r.start = Clock::now() - std::chrono::milliseconds(start_offset_ms);
  r.last.clear();
  r.stages.clear();
  r.pending.clear();
  r.path.reset();
  g_panic_path[0] = 0;
  g_main_loaded.store(false);
}

}  // namespace vt::startlog
