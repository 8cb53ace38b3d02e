/*
 * Runs programs and the servers they need in throwaway directories, and reads a test page's result
 * back from X window titles. A Display starts its own Xvfb through Process, and a ShellHome
 * supplies directories and a complete environment; a test passes that environment to another
 * Process, which runs the program. The report script puts the page's JSON in the document title,
 * and wait_for_report polls the Display's titles until it has a whole report. Timeouts pass
 * through wait_until, which scales them. A Display has to outlive the programs that draw on it,
 * since its destructor stops the server.
 */
#include "harness.h"
#include "support/file_text.h"

#include "support/test_scale.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vt::e2e {

std::string slurp(const fs::path& p) { return vt::testing::slurp(p); }

// Replaces any earlier content. The stream is a temporary, so the file is closed, and its text
// handed to the system, before the function returns.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + vt::testing::scaled(timeout);
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last look after the deadline catches a condition that came true during the final sleep;
  // with a zero timeout it is the only look.
  return ready();
}

namespace {
fs::path fresh_dir(const std::string& prefix) {
  // mkdtemp overwrites the six X characters in place, so it needs a writable buffer. The directory
  // it makes is new and open to its owner only.
  std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  return tmpl;
}

}  // namespace

// Returns once the child is started, without waiting for it to be ready. The child gets exactly
// the given environment, apart from the WebKit setting added below, and inherits nothing from the
// test's own.
Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env, const fs::path& cwd,
                 const fs::path& out_file, const fs::path& err_file) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Append mode keeps earlier output when several processes in turn use the same file. The actions
  // run in the order they were added, so a relative output path is resolved before the change of
  // directory.
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child the leader of a new group whose id is its own pid. The kills of -pid_
  // below depend on this: they reach the child's descendants and not the test itself.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // Xvfb has no GPU: WebKit's compositing would draw every page through Mesa's software GL, a
  // third of what a start costs the machine (and far more while the tests crowd it), for frames
  // nothing here looks at. Pages draw without it.
  if (env.count("DISPLAY") && !env.count("WEBKIT_DISABLE_COMPOSITING_MODE")) env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
  // All strings are built before any pointer is taken, since a growing vector moves its strings
  // and would leave earlier pointers dangling.
  std::vector<std::string> envs;
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The program name is searched for in the test's own PATH, not the one in env. Failure comes
  // back as the return value, not through errno.
  int rc = posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

// Kills the whole group, then waits so that the child is reaped and does not stay behind as a
// zombie.
Process::~Process() {
  if (running()) {
    ::kill(-pid_, SIGKILL);
    wait(5000ms);
  }
}

// A child can be reaped only once, so its status is kept in status_ and later calls answer from
// there. Exit code 3 is stored as 3, and death by SIGKILL (9) as 128 + 9 = 137.
bool Process::running() {
  if (status_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

// Gives the status as soon as the child has ended, or nullopt if it still runs at the deadline.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  wait_until([&] { return !running(); }, timeout);
  return status_;
}

// Reaches the leader only, not its group. Asking running() first keeps the signal from going to a
// pid that was already reaped and may since belong to another process.
void Process::signal(int sig) {
  if (running()) ::kill(pid_, sig);
}

// Asks the leader to end and gives it the grace period, then kills the group in either case. A
// child that ignores SIGTERM therefore yields 137, and one that had already ended yields its
// stored status at once.
std::optional<int> Process::stop(std::chrono::milliseconds grace) {
  signal(SIGTERM);
  if (auto s = wait(grace)) {
    ::kill(-pid_, SIGKILL);  // leftovers of its group (web processes)
    return s;
  }
  ::kill(-pid_, SIGKILL);
  return wait(5000ms);
}

namespace {
// True once the server at display number n takes connections on its socket.
bool takes_connections(const std::string& number) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "/tmp/.X11-unix/X%s", number.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Connecting proves more than the socket file's existence: a file left by a dead server refuses
  // the connection.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}
}  // namespace

// Makes up to 20 attempts, and returns only when the server has announced its number and accepts
// connections. The attempts append to one xvfb.err, so the final exception shows the errors of
// them all.
Display::Display() {
  dir_ = fresh_dir("vt-x-");
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> numbers(100, 30000);
  for (int attempt = 0; attempt < 20; ++attempt) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    // Only the read end is closed on exec. The server must inherit the write end, whose number it
    // gets as -displayfd.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    // A random explicit number: Xvfb takes its lock file first and refuses a number in use, and
    // tests running side by side seldom reuse a number one of them has just let go. -noreset keeps
    // the server from resetting, and refusing connections for that moment, each time its last
    // client leaves (the title polls before the shell connects would make it do so).
    std::string number = std::to_string(numbers(pick));
    server_ = std::make_unique<Process>(
        std::vector<std::string>{"Xvfb", ":" + number, "-displayfd", std::to_string(fds[1]), "-noreset", "-screen",
                                 "0", "1920x1080x24", "-nolisten", "tcp"},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, dir_, dir_ / "xvfb.out", dir_ / "xvfb.err");
    // The test's copy of the write end has to go, or the read loop below would never see the end
    // of the pipe when Xvfb fails.
    close(fds[1]);
    // Xvfb writes the number to the descriptor once it is ready; it closes it unwritten when it fails.
    std::string written;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') written += c;
    close(fds[0]);
    // A server that failed leaves this string empty, so the comparison rejects it without waiting
    // for the socket.
    if (written == number && wait_until([&] { return takes_connections(number); }, 5000ms)) {
      name_ = ":" + number;
      titles_ = std::make_unique<XTitles>(name_);
      return;
    }
    server_->stop(2000ms);
    server_.reset();
  }
  throw std::runtime_error("Xvfb did not start: " + slurp(dir_ / "xvfb.err"));
}

