// A stand-in for engine programs in tests, copied under whatever name a test needs. It follows
// the plan file named by VT_FAKE_PLAN, one step per line:
//   out <text> / err <text>   write text to stdout / stderr; \n \r \t \\ and \xHH are escapes,
//                             nothing else is added (no line feed unless written)
//   flood <MiB> lf|nolf       write that much to stdout, in 100-byte lines or none at all
//   sleep <ms>                sleep; "hang" sleeps for ever
//   exit <code>               exit with that code; "raise <n>" dies of signal n
//   write <path> <text>       write a file (relative to the working folder), text escaped
//   record <path>             write argv, working folder, open descriptors, stdin and VT_FAKE_TOKEN
//   daemon <path>             double fork and setsid, keeping stdout; the daemon writes its pid
//                             to the file and sleeps for ever; waits until it has
//   tree <width> <depth>      fork a tree of sleeping processes; waits until all are up
//   ignore_term               ignore SIGTERM
//   close <fd>                close a descriptor
//   pass_stdout <socket>      send stdout over a Unix socket to whoever listens there
//   snapshot <dir>            keep what the program was handed in the first free <dir>/<n>:
//                             "argv" (one argument a line), "cwd", and a copy of every regular
//                             file at the top of the working folder
//   mkdir <path> / symlink <target> <path>   make a folder / a symbolic link
//   nest_cgroup <mount> <names> <file>  make the cgroups <names> (a/b) inside its own (cgroup
//                             v2 mounted at <mount>) and move itself into the deepest; writes
//                             "ok" or "failed <errno>" to the file
//   if_has <file> <word> <step>  run the step when the file (relative to the working folder)
//                             holds the word
//   signal_supervisor <n> <file>  find veltrane-job-supervisor among its ancestors through
//                             /proc and send it signal n; writes "sending <pid>" before the
//                             signal, then "sent <pid>" or "failed <pid> <errno>", or "none" to
//                             the file, each replacing it whole
//   run <file> <program> [arguments...]  run the program, its output into the file, and wait for
//                             it (as an AppImage runs the set-user-ID fusermount when it
//                             starts); exit 66 when it fails
// The plan ends with exit 0 when no step ends it before.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    if (c == 'n') out += '\n';
    else if (c == 'r') out += '\r';
    else if (c == 't') out += '\t';
    else if (c == 'x' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else out += c;
  }
  return out;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<std::size_t>(n);
  }
}

[[noreturn]] void sleep_for_ever() {
  while (true) ::pause();
}

std::string open_fds() {
  std::string out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return out;
  std::vector<int> fds;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != ::dirfd(d)) fds.push_back(fd);
  }
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) out += (out.empty() ? "" : ",") + std::to_string(fd);
  return out;
}

void record(const std::string& path, int argc, char** argv) {
  std::string text;
  for (int i = 0; i < argc; ++i) text += "arg=" + std::string(argv[i]) + "\n";
  char cwd[4096];
  text += "cwd=" + std::string(::getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
  text += "fds=" + open_fds() + "\n";
  std::string in;
  char buf[256];
  ssize_t n;
  while ((n = ::read(0, buf, sizeof buf)) > 0) in.append(buf, static_cast<std::size_t>(n));
  text += "stdin=" + std::to_string(in.size()) + (n < 0 ? " error" : "") + "\n";
  const char* token = std::getenv("VT_FAKE_TOKEN");
  text += "token=" + std::string(token ? token : "") + "\n";
  std::ofstream(path) << text;
}

// Forks width children per level, depth levels deep, all sleeping; answers once all are up.
void tree(int width, int depth) {
  if (depth <= 0) return;
  for (int i = 0; i < width; ++i) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      tree(width, depth - 1);
      write_all(ready[1], "x");
      ::close(ready[1]);
      sleep_for_ever();
    }
    ::close(ready[1]);
    char c;
    while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
  }
}

// This process's pid as the mounted /proc (and so the test) sees it: inside a PID namespace of
// its own, getpid() answers the namespace's number.
long visible_pid() {
  std::error_code ec;
  long pid = std::strtol(std::filesystem::read_symlink("/proc/self", ec).c_str(), nullptr, 10);
  return pid > 0 ? pid : static_cast<long>(::getpid());
}

