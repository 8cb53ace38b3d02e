// Device consent end to end: the real program in one network namespace, the device in another,
// joined by a veth pair whose far end holds a public address (198.51.100.2) and a private one
// (192.168.1.40), both reached only across the pair. A fixture page opens a device socket to the
// public one three times; the "Connect to a device?" box is answered with the keyboard, first
// declined, then allowed, after which the same host, port and protocol connect without a box. A
// name that resolves to both addresses then reaches the private one without a box; another port of
// the allowed host asks again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include "common/unique_fd.h"
#include "harness.h"
#include "x_input.h"
#include "support/veth_pair.h"

using namespace vt::e2e;
using vt::testing::NetNamespace;
using vt::testing::VethOptions;
using vt::testing::VethPair;
using nlohmann::json;

namespace {

const std::string kConsentTitle = "Connect to a device?";
constexpr const char* kDevice = "198.51.100.2";
constexpr const char* kPrivateDevice = "192.168.1.40";
constexpr std::uint16_t kDevicePort = 15020;

// The page holds its "after-…" title a while before its next open, so a box that open wrongly
// shows is never answered by the keys pressed for the one before.

std::string titles(const Display& display) {
  std::string all = "\nwindows:";
  for (const auto& t : display.window_titles()) all += " [" + t + "]";
  return all;
}

// A listener made inside the namespace: a thread of our own joins it (network namespaces are
// per thread), so the socket lives there while the rest of the test stays outside.
vt::UniqueFd listen_in(const NetNamespace& ns, const char* ip, std::string& why, std::uint16_t port = kDevicePort) {
  vt::UniqueFd out;
  std::thread t([&] {
    vt::UniqueFd nsfd(::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC));
    if (!nsfd || ::setns(nsfd.get(), CLONE_NEWNET) != 0) {
      why = "cannot join the namespace";
      return;
    }
    vt::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (!s || ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.get(), 8) != 0) {
      why = std::string("cannot listen on ") + ip;
      return;
    }
    out = std::move(s);
  });
  t.join();
  return out;
}

}  // namespace

TEST(DeviceConsentE2e, DeclineThenConnectThenRemembered) {
  if (std::system("command -v openbox >/dev/null && command -v xwininfo >/dev/null") != 0)
    GTEST_SKIP() << "openbox or xwininfo is missing";
  std::unique_ptr<VethPair> net;
  try {
    VethOptions o;
    o.b_extra_addrs = {std::string(kDevice) + "/24", std::string(kPrivateDevice) + "/24"};
    o.a_default_via_b = true;
    o.hosts_a = {{"mixed.test", kDevice}};
    net = std::make_unique<VethPair>(o);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "network namespaces cannot be made here: " << e.what();
  }
  // The name's second address: the hosts file lists the public one first.
  {
    std::ofstream hosts("/etc/netns/" + net->a().name() + "/hosts", std::ios::app);
    hosts << kPrivateDevice << " mixed.test\n";
    ASSERT_TRUE(hosts.good());
  }
  std::string why;
  vt::UniqueFd device = listen_in(net->b(), kDevice, why);
  ASSERT_TRUE(device) << why;
  vt::UniqueFd private_device = listen_in(net->b(), kPrivateDevice, why);
  ASSERT_TRUE(private_device) << why;
  vt::UniqueFd other_port = listen_in(net->b(), kDevice, why, kDevicePort + 1);
  ASSERT_TRUE(other_port) << why;

  Display display;
  ShellHome home;
  Process wm({"openbox"}, {{"DISPLAY", display.name()}, {"HOME", home.dir().string()}, {"PATH", "/usr/bin:/bin"}},
             home.dir(), home.dir() / "wm-out.txt", home.dir() / "wm-err.txt");
  fs::path site = copy_fixture("device_consent", home.dir() / "site") / "app";
  install_report_script(site);
  auto argv = net->a().wrap();
  argv.push_back(VT_BINARY);
  Process shell(argv, home.env(display, site), home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");

  ASSERT_TRUE(answer_box(display, home, kConsentTitle, "Escape", "after-declined")) << slurp(home.dir() / "err.txt") << titles(display);
  ASSERT_TRUE(answer_box(display, home, kConsentTitle, "Alt_L+o", "after-allowed")) << slurp(home.dir() / "err.txt") << titles(display);

  // The allowed host on another port asks again.
  ASSERT_TRUE(answer_box(display, home, kConsentTitle, "Escape", "after-other-port")) << slurp(home.dir() / "err.txt") << titles(display);

  auto report = wait_for_report(display, 60s);
  ASSERT_TRUE(report) << slurp(home.dir() / "err.txt");
  const json& r = *report;
  SCOPED_TRACE(r.dump(2));
  // The third open asked nothing: with a box up the page would still be waiting for it.
  EXPECT_FALSE(window_titled(display, kConsentTitle));
  ASSERT_EQ(r["hasLiveNet"], true);
  EXPECT_EQ(r["declined"]["error"], "not_allowed: you did not allow a connection to that device");
  EXPECT_EQ(r["declined"]["code"], "not_allowed");
  EXPECT_EQ(r["allowed"], 1);
  EXPECT_EQ(r["again"], 2);
  EXPECT_EQ(r["mixed"], 3) << "the name's private address, without a box";
  EXPECT_EQ(r["otherPort"]["error"], "not_allowed: you did not allow a connection to that device");
  EXPECT_EQ(r["closed"], true);

  // The device saw the two allowed connections and nothing from the declined one.
  int reached = 0;
  while (vt::UniqueFd c{::accept4(device.get(), nullptr, nullptr, SOCK_CLOEXEC)}) ++reached;
  EXPECT_EQ(reached, 2);
  int reached_private = 0;
  while (vt::UniqueFd c{::accept4(private_device.get(), nullptr, nullptr, SOCK_CLOEXEC)}) ++reached_private;
  EXPECT_EQ(reached_private, 1);
  int reached_other = 0;
  while (vt::UniqueFd c{::accept4(other_port.get(), nullptr, nullptr, SOCK_CLOEXEC)}) ++reached_other;
  EXPECT_EQ(reached_other, 0) << "a yes for one port opened another";
  shell.stop();
  wm.stop();
}