Display::~Display() {
  // A server that ended on its own explains a failing test; say why it ended.
  if (!server_->running()) std::fprintf(stderr, "Xvfb %s ended early:\n%s\n", name_.c_str(), slurp(dir_ / "xvfb.err").c_str());
  // The connection must be closed while its server is still there, so the titles go first.
  titles_.reset();
  server_->stop(2000ms);
  // With an error code, a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// A dead server gives an empty list, so a caller that polls for a title runs into its timeout and
// the test can still report.
std::vector<std::string> Display::window_titles() const {
  // Xlib ends a process whose server went away under its connection.
  if (!server_->running()) return {};
  return titles_->titles();
}

std::vector<std::string> Display::shown_window_titles() const {
  if (!server_->running()) return {};
  return titles_->titles(true);
}

// Uses ImageMagick's import. The path stands between single quotes in a shell command, so it must
// not contain one itself.
bool Display::screenshot(const fs::path& png) const {
  std::string cmd = "import -display " + name_ + " -window root '" + png.string() + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0 && fs::exists(png);
}

SessionBus::SessionBus() {
  // A bus like dbus-run-session's, but with no service activation: nothing else starts on it.
  config_dir_ = fresh_dir("vt-bus-");
  write_file(config_dir_ / "session.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:dir=" +
                 config_dir_.string() +
                 "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                 "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  std::string config_arg = "--config-file=" + (config_dir_ / "session.conf").string();
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  // Starts the daemon with its standard output on the pipe, where it prints its address. With
  // --nofork the daemon keeps this pid, which the destructor signals and waits for.
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    execlp("dbus-daemon", "dbus-daemon", config_arg.c_str(), "--nofork", "--print-address=1", nullptr);
    // Reached only when exec fails. _exit skips the exit handlers and buffered output copied from
    // the test process.
    _exit(127);
  }
  close(fds[1]);
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
  close(fds[0]);
  // The pipe closed without a line, so the daemon ended before it had an address.
  if (address_.empty()) throw std::runtime_error("no session bus");
}

SessionBus::~SessionBus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Waits for the daemon to end before removing the directory, which also holds its socket.
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(config_dir_, ec);
}

ShellHome::ShellHome() { dir_ = fresh_dir("vt-home-"); }

