// What large site files and invoke bodies cost the shell's memory. These move hundreds of
// megabytes, so they take turns with the heavy tests (see tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <ostream>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "harness.h"

using namespace vt::e2e;
using nlohmann::json;

namespace {

constexpr std::uint64_t kMiB = 1 << 20;

// A line of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"), or -1.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// A sparse file of `size` bytes with the given bytes at the given offsets; no disk is taken
// for the rest.
void sparse_file(const fs::path& p, std::uint64_t size, const std::map<std::uint64_t, unsigned char>& marks) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  for (const auto& [at, byte] : marks) ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(at)), 1);
  ::close(fd);
}

}  // namespace

// Four pages' worth of a large site file at once: the shell sends each in pieces no faster than
// the view's web process takes them, so its peak memory stays near where it was. With the
// web-process extension and without it (it answers the shell's pacing marks; without it WebKit
// answers them as not handled, just as late).
struct SitePath {
  const char* name;
  bool extension;
};

void PrintTo(const SitePath& p, std::ostream* os) { *os << p.name; }

class SiteFetches : public ::testing::TestWithParam<SitePath> {};

TEST_P(SiteFetches, ConcurrentFetchesOfALargeSiteFileStayNearTheBaseline) {
  Display display;
  ShellHome home;
  fs::path root = copy_fixture("big_site", home.dir() / "site") / "app";
  install_report_script(root);
  const std::uint64_t size = 256 * kMiB;
  const std::map<std::uint64_t, unsigned char> marks = {
      {0, 0x11}, {8191, 0x22}, {8192, 0x33}, {size / 2 + 5, 0x44}, {size - 1, 0x55}};
  sparse_file(root / "big.bin", size, marks);
  json marks_json = json::object();
  for (const auto& [at, byte] : marks) marks_json[std::to_string(at)] = byte;
  write_file(root / "marks.json", marks_json.dump());

  auto env = home.env(display, root);
  env["VT_WEBEXT_DIR"] = GetParam().extension ? (fs::path(VT_BINARY).parent_path() / "webext").string()
                                              : (home.dir() / "no-extension").string();
  Process shell({VT_BINARY}, env, home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  auto titles_have = [&](const std::string& t) {
    auto titles = display.window_titles();
    return std::find(titles.begin(), titles.end(), t) != titles.end();
  };
  ASSERT_TRUE(wait_until([&] { return titles_have("READY"); }, 60s))
      << "the page did not start; log:\n" << slurp(home.startup_log()) << slurp(home.dir() / "err.txt");
  // The peak starts again from what the shell holds now (Linux's clear_refs, value 5).
  {
    std::ofstream clear("/proc/" + std::to_string(shell.pid()) + "/clear_refs");
    clear << "5";
  }
  const long before = status_kib(shell.pid(), "VmRSS");
  ASSERT_GT(before, 0);
  write_file(root / "go.flag", "go");

  // A loaded machine moves the gigabyte at under 10 MiB/s.
  auto report = wait_for_report(display, 320s);
  const long after = status_kib(shell.pid(), "VmHWM");
  ASSERT_TRUE(report) << "no report; err:\n" << slurp(home.dir() / "err.txt");
  ASSERT_FALSE(report->contains("exception")) << report->dump();
  ASSERT_EQ((*report)["fetches"].size(), 4u) << report->dump();
  for (const auto& f : (*report)["fetches"]) {
    EXPECT_EQ(f["status"], 200);
    EXPECT_EQ(f["length"], size);
    EXPECT_EQ(f["type"], "application/octet-stream");
    EXPECT_EQ(f["seen"], marks_json) << f.dump();
  }
  // A gigabyte went out; each fetch had at most a couple of megabytes sent on but not yet taken
  // by the web process (unpaced, WebKit's queue to it rose by 50 to 850 MiB; read whole, the
  // files took 1.4 GiB). What is left is WebKit's and GLib's own working memory.
  const long rise_mib = (after - before) / 1024;
  RecordProperty("peak_rise_mib", std::to_string(rise_mib));
  RecordProperty("fetch_ms", std::to_string((*report)["ms"].get<long>()));
  EXPECT_LT(rise_mib, 96) << before / 1024 << " MiB before, a peak of " << after / 1024 << " MiB after";
  EXPECT_TRUE(shell.running());
  shell.stop();
}

INSTANTIATE_TEST_SUITE_P(BoundedMemory, SiteFetches,
                         ::testing::Values(SitePath{"extension", true}, SitePath{"no_extension", false}),
                         [](const auto& p) { return std::string(p.param.name); });

// Invoke bodies by either way into the shell: the invoke scheme (no extension loaded) and the
// web-process extension. A body over its command's limit is refused from its length before any
// of it is read (on the extension's way: before its arena is copied out), and a large body that
// is taken costs the shell one copy beyond what WebKit holds of it. WebKit's own share is what
// the refused body cost, since none of that one was read. VT_E2E_BODY_MIB sets the large size.
struct BodyPath {
  const char* name;
  bool extension;
};

void PrintTo(const BodyPath& p, std::ostream* os) { *os << p.name; }

class BodyPaths : public ::testing::TestWithParam<BodyPath> {};

// The probe's log line for a body of `n` bytes of vt_print refused for its length, and for one
// that reached the command, on this way in.
std::string refused_line(const BodyPath& p, std::uint64_t n) {
  if (p.extension) return "vt_print from main refused: invalid: nothing to print, or too big";
  return "vt_print from main refused from its declared length, " + std::to_string(n) + " bytes";
}
std::string taken_line(const BodyPath& p, std::uint64_t n) {
  return std::string("vt_print from main through the ") + (p.extension ? "extension" : "scheme") + ", " +
         std::to_string(n) + " bytes in";
}

TEST_P(BodyPaths, ABodyOverItsLimitIsRefusedUnreadAndATakenOneIsReadIntoOneBuffer) {
  const BodyPath& path = GetParam();
  Display display;
  ShellHome home;
  fs::path files = home.dir() / "files";
  fs::create_directories(files);
  std::uint64_t body_mib = 256;
  if (const char* v = std::getenv("VT_E2E_BODY_MIB")) body_mib = std::strtoull(v, nullptr, 10);
  const std::uint64_t big = body_mib * kMiB;
  auto env = home.env(display, {});
  env["VT_PROBE_MODE"] = "bodies";
  env["VT_FAST_DIR"] = files.string();
  env["VT_FAST_BIG"] = std::to_string(big);
  env["VT_WEBEXT_DIR"] = path.extension ? (fs::path(VT_BINARY).parent_path() / "webext").string()
                                        : (home.dir() / "no-extension").string();
  env["G_MESSAGES_DEBUG"] = "vt-invoke vt-fast";
  Process probe({VT_PROBE_fast_bytes_probe}, env, home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  ASSERT_TRUE(wait_until([&] { return !probe.running(); }, 170s)) << slurp(home.dir() / "out.txt");
  const std::string out = slurp(home.dir() / "out.txt");
  auto at = out.find("RESULT ");
  ASSERT_NE(at, std::string::npos) << out << slurp(home.dir() / "err.txt");
  json r = json::parse(out.substr(at + 7, out.find('\n', at) - at - 7));
  SCOPED_TRACE(r.dump());
  ASSERT_FALSE(r.contains("exception"));
  EXPECT_EQ(out.find(path.extension ? "through the scheme" : "through the extension"), std::string::npos);

  // One byte past the print command's limit is refused without being read; at the limit the
  // body reaches the command (which then finds no image in it).
  const std::string too_big = "invalid: nothing to print, or too big";
  const std::uint64_t limit = 128 * kMiB;
  EXPECT_EQ(r["overLimit"], too_big);
  EXPECT_NE(out.find(refused_line(path, limit + 1)), std::string::npos) << out;
  EXPECT_EQ(out.find(taken_line(path, limit + 1)), std::string::npos);
  EXPECT_NE(r["atLimit"], too_big);
  EXPECT_NE(out.find(taken_line(path, limit)), std::string::npos) << out;

  // The large body: refused for print from its length alone, taken whole by the file write.
  EXPECT_EQ(r["bigRefused"], too_big);
  EXPECT_EQ(out.find(taken_line(path, big)), std::string::npos);
  EXPECT_TRUE(r["bigTaken"].is_null());
  ASSERT_EQ(fs::file_size(files / "big.bin"), big);
  {
    std::ifstream in(files / "big.bin", std::ios::binary);
    for (std::uint64_t page : {std::uint64_t{0}, std::uint64_t{1}, big / 4096 - 1}) {
      in.seekg(static_cast<std::streamoff>(page * 4096));
      EXPECT_EQ(in.get(), static_cast<int>(page & 255)) << "page " << page;
    }
  }
  // Both peaks from the same start: WebKit keeps the memory of a body for a while and uses it
  // again for the next, so the second step starts higher but WebKit's share does not add up.
  const long start_kib = r["beforeRefused"]["rss"].get<long>();
  const long webkit_kib = r["afterRefused"]["hwm"].get<long>() - start_kib;
  const long taken_kib = r["afterTaken"]["hwm"].get<long>() - start_kib;
  for (const char* step : {"beforeRefused", "afterRefused", "beforeTaken", "afterTaken"})
    RecordProperty(step, r[step].dump());
  RecordProperty("webkit_own_mib", std::to_string(webkit_kib / 1024));
  RecordProperty("taken_mib", std::to_string(taken_kib / 1024));
  EXPECT_LE(taken_kib, webkit_kib + static_cast<long>(big / 1024) + 32 * 1024)
      << "WebKit's own " << webkit_kib / 1024 << " MiB; the taken body raised the peak by " << taken_kib / 1024
      << " MiB for a body of " << body_mib << " MiB";
}

INSTANTIATE_TEST_SUITE_P(BoundedMemory, BodyPaths,
                         ::testing::Values(BodyPath{"scheme", false}, BodyPath{"extension", true}),
                         [](const auto& p) { return std::string(p.param.name); });
