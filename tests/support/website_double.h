#pragma once
// The product website's double for tests: a per-run test CA made by `openssl`, and
// fake_site.py serving HTTPS on loopback with a certificate from it. Tests script its answers
// live, release held answers and read its request log.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#ifndef VT_TEST_SUPPORT_DIR
#error "VT_TEST_SUPPORT_DIR must name tests/support"
#endif

namespace vt::testing {

// Runs a program (searched on PATH) with its output discarded; answers its exit status.
inline int run_quiet(const std::vector<std::string>& argv) {
  // Built before the fork: the child of a threaded process must not allocate.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A certificate authority made for one run, and certificates it signs for named hosts.
class TestCa {
 public:
  explicit TestCa(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    check(run_quiet({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", key().string(), "-out", cert().string(), "-days", "2", "-subj",
                     "/CN=Veltrane test CA " + dir_.filename().string(), "-addext",
                     "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}),
          "the test CA");
  }
  std::filesystem::path cert() const { return dir_ / "ca.pem"; }
  std::filesystem::path key() const { return dir_ / "ca.key"; }

  struct Leaf {
    std::filesystem::path cert, key;
  };
  // A server certificate for `host` (a DNS name or an IPv4 address) and 127.0.0.1.
  Leaf issue(const std::string& name, const std::string& host) const {
    Leaf leaf{dir_ / (name + ".pem"), dir_ / (name + ".key")};
    auto csr = dir_ / (name + ".csr"), ext = dir_ / (name + ".ext");
    bool ip = host.find_first_not_of("0123456789.") == std::string::npos;
    std::ofstream(ext) << "subjectAltName=" << (ip ? "IP:" : "DNS:") << host << (host == "127.0.0.1" ? "" : ",IP:127.0.0.1")
                       << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    check(run_quiet({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                     leaf.key.string(), "-out", csr.string(), "-subj", "/CN=" + host}),
          "a certificate request");
    check(run_quiet({"openssl", "x509", "-req", "-in", csr.string(), "-CA", cert().string(), "-CAkey", key().string(),
                     "-CAcreateserial", "-out", leaf.cert.string(), "-days", "2", "-extfile", ext.string()}),
          "a certificate");
    return leaf;
  }

 private:
  static void check(int rc, const char* what) {
    if (rc != 0) throw std::runtime_error(std::string("openssl could not make ") + what);
  }
  std::filesystem::path dir_;
};

class WebsiteDouble {
 public:
  using Json = nlohmann::json;

  // Starts the double in `dir` (its script, log and release files) with the given certificate,
  // on 127.0.0.1 at `port` (0: one the system picks). `wrap` runs it through another program
  // first (a namespace runner), its arguments before the double's.
  WebsiteDouble(std::filesystem::path dir, const TestCa::Leaf& leaf, int port = 0,
                std::vector<std::string> wrap = {})
      : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    script(Json::object());
    std::vector<std::string> argv = std::move(wrap);
    for (std::string a : {std::string("/usr/bin/python3"), std::string(VT_TEST_SUPPORT_DIR "/fake_site.py"),
                          std::string("--dir"), dir_.string(), std::string("--cert"), leaf.cert.string(),
                          std::string("--key"), leaf.key.string(), std::string("--port"), std::to_string(port)})
      argv.push_back(a);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(dir_ / "port")) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("the website double ended before it was ready");
      }
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the website double did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream(dir_ / "port") >> port_;
  }
  ~WebsiteDouble() { stop(); }
  WebsiteDouble(const WebsiteDouble&) = delete;
  WebsiteDouble& operator=(const WebsiteDouble&) = delete;

  void stop() {
    if (pid_ <= 0) return;
    // Held answers end with the double.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  int port() const { return port_; }
  std::string origin(const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port_);
  }

  // Replaces the whole script at once.
  void script(const Json& script) {
    auto tmp = dir_ / "script.json.tmp";
    std::ofstream(tmp) << script.dump();
    std::filesystem::rename(tmp, dir_ / "script.json");
  }
  void release(const std::string& name) { std::ofstream(dir_ / ("release-" + name)) << "go"; }

  // Every request so far, without the "held" notes.
  std::vector<Json> requests() const { return read_log(false); }
  std::vector<Json> requests_to(const std::string& path) const {
    std::vector<Json> out;
    for (auto& r : requests())
      if (r["path"] == path) out.push_back(r);
    return out;
  }
  // Waits until an answer for `path` is held; false after 20 s.
  bool wait_held(const std::string& path) const {
    return wait([&] {
      for (auto& r : read_log(true))
        if (r.value("held", false) && r["path"] == path) return true;
      return false;
    });
  }
  // How many requests to `path` are held or were held.
  std::size_t held_count(const std::string& path) const {
    std::size_t n = 0;
    for (auto& r : read_log(true))
      if (r.value("held", false) && r["path"] == path) ++n;
    return n;
  }
  // Waits until `count` requests to `path` were answered (or are being answered).
  bool wait_requests(const std::string& path, std::size_t count) const {
    return wait([&] { return requests_to(path).size() >= count; });
  }

  template <class F>
  static bool wait(F done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  std::vector<Json> read_log(bool with_held) const {
    std::vector<Json> out;
    std::ifstream in(dir_ / "log.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto j = Json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;  // a line still being written
      if (!with_held && j.value("held", false)) continue;
      out.push_back(std::move(j));
    }
    return out;
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace vt::testing