ShellHome::~ShellHome() {
  // Setting the variable to any value, even an empty one, keeps the directory for inspection.
  if (std::getenv("VT_E2E_KEEP")) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Builds a complete environment whose home, configuration, data, cache and temporary paths all lie
// under dir_, so a run does not touch the user's own. An empty site_root or a null bus leaves its
// variable unset.
std::map<std::string, std::string> ShellHome::env(const Display& display, const fs::path& site_root,
                                                  const SessionBus* bus) const {
  std::map<std::string, std::string> e{
      {"PATH", "/usr/bin:/bin"},
      {"HOME", dir_.string()},
      {"XDG_CONFIG_HOME", (dir_ / "config").string()},
      {"XDG_DATA_HOME", (dir_ / "data").string()},
      {"XDG_CACHE_HOME", (dir_ / "cache").string()},
      {"TMPDIR", (dir_ / "tmp").string()},
      {"DISPLAY", display.name()},
      {"LANG", "C.UTF-8"},
      {"NO_AT_BRIDGE", "1"},
  };
  // TMPDIR has to name an existing directory, so this call creates it although it is const.
  fs::create_directories(dir_ / "tmp");
  if (!site_root.empty()) e["VELTRANE_DESKTOP_ROOT"] = site_root.string();
  if (bus) e["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
  return e;
}

// Files of the same name are overwritten; others already in the target stay.
fs::path copy_fixture(const std::string& name, const fs::path& into) {
  fs::path from = fs::path(VT_FIXTURES) / name;
  fs::create_directories(into);
  fs::copy(from, into, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  return into;
}

// Keeps the text after the first "] " of lines that start with "+": "+12] ready" gives "ready".
// Other lines are skipped, and the log's order is kept.
std::vector<std::string> log_stages(const std::string& log_text) {
  std::vector<std::string> out;
  std::istringstream lines(log_text);
  std::string line;
  while (std::getline(lines, line)) {
    auto p = line.find("] ");
    if (line.starts_with("+") && p != std::string::npos) out.push_back(line.substr(p + 2));
  }
  return out;
}

// The text is cut after escaping, when it is plain ASCII, so 600 characters are 600 bytes and
// leave room for the numbering. 1500 characters make parts of 600, 600 and 300, a full round
// taking 600 ms. A cut may fall inside an escape, because the parts are joined before they are
// parsed. Each part shows for 200 ms, against the 50 ms pause between looks in wait_until.
const char* const kReportScript = R"JS(// Test page reports: the title carries "DONE " and the JSON of the result.
window.vtReport = function (value) {
  var text = JSON.stringify(value === undefined ? null : value);
  // Non-ASCII and blanks escaped: the window title must survive as ASCII with every blank kept.
  text = text.replace(/[\u0020\u007f-\uffff]/g, function (c) {
    return "\\u" + ("000" + c.charCodeAt(0).toString(16)).slice(-4);
  });
  if (text.length <= 600) {
    document.title = "DONE " + text;
    return;
  }
  // Window titles are cut at about 1000 bytes: a longer report goes round in numbered parts
  // until the page is closed.
  var parts = [];
  for (var at = 0; at < text.length; at += 600) parts.push(text.slice(at, at + 600));
  var i = 0;
  function next() {
    document.title = "DONE " + (i + 1) + "/" + parts.length + " " + parts[i];
    i = (i + 1) % parts.length;
  }
  next();
  setInterval(next, 200);
};
)JS";

void install_report_script(const fs::path& site_root) { write_file(site_root / "report.js", kReportScript); }

std::optional<nlohmann::json> wait_for_report(const Display& display, std::chrono::milliseconds timeout) {
  static const std::regex part_re(R"(^([0-9]+)/([0-9]+) ([\s\S]*)$)");
  std::optional<nlohmann::json> report;
  // Declared outside the lambda, so parts gathered in one look are still there in the next.
  std::vector<std::optional<std::string>> parts;
  wait_until(
      [&] {
        for (const auto& title : display.window_titles()) {
          if (!title.starts_with(kReportPrefix)) continue;
          std::string rest = title.substr(std::string_view(kReportPrefix).size());
          // Without exceptions, text that is not JSON comes back as discarded. A numbered part
          // such as "2/3 abc" fails here and goes on to the pattern.
          auto parsed = nlohmann::json::parse(rest, nullptr, false);
          if (!parsed.is_discarded()) {
            report = std::move(parsed);
            return true;
          }
          std::smatch m;
          if (!std::regex_match(rest, m, part_re)) continue;
          std::size_t index = std::stoul(m[1].str()), count = std::stoul(m[2].str());
          // Part numbers start at 1, so index - 1 is in range only after this check. The upper
          // bound limits what a stray title can make the vector allocate.
          if (count == 0 || index == 0 || index > count || count > 1000) continue;
          // A different count belongs to another report, so gathering starts over. "2/3 abc" sizes
          // the vector to 3 and fills slot 1.
          if (parts.size() != count) parts.assign(count, std::nullopt);
          parts[index - 1] = m[3].str();
          if (std::any_of(parts.begin(), parts.end(), [](const auto& p) { return !p; })) continue;
          std::string whole;
          for (const auto& p : parts) whole += *p;
          parsed = nlohmann::json::parse(whole, nullptr, false);
          if (parsed.is_discarded()) {
            parts.clear();  // parts of two reports mixed: gather again
            continue;
          }
          report = std::move(parsed);
          return true;
        }
        return false;
      },
      timeout);
  return report;
}

// Takes a single look, without waiting, and uses the first title that matches. A title that is
// only the prefix gives an empty list, while nullopt means that no title has the prefix.
std::optional<std::vector<std::string>> title_words(const Display& display, const std::string& prefix) {
  for (const auto& t : display.window_titles()) {
    if (!t.starts_with(prefix)) continue;
    std::istringstream in(t.substr(prefix.size()));
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
  }
  return std::nullopt;
}

}  // namespace vt::e2e
