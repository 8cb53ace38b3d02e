// Bytes between the shell and its pages through the web-process extension, end to end: a probe
// shell with the real bridge, dispatcher, grant gate and file commands; and, in the real program,
// a page that floods its channel to the shell.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "harness.h"

using namespace vt::e2e;

namespace {

const fs::path kExtensionDir = fs::path(VT_BINARY).parent_path() / "webext";
constexpr const char* kNotAllowed =
    "not_allowed: the app can reach only files you opened or saved, or folders you chose";

std::string sha256_of(const fs::path& p) {
  std::string out;
  std::string cmd = "sha256sum '" + p.string() + "'";
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[128];
    if (fgets(buf, sizeof buf, f)) out = std::string(buf).substr(0, 64);
    pclose(f);
  }
  return out;
}

void random_file(const fs::path& p, std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string data(n, '\0');
  for (auto& c : data) c = static_cast<char>(gen());
  write_file(p, data);
}

std::optional<nlohmann::json> result_of(const std::string& out) {
  auto at = out.find("RESULT ");
  if (at == std::string::npos) return std::nullopt;
  auto end = out.find('\n', at);
  return nlohmann::json::parse(out.substr(at + 7, end - at - 7), nullptr, false);
}

std::string link_of(const std::string& path) {
  std::error_code ec;
  return fs::read_symlink(path, ec).string();
}

// A small file of /proc, or "" when its process is gone (read() then fails, where a stream
// would throw).
std::string read_proc(const fs::path& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return n < 0 ? std::string() : out;
}

// The parent of a process, from /proc; 0 when it is gone.
pid_t parent_of(pid_t pid) {
  const std::string text = read_proc("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// Whether a web process started under `ancestor` runs in a mount namespace other than ours, as
// one inside WebKit's sandbox does. Processes come and go while this looks: any that is gone
// counts as not found.
bool sandboxed_web_process_below(pid_t ancestor) {
  const std::string ours = link_of("/proc/self/ns/mnt");
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_proc(it->path() / "comm").rfind("WebKitWebProces", 0) != 0) continue;
    pid_t pid = std::stoi(name);
    for (int up = 0; up < 6 && pid > 1; ++up) {
      pid = parent_of(pid);
      if (pid == ancestor) {
        const std::string theirs = link_of((it->path() / "ns" / "mnt").string());
        if (!theirs.empty() && theirs != ours) return true;
        break;
      }
    }
  }
  return false;
}

std::string joined(const std::vector<std::size_t>& sizes) {
  std::string s;
  for (auto n : sizes) s += (s.empty() ? "" : ",") + std::to_string(n);
  return s;
}

// One run of the probe in pages mode over files of the given sizes.
struct PagesRun {
  ShellHome home;
  fs::path files = home.dir() / "files";
  std::string out, err;
  std::optional<nlohmann::json> result;

  bool web_process_sandboxed = false;  // a web process of the probe's ran in a mount namespace of its own

  PagesRun(const Display& display, const std::vector<std::size_t>& sizes, const fs::path& extension_dir,
           const std::map<std::string, std::string>& extra_env = {}) {
    for (std::size_t n : sizes) random_file(files / ("r-" + std::to_string(n) + ".bin"), n, static_cast<unsigned>(n));
    auto env = home.env(display, {});
    env["VT_PROBE_MODE"] = "pages";
    env["VT_FAST_DIR"] = files.string();
    env["VT_FAST_SIZES"] = joined(sizes);
    env["VT_WEBEXT_DIR"] = extension_dir.string();
    env["G_MESSAGES_DEBUG"] = "vt-fast";
    for (const auto& [k, v] : extra_env) env[k] = v;
    Process probe({VT_PROBE_fast_bytes_probe}, env, home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
    bool ended = wait_until(
        [&] {
          if (!web_process_sandboxed) web_process_sandboxed = sandboxed_web_process_below(probe.pid());
          return !probe.running();
        },
        150s);
    if (!ended) probe.stop();
    out = slurp(home.dir() / "out.txt");
    err = slurp(home.dir() / "err.txt");
    result = result_of(out);
  }

  // Every read answered the file's bytes and every write left the page's bytes on disk.
  void expect_bytes_intact(const std::vector<std::size_t>& sizes) const {
    const auto& r = *result;
    for (std::size_t n : sizes) {
      std::string k = std::to_string(n);
      SCOPED_TRACE(k + " bytes");
      ASSERT_TRUE(r["read"].contains(k) && r["write"].contains(k));
      EXPECT_EQ(r["read"][k]["length"], n);
      EXPECT_EQ(r["read"][k]["sha"], sha256_of(files / ("r-" + k + ".bin")));
      EXPECT_EQ(r["write"][k], sha256_of(files / ("w-" + k + ".bin")));
      EXPECT_EQ(fs::file_size(files / ("w-" + k + ".bin")), n);
    }
  }
};

}  // namespace