void daemon(const std::string& pid_file) {
  int ready[2];
  if (::pipe(ready) != 0) return;
  pid_t first = ::fork();
  if (first == 0) {
    ::setsid();
    pid_t second = ::fork();
    if (second == 0) {
      std::ofstream(pid_file) << visible_pid();
      write_all(ready[1], "x");
      sleep_for_ever();
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::waitpid(first, nullptr, 0);
  char c;
  while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
}

void pass_stdout(const std::string& socket_path) {
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::exit(70);
  char byte = 'x';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  int fd = 1;
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  if (::sendmsg(s, &msg, 0) != 1) std::exit(71);
  char ack;
  while (::read(s, &ack, 1) < 0 && errno == EINTR) {
  }
  ::close(s);
}

// Copies what the program was handed into the first free numbered folder of `dir`.
void snapshot(const std::string& dir, int argc, char** argv) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::path into;
  for (int n = 1;; ++n) {
    into = fs::path(dir) / std::to_string(n);
    if (fs::create_directory(into, ec)) break;
    if (ec) return;
  }
  std::string args;
  for (int i = 0; i < argc; ++i) args += std::string(argv[i]) + "\n";
  std::ofstream(into / "argv", std::ios::binary) << args;
  std::ofstream(into / "cwd", std::ios::binary) << fs::current_path(ec).string();
  fs::create_directory(into / "files", ec);
  for (const auto& e : fs::directory_iterator(".", ec)) {
    if (e.is_regular_file(ec) && !e.is_symlink(ec)) fs::copy_file(e.path(), into / "files" / e.path().filename(), ec);
  }
}

// The parent of a pid and its command name, from /proc/<pid>/stat (fields after the last ")").
bool stat_of(long pid, long& parent, std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 > text.size()) return false;
  name = text.substr(open + 1, close - open - 1);
  parent = std::strtol(text.c_str() + close + 4, nullptr, 10);
  return true;
}

// Puts the text into the file whole: readers see the old text or the new, never an empty
// file, also when this process is killed while writing.
void replace_file(const std::string& path, const std::string& text) {
  const std::string part = path + ".part";
  std::ofstream(part, std::ios::binary) << text;
  std::error_code ec;
  std::filesystem::rename(part, path, ec);
}

// What a job's program could do to the process that watches over it.
void signal_supervisor(const std::string& rest) {
  std::istringstream words(rest);
  int sig = 0;
  std::string file;
  words >> sig >> file;
  // /proc/self names this process as the /proc that is mounted sees it.
  long pid = 0;
  {
    std::error_code ec;
    pid = std::strtol(std::filesystem::read_symlink("/proc/self", ec).c_str(), nullptr, 10);
  }
  std::string result = "none";
  for (int hops = 0; hops < 16 && pid > 1; ++hops) {
    long parent = 0;
    std::string name;
    if (!stat_of(pid, parent, name)) break;
    if (hops > 0 && name.starts_with("veltrane-job-s")) {
      // Said first: a supervisor that dies of the signal may take this process with it before
      // the result is written, and so the result replaces it rather than truncating it.
      replace_file(file, "sending " + std::to_string(pid));
      result = ::kill(static_cast<pid_t>(pid), sig) == 0 ? "sent " + std::to_string(pid)
                                                          : "failed " + std::to_string(pid) + " " + std::to_string(errno);
      break;
    }
    pid = parent;
  }
  replace_file(file, result);
}

