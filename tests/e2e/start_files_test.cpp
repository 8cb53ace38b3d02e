// Hostile start files: each file the shell reads of its own at start replaced by a FIFO, a
// folder, a link to /dev/zero or 64 MiB of garbage. The shell starts and shows the hub as
// usual, names each skipped file in the start log, leaves the files as they were, and its
// memory stays where a start without them leaves it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <random>

#include "harness.h"

using namespace vt::e2e;

namespace {

const char* const kStartFiles[] = {"grants.json", "places.json", "popup-windows.txt", ".window-state.json"};

bool page_loaded(const fs::path& log) {
  return slurp(log).find("] main page finished loading") != std::string::npos;
}

// The shell's peak resident memory in KiB, while it runs.
long peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

// Starts the shell, waits for the hub's page, and answers its peak memory (none: no hub).
std::optional<long> start_and_measure(const ShellHome& home, const Display& display, const fs::path& site) {
  Process shell({VT_BINARY}, home.env(display, site), home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  bool shown = wait_until([&] { return page_loaded(home.startup_log()); }, 60s);
  long peak = peak_kib(shell.pid());
  shell.stop();
  if (!shown) return std::nullopt;
  return peak;
}

struct Kind {
  const char* name;
  std::function<void(const fs::path&)> make;
  std::function<bool(const fs::path&)> unchanged;
};

std::string garbage() {
  std::mt19937_64 gen(7);
  std::string out(64u << 20, '\0');
  for (std::size_t i = 0; i < out.size(); i += 8) {
    std::uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); }},
      {"folder", [](const fs::path& p) { fs::create_directories(p / "inner"); },
       [](const fs::path& p) { return fs::is_directory(fs::symlink_status(p)) && fs::exists(p / "inner"); }},
      {"zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       [](const fs::path& p) { return fs::is_symlink(p) && fs::read_symlink(p) == "/dev/zero"; }},
      {"garbage", [](const fs::path& p) { write_file(p, garbage()); },
       [](const fs::path& p) { return fs::is_regular_file(fs::symlink_status(p)) && slurp(p) == garbage(); }},
  };
  return all;
}

class HostileStartFiles : public testing::TestWithParam<std::size_t> {};

}  // namespace

TEST_P(HostileStartFiles, TheShellStartsAndLeavesThemAsTheyWere) {
  const Kind& kind = kinds()[GetParam()];
  SCOPED_TRACE(kind.name);
  Display display;
  fs::path site;
  long baseline = 0;
  {
    ShellHome plain;
    site = copy_fixture("hello", plain.dir() / "site") / "app";
    auto peak = start_and_measure(plain, display, site);
    ASSERT_TRUE(peak) << slurp(plain.startup_log());
    baseline = *peak;
  }
  ShellHome home;
  site = copy_fixture("hello", home.dir() / "site") / "app";
  fs::create_directories(home.config_dir());
  for (const char* name : kStartFiles) kind.make(home.config_dir() / name);

  auto peak = start_and_measure(home, display, site);
  std::string log = slurp(home.startup_log());
  ASSERT_TRUE(peak) << log << slurp(home.dir() / "err.txt");
  EXPECT_EQ(log.find("PANIC"), std::string::npos) << log;
  for (const char* name : kStartFiles) {
    EXPECT_NE(log.find("start file skipped: " + (home.config_dir() / name).string() + " ("), std::string::npos)
        << name << "\n" << log;
    // The hub's saver may already have replaced its state file with a sound one, as it does
    // after every move; nothing else is written.
    const fs::path p = home.config_dir() / name;
    bool saved_over = std::string(name) == ".window-state.json" && fs::is_regular_file(fs::symlink_status(p)) &&
                      slurp(p).starts_with("{\"main\":");
    EXPECT_TRUE(kind.unchanged(p) || saved_over) << name;
  }
  // Nothing of the file was taken into memory: the peak stays within what starts vary by.
  EXPECT_LT(*peak, baseline + 32 * 1024) << "baseline " << baseline << " KiB";
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostileStartFiles, testing::Range<std::size_t>(0, 4),
                         [](const testing::TestParamInfo<std::size_t>& i) { return std::string(kinds()[i.param].name); });