TEST(FastBytes, BytesCrossWholeBothWaysAndOnlyTheShellWindowReachesCommands) {
  Display display;
  const std::vector<std::size_t> sizes = {0, 1, 8191, 8192, 8193, (3u << 20) + 5, 64u << 20};
  PagesRun run(display, sizes, kExtensionDir);
  ASSERT_TRUE(run.result && !run.result->is_discarded()) << run.out << run.err;
  const auto& r = *run.result;
  SCOPED_TRACE(r.dump(1).substr(0, 4000));
  EXPECT_FALSE(r.contains("exception"));
  run.expect_bytes_intact(sizes);

  // The bytes went through the extension, not the invoke scheme.
  EXPECT_NE(run.out.find("vt_write_file from main through the extension, 67108864 bytes in"), std::string::npos);
  EXPECT_NE(run.out.find("vt_read_file from main through the extension"), std::string::npos);
  // Told the length ahead, the page made room for the large answers while the shell read them.
  EXPECT_NE(run.out.find("made room ahead for 67108864 bytes"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("made room ahead for 3145733 bytes"), std::string::npos);
  // The invoke object took the entry point out of the page's sight.
  EXPECT_EQ(r["entryLeftForPage"], "undefined");

  // The other raw-body command, views with offsets, and the errors all keep their answers.
  EXPECT_EQ(r["exclusive"], nlohmann::json::array({true, false}));
  EXPECT_EQ(r["exclusiveSha"], sha256_of(run.files / "x.lock"));
  EXPECT_EQ(r["viewBack"], r["viewSha"]);
  EXPECT_EQ(r["viewSha"], sha256_of(run.files / "view.bin"));
  EXPECT_EQ(r["stat"]["size"], 1);
  EXPECT_EQ(r["notGranted"], kNotAllowed);
  EXPECT_TRUE(r["missing"].get<std::string>().starts_with("not_found: ")) << r["missing"];
  EXPECT_EQ(r["unknown"], "command vt_no_such_command not found");

  // A cross-origin frame: no entry point, nothing of the top reachable, its calls refused.
  const auto& frame = r["frame"];
  EXPECT_EQ(frame["entry"], "undefined");
  EXPECT_EQ(frame["ipc"], "undefined");
  EXPECT_EQ(frame["topEntry"], "blocked");
  EXPECT_EQ(frame["topInvoke"], "blocked");
  EXPECT_NE(frame["schemeStatus"], 200);
  EXPECT_FALSE(fs::exists(run.files / "frame-marker.bin"));

  // A pop-up on the shell's origin: no entry point of its own or of its opener, and none of
  // its attempts reached a command.
  const auto& popup = r["popup"];
  EXPECT_EQ(popup["entry"], "undefined");
  EXPECT_EQ(popup["openerEntry"], "undefined");
  EXPECT_EQ(popup["schemeStatus"], 403);
  if (popup.contains("ipcInvoke")) {
    EXPECT_EQ(popup["ipcInvoke"], "not_allowed: this window cannot call the shell");
  }
  EXPECT_EQ(r["popupCalls"], 0);
  EXPECT_FALSE(fs::exists(run.files / "popup-marker.bin"));
  // Its own invoke object (pop-ups share their opener's scripts) found no entry point either:
  // nothing of the pop-up's ever reached the extension's side in the shell.
  EXPECT_EQ(run.out.find("from popup-"), std::string::npos) << run.out;
}

// With WebKit's sandbox on, the extension is loaded from inside it and the arenas cross it.
TEST(FastBytes, BytesCrossWholeFromInsideWebKitsSandbox) {
  if (std::system("bwrap --ro-bind / / --unshare-all --die-with-parent true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "this machine cannot make the namespaces WebKit's sandbox needs";
  Display display;
  const std::vector<std::size_t> sizes = {0, 8193, (3u << 20) + 5, 24u << 20};
  PagesRun run(display, sizes, kExtensionDir, {{"WEBKIT_FORCE_SANDBOX", "1"}});
  ASSERT_TRUE(run.result && !run.result->is_discarded()) << run.out << run.err;
  SCOPED_TRACE(run.result->dump(1).substr(0, 4000));
  EXPECT_TRUE(run.web_process_sandboxed) << "no web process of the probe ran in a sandbox";
  run.expect_bytes_intact(sizes);
  EXPECT_NE(run.out.find("vt_read_file from main through the extension"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("vt_write_file from main through the extension, 25165824 bytes in"), std::string::npos);
  EXPECT_NE(run.out.find("made room ahead for 25165824 bytes"), std::string::npos);
  EXPECT_EQ((*run.result)["popupCalls"], 0);
}

TEST(FastBytes, AnExtensionFolderOthersMayWriteIsNotLoadedAndTheSchemeCarriesTheBytes) {
  Display display;
  ShellHome scratch;
  fs::path open_dir = scratch.dir() / "webext";
  fs::create_directories(open_dir);
  fs::copy_file(kExtensionDir / "libvt-fast-bytes.so", open_dir / "libvt-fast-bytes.so");
  fs::permissions(open_dir, fs::perms::all);

  const std::vector<std::size_t> sizes = {0, 1, 8193, 100000};
  PagesRun run(display, sizes, open_dir);
  ASSERT_TRUE(run.result && !run.result->is_discarded()) << run.out << run.err;
  SCOPED_TRACE(run.result->dump(1).substr(0, 4000));
  run.expect_bytes_intact(sizes);
  EXPECT_EQ(run.out.find("through the extension"), std::string::npos);
  EXPECT_NE(run.err.find("the web extension is not loaded: not_allowed: "), std::string::npos) << run.err;
  EXPECT_EQ((*run.result)["popupCalls"], 0);
}

TEST(FastBytes, AWindowThatClosesMidwayLeavesNoDescriptorBehind) {
  Display display;
  ShellHome home;
  fs::path files = home.dir() / "files";
  random_file(files / "big.bin", 64u << 20, 1);
  auto env = home.env(display, {});
  env["VT_PROBE_MODE"] = "close";
  env["VT_FAST_DIR"] = files.string();
  env["VT_FAST_BIG"] = std::to_string(64u << 20);
  env["VT_WEBEXT_DIR"] = kExtensionDir.string();
  env["G_MESSAGES_DEBUG"] = "vt-fast";
  Process probe({VT_PROBE_fast_bytes_probe}, env, home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  ASSERT_TRUE(wait_until([&] { return slurp(home.dir() / "out.txt").find("DONE") != std::string::npos; }, 160s))
      << slurp(home.dir() / "out.txt") << slurp(home.dir() / "err.txt");
  probe.wait(20s);
  std::string out = slurp(home.dir() / "out.txt");

  // The midway rounds did start transfers through the extension that were cut off.
  std::regex count_line(R"(COUNT (\w+) (\d+) (\d+))");
  std::vector<std::tuple<std::string, int, int>> counts;
  for (std::sregex_iterator it(out.begin(), out.end(), count_line), end; it != end; ++it)
    counts.emplace_back((*it)[1], std::stoi((*it)[2]), std::stoi((*it)[3]));
  ASSERT_EQ(counts.size(), 3u) << out;
  EXPECT_EQ(std::get<0>(counts[0]), "whole");
  const int baseline = std::get<1>(counts[0]);
  for (const auto& [round, all, arenas] : counts) {
    SCOPED_TRACE(round);
    EXPECT_EQ(all, baseline) << out;
    EXPECT_EQ(arenas, 0) << out;
  }
  std::size_t big_reads = 0;
  for (std::size_t at = 0; (at = out.find("vt_read_file from worker through the extension", at)) != std::string::npos; ++at)
    ++big_reads;
  EXPECT_EQ(big_reads, 3u) << out;
}

// Byte answers that are frames, told ahead with their head's length: only an answer of exactly
// the told length, with a body worth a room, reaches a caller that reads frames as its head and
// the room made for its body; every other comes whole, and each answer keeps its own bytes.
TEST(FastBytes, FrameAnswersSplitOnlyWhenToldExactlyAndEachKeepsItsOwnBytes) {
  Display display;
  ShellHome home;
  const std::uint64_t head = 40, body = 300000, size = head + body;
  struct Case {
    const char* name;
    nlohmann::json ahead;  // null: not told
    bool frames;           // the caller reads frames
    bool split;            // expected: head and body apart
  };
  const Case cases[] = {
      {"told", {size, head}, true, true},
      {"told, to a caller that takes frames whole", {size, head}, false, false},
      {"never told", nullptr, true, false},
      {"told a byte more", {size + 1, head}, true, false},
      {"told a byte less", {size - 1, head}, true, false},
      {"told with no head", {size, 0}, true, false},
      {"a head as long as the answer", {size, size}, true, false},
      {"a head longer than the answer", {size, size + 5}, true, false},
      {"a head far past any length", {size, std::uint64_t{1} << 50}, true, false},
      {"a length past any arena", {std::uint64_t{1} << 50, head}, true, false},
      {"a body too small for a room", {size, size - 100}, true, false},
  };
  nlohmann::json list = nlohmann::json::array();
  unsigned seed = 1;
  for (const Case& c : cases) {
    nlohmann::json one{{"name", c.name}, {"size", size}, {"seed", seed++}, {"frames", c.frames}};
    if (!c.ahead.is_null()) one["ahead"] = c.ahead;
    list.push_back(one);
  }
  // Two in flight: the first is answered after the second.
  nlohmann::json pair = nlohmann::json::array(
      {{{"size", 200000}, {"seed", 51}, {"ahead", {200000, 30}}, {"frames", true}, {"hold", true}},
       {{"size", 500000}, {"seed", 52}, {"ahead", {500000, 50}}, {"frames", true}}});

  auto env = home.env(display, {});
  env["VT_PROBE_MODE"] = "frames";
  env["VT_FAST_DIR"] = (home.dir() / "files").string();
  env["VT_WEBEXT_DIR"] = kExtensionDir.string();
  env["VT_PROBE_FRAMES"] = nlohmann::json{{"cases", list}, {"pair", pair}}.dump();
  env["G_MESSAGES_DEBUG"] = "vt-fast";
  Process probe({VT_PROBE_fast_bytes_probe}, env, home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  if (!probe.wait(120s)) probe.stop();
  const std::string out = slurp(home.dir() / "out.txt");
  auto result = result_of(out);
  ASSERT_TRUE(result && !result->is_discarded()) << out << slurp(home.dir() / "err.txt");
  const auto& r = *result;
  SCOPED_TRACE(r.dump(1));
  EXPECT_FALSE(r.contains("exception"));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& got = r["cases"][c.name];
    if (c.split) {
      EXPECT_EQ(got, nlohmann::json({{"how", "split"}, {"head", head}, {"body", body}, {"bytes", "ok,ok"}}));
    } else {
      EXPECT_EQ(got, nlohmann::json({{"how", "whole"}, {"length", size}, {"bytes", "ok"}}));
    }
  }
  ASSERT_TRUE(r["pair"].is_array() && r["pair"].size() == 2);
  EXPECT_EQ(r["pair"][0], nlohmann::json({{"how", "split"}, {"head", 30}, {"body", 199970}, {"bytes", "ok,ok"}}));
  EXPECT_EQ(r["pair"][1], nlohmann::json({{"how", "split"}, {"head", 50}, {"body", 499950}, {"bytes", "ok,ok"}}));
  // The rooms came from the lengths told ahead, not from the answers.
  EXPECT_NE(out.find("made room ahead for a body of 300000 bytes after a head of 40"), std::string::npos) << out;
  EXPECT_NE(out.find("made room ahead for 300040 bytes"), std::string::npos) << out;
}

// 400 invokes of a 60,000-character unknown name in one synchronous loop: far more than the
// channel lets wait unanswered. The invokes sent on the channel fail when it closes, the rest
// take messages and are refused without their name repeated whole, and the page's next invoke
// runs by a message.
TEST(ChannelFlood, APageThatSendsWithoutTakingAnswersLosesItsChannelNotItsShell) {
  Display display;
  ShellHome home;
  fs::path site = copy_fixture("channel_flood", home.dir() / "site") / "app";
  install_report_script(site);
  auto env = home.env(display, site);
  env["G_MESSAGES_DEBUG"] = "vt-fast";
  Process shell({VT_BINARY}, env, home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  auto report = wait_for_report(display, 120s);
  ASSERT_TRUE(report) << "the page never reported: its web process is stuck\n"
                      << slurp(home.dir() / "err.txt").substr(0, 4000) << slurp(home.startup_log());
  const nlohmann::json& r = *report;
  SCOPED_TRACE(r.dump(2));
  EXPECT_FALSE(r.contains("exception"));
  EXPECT_EQ(r["before"], nlohmann::json({{"error", "not_allowed: vt_info cannot take the page's channel"}}));

  // Every invoke of the flood ended: those waiting on the channel when it closed failed, and
  // those after it were refused by messages.
  EXPECT_EQ(r["settled"], 400);
  ASSERT_TRUE(r["kinds"].is_object());
  const int closed = r["kinds"].value("closed", 0), refused = r["kinds"].value("not found", 0);
  EXPECT_GT(closed, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(closed + refused, 400);
  // No answer carried the name whole.
  EXPECT_LT(r["longest"].get<int>(), 200);

  EXPECT_EQ(r["after"], nlohmann::json({{"platform", "linux"}}));
  EXPECT_EQ(r["timerStillRuns"], true);
  const std::string out = slurp(home.dir() / "err.txt") + slurp(home.dir() / "out.txt");
  EXPECT_NE(out.find("invokes unanswered on the page's channel"), std::string::npos);
  EXPECT_TRUE(shell.running());
  shell.stop();
}