// Runs one plan step; answers the exit code when the step ends the program.
std::optional<int> run_step(const std::string& line, int argc, char** argv) {
  std::string step = line.substr(0, line.find(' '));
  std::string rest = line.size() > step.size() ? line.substr(step.size() + 1) : "";
  std::istringstream words(rest);
  if (step == "out") {
    write_all(1, unescape(rest));
  } else if (step == "err") {
    write_all(2, unescape(rest));
  } else if (step == "flood") {
    long mib = 0;
    std::string mode;
    words >> mib >> mode;
    std::string block(1 << 16, 'x');
    if (mode == "lf")
      for (std::size_t i = 99; i < block.size(); i += 100) block[i] = '\n';
    for (long i = 0; i < mib * 16; ++i) write_all(1, block);
  } else if (step == "sleep") {
    long ms = 0;
    words >> ms;
    ::usleep(static_cast<useconds_t>(ms) * 1000);
  } else if (step == "hang") {
    sleep_for_ever();
  } else if (step == "exit") {
    return std::atoi(rest.c_str());
  } else if (step == "raise") {
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);  // no core file from a test
    int sig = std::atoi(rest.c_str());
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return 99;
  } else if (step == "write") {
    std::string path;
    words >> path;
    std::string text = rest.size() > path.size() ? rest.substr(path.size() + 1) : "";
    std::ofstream(path, std::ios::binary) << unescape(text);
  } else if (step == "record") {
    record(rest, argc, argv);
  } else if (step == "mkdir") {
    ::mkdir(rest.c_str(), 0700);
  } else if (step == "symlink") {
    std::string target, path;
    words >> target >> path;
    [[maybe_unused]] int r = ::symlink(target.c_str(), path.c_str());
  } else if (step == "snapshot") {
    snapshot(rest, argc, argv);
  } else if (step == "if_has") {
    std::string file, word;
    words >> file >> word;
    std::string then;
    std::getline(words >> std::ws, then);
    std::ifstream in(file, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in && !word.empty() && text.find(word) != std::string::npos) return run_step(then, argc, argv);
  } else if (step == "daemon") {
    daemon(rest);
  } else if (step == "tree") {
    int width = 0, depth = 0;
    words >> width >> depth;
    tree(width, depth);
  } else if (step == "nest_cgroup") {
    std::string mount, names, file;
    words >> mount >> names >> file;
    std::ifstream self("/proc/self/cgroup");
    std::string entry, own;
    while (std::getline(self, entry))
      if (entry.starts_with("0::")) own = entry.substr(3);
    std::string dir = mount + (own == "/" ? std::string() : own);
    std::string result = "ok";
    std::istringstream parts(names);
    std::string part;
    while (result == "ok" && std::getline(parts, part, '/')) {
      dir += "/" + part;
      if (::mkdir(dir.c_str(), 0755) != 0) result = "failed " + std::to_string(errno);
    }
    if (result == "ok") {
      std::ofstream procs(dir + "/cgroup.procs");
      procs << ::getpid() << std::flush;
      if (!procs) result = "failed move";
    }
    std::ofstream(file, std::ios::binary) << result;
  } else if (step == "ignore_term") {
    ::signal(SIGTERM, SIG_IGN);
  } else if (step == "close") {
    ::close(std::atoi(rest.c_str()));
  } else if (step == "pass_stdout") {
    pass_stdout(rest);
  } else if (step == "signal_supervisor") {
    signal_supervisor(rest);
  } else if (step == "run") {
    std::string file, word;
    words >> file;
    std::vector<std::string> args;
    while (words >> word) args.push_back(word);
    if (args.empty()) return 66;
    std::vector<char*> argv_run;
    for (auto& a : args) argv_run.push_back(a.data());
    argv_run.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out < 0 || ::dup2(out, 1) < 0) ::_exit(127);
      ::execv(argv_run[0], argv_run.data());
      ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 66;
  } else if (!step.empty()) {
    std::fprintf(stderr, "fake engine: unknown step %s\n", step.c_str());
    return 65;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const char* plan_path = std::getenv("VT_FAKE_PLAN");
  if (!plan_path) {
    std::fputs("fake engine: VT_FAKE_PLAN names no plan\n", stderr);
    return 64;
  }
  // Read whole and closed, so that a recording sees only what the program was given.
  std::stringstream plan;
  {
    std::ifstream file(plan_path);
    plan << file.rdbuf();
  }
  std::string line;
  while (std::getline(plan, line)) {
    if (auto code = run_step(line, argc, argv)) return *code;
  }
  return 0;
}
