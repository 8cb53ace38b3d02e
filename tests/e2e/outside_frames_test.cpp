// Outside pages in a hub page's frames load in their frames, however the frame got its address,
// and never reach the system's opener (a fake xdg-open that records its arguments); the main
// frame's own outside navigations still go to the opener, once each, and the page stays.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "common/unique_fd.h"
#include "harness.h"

using namespace vt::e2e;
using nlohmann::json;

namespace {

// A plain HTTP server on an ephemeral loopback port: every page it serves tells its parent
// page its own path, so a frame that kept its page is heard from; under /hangup it closes the
// connection unanswered. Keeps the paths asked for.
class OutsideSite {
 public:
  OutsideSite() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OutsideSite() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::set<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      vt::UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (c.get() < 0) continue;
      // A TLS hello or a silent client gets the connection closed, nothing more.
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd q{c.get(), POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        ssize_t n = ::read(c.get(), buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      if (!head.starts_with("GET ")) continue;
      std::string path = head.substr(4, head.find(' ', 4) - 4);
      {
        std::lock_guard lock(mu_);
        asked_.insert(path);
      }
      if (path.starts_with("/hangup")) continue;  // the load fails without any response
      std::string body = "<!doctype html><script>parent.postMessage(location.pathname, \"*\")</script>";
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)!::write(c.get(), answer.data(), answer.size());
    }
  }

  vt::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<std::string> asked_;
  std::thread thread_;
};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

TEST(WebHooks, OutsideFramesLoadInTheirFramesOnlyTheMainFrameLeaves) {
  OutsideSite outside;
  ASSERT_NE(outside.port(), 0);
  const std::string web = "http://127.0.0.1:" + std::to_string(outside.port());
  const std::string tls = "https://127.0.0.1:" + std::to_string(outside.port());

  Display display;
  ShellHome home;
  fs::path bin = home.dir() / "bin";
  fs::path record = home.dir() / "opened.txt";
  write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + record.string() + "'\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  fs::path site = copy_fixture("outside_frames", home.dir() / "site") / "app";
  write_file(site / "index.html", replaced(replaced(slurp(site / "index.html"), "@@WEB@@", web), "@@TLS@@", tls));
  install_report_script(site);
  auto env = home.env(display, site);
  env["PATH"] = bin.string() + ":/usr/bin:/bin";
  Process shell({VT_BINARY}, env, home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
  auto report = wait_for_report(display, 90s);
  ASSERT_TRUE(report) << slurp(home.dir() / "err.txt");
  const json& r = *report;
  SCOPED_TRACE(r.dump(2));

  // Every frame kept its outside page: unnamed and named, in the HTML, added by script, written
  // in as markup, with a changed src, and led there by a link targeting it.
  EXPECT_EQ(r["heard"], json({"/added", "/added-named", "/changed", "/changed-named", "/markup", "/markup-named",
                              "/named", "/targeted", "/unnamed"}));
  EXPECT_EQ(r["stayedAfterFrames"], true);
  // Only the main frame's navigations reached the opener, once each, whether the outside page
  // answered or not (the frames that failed in their frames, not at all), and the page stayed.
  EXPECT_EQ(slurp(record), web + "/link\n" + web + "/main\n" + web + "/hangup\n" + web + "/link\n");
  EXPECT_EQ(r["stayed"], true);
  EXPECT_EQ(r["heading"], "Frames");
  shell.stop();
}

}  // namespace
