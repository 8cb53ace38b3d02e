// Which listed controllers this process may not open, and the rule that would let it, checked
// by the system layer against real files from a child that gave up root (root opens anything).
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "devices/hid_rows.h"
#include "platform/hid.h"

using namespace vt::devices;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

void make_node(const fs::path& p, mode_t mode) {
  int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
  ASSERT_GE(fd, 0) << p;
  ::close(fd);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// Runs `fn` in a child with the ids of nobody; answers what it wrote.
std::string as_nobody(const std::function<std::string()>& fn) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    std::string out = "could not drop root";
    if (::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 && ::geteuid() == kNobody)
      out = fn();
    (void)!::write(pipefd[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

}  // namespace

TEST(HidBlockedNodes, CountsAndRulesFollowTheNodesModesForAPlainUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make nodes of other modes and drop to nobody";
  char tmpl[] = "/tmp/vt-hid-nodes-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  make_node(dir / "hidraw0", 0666);  // readable and writable by all
  make_node(dir / "hidraw1", 0600);  // root's only
  make_node(dir / "hidraw2", 0644);  // readable, not writable
  make_node(dir / "hidraw3", 0622);  // writable, not readable
  make_node(dir / "hidraw4", 0600);  // a twin of hidraw1's product

  std::vector<vt::platform::HidDeviceInfo> listed = {
      {(dir / "hidraw0").string(), 0x256f, 0xc635, {}, L"open", 1, 8},
      {(dir / "hidraw1").string(), 0x256f, 0xc62e, {}, L"root only", 1, 8},
      {(dir / "hidraw2").string(), 0x046d, 0xc626, {}, L"read only", 1, 8},
      {(dir / "hidraw3").string(), 0x046d, 0xc627, {}, L"write only", 1, 8},
      {(dir / "hidraw4").string(), 0x256f, 0xc62e, {}, L"root only twin", 1, 8},
      {(dir / "missing").string(), 0x0001, 0x0002, {}, L"missing", 1, 8},
      {(dir / "hidraw1").string(), 0x9999, 0x9999, {}, L"keyboard", 1, 6},
  };
  auto rows = hid_device_rows(listed);
  ASSERT_EQ(rows.size(), 6u);
  auto layer = vt::platform::system_hid();
  auto can_open = [&](const std::string& p) { return layer->can_open(p); };

  // Root may open every node that exists.
  EXPECT_EQ(hid_blocked_count(rows, can_open), 1u);

  std::string seen = as_nobody([&] {
    return std::to_string(hid_blocked_count(rows, can_open)) + "|" + hid_rule_text(rows, can_open);
  });
  EXPECT_EQ(seen,
            "5|"
            "KERNEL==\"hidraw*\", ATTRS{idVendor}==\"256f\", ATTRS{idProduct}==\"c62e\", TAG+=\"uaccess\"\n"
            "KERNEL==\"hidraw*\", ATTRS{idVendor}==\"046d\", ATTRS{idProduct}==\"c626\", TAG+=\"uaccess\"\n"
            "KERNEL==\"hidraw*\", ATTRS{idVendor}==\"046d\", ATTRS{idProduct}==\"c627\", TAG+=\"uaccess\"\n"
            "KERNEL==\"hidraw*\", ATTRS{idVendor}==\"0001\", ATTRS{idProduct}==\"0002\", TAG+=\"uaccess\"\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
}
