// The arenas that carry bytes between the shell and its pages, and the check of the folder the
// web processes load the extension from.
#include "common/arena.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <functional>
#include <string>

#include "platform/webext/trust.h"

namespace fs = std::filesystem;
using namespace vt;

namespace {

// Makes repeatable bytes with a xorshift generator, so a shifted, dropped or repeated block shows
// up in a comparison. The + 1 gives seed 0 a start other than zero, a state the generator would
// never leave.
Bytes pattern(std::size_t n, unsigned seed) {
  Bytes out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

// Makes an arena as a page might hand it over, with just the seals a test asks for; 0 leaves it
// unsealed. The bytes go in before the seals, since a seal against growing or writing would make
// the write itself fail. MFD_ALLOW_SEALING is needed because a memfd made without it refuses
// further seals.
UniqueFd plain_memfd(const Bytes& data, unsigned seals) {
  UniqueFd fd(memfd_create("", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  EXPECT_TRUE(fd.valid());
  EXPECT_TRUE(arena::write_all(fd.get(), data.data(), data.size()).ok());
  if (seals) {
    EXPECT_EQ(fcntl(fd.get(), F_ADD_SEALS, static_cast<int>(seals)), 0);
  }
  return fd;
}

std::string link_of(int fd) {
  std::error_code ec;
  // The kernel shows what a descriptor refers to as a link under /proc/self/fd. On failure the
  // result is an empty string, which the comparison in the caller then reports.
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

}  // namespace

// Sizes around the page and pipe sizes, one that takes several pipe loads, and one copied in
// parts at once by several threads.
class FastBytesArenaSizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FastBytesArenaSizes, ASealedCopyHoldsExactlyTheBytesAndCannotChange) {
  const Bytes data = pattern(GetParam(), 3);
  auto fd = arena::sealed_copy(data.data(), data.size(), arena::kReadOnly | F_SEAL_SEAL);
  ASSERT_TRUE(fd) << fd.error();
  // Unnamed, closed on exec, sealed against every change.
  EXPECT_EQ(link_of(fd->get()), "/memfd: (deleted)");
  EXPECT_NE(fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
  // Other seals may be present, so the value is masked to the four that matter. F_SEAL_SEAL is
  // there because the caller asked for it on top of kReadOnly.
  const int seals = fcntl(fd->get(), F_GET_SEALS);
  EXPECT_EQ(seals & (F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL),
            F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
  EXPECT_EQ(pwrite(fd->get(), "x", 1, 0), -1);
  EXPECT_NE(ftruncate(fd->get(), static_cast<off_t>(data.size() + 1)), 0);
  // Mapping zero bytes fails for any file, so with empty data the check would prove nothing.
  if (!data.empty()) {
    // The mapping has to be shared: a private writable one is copy-on-write and is allowed even on
    // a file sealed against writing.
    void* writable = mmap(nullptr, data.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd->get(), 0);
    EXPECT_EQ(writable, MAP_FAILED) << "a sealed arena must not map writable";
    if (writable != MAP_FAILED) munmap(writable, data.size());
  }

  // The reader asks for kReadOnly only, and the extra F_SEAL_SEAL must not make it refuse the
  // arena.
  auto back = arena::copy_out(fd->get(), data.size(), arena::kReadOnly);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, data);
}

TEST_P(FastBytesArenaSizes, CopyIntoGivesTheSameBytesToFreshAndToWrittenMemory) {
  const Bytes data = pattern(GetParam(), 5);
  auto fd = arena::sealed_copy(data.data(), data.size(), arena::kReadOnly);
  ASSERT_TRUE(fd) << fd.error();
  // mmap refuses a length of zero, so the empty case still maps one byte.
  const std::size_t room = std::max<std::size_t>(data.size(), 1);
  // Anonymous memory gets its pages when first touched. The two rounds therefore copy once into
  // pages that do not exist yet and once into pages filled with 0xee, where a byte left uncopied
  // would stand out.
  for (bool written : {false, true}) {
    SCOPED_TRACE(written ? "written before" : "never touched");
    void* mem = mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    if (written) std::memset(mem, 0xee, room);
    ASSERT_TRUE(arena::copy_into(fd->get(), mem, data.size()).ok());
    if (!data.empty()) {
      EXPECT_EQ(std::memcmp(mem, data.data(), data.size()), 0);
    }
    munmap(mem, room);
  }
}

// The odd remainders leave a last page that is only partly filled: (3u << 20) + 5 is 768 pages of
// 4096 bytes and 5 bytes more.
INSTANTIATE_TEST_SUITE_P(FastBytes, FastBytesArenaSizes,
                         ::testing::Values(0, 1, 4095, 4096, 8193, (1u << 20) + 1, (3u << 20) + 5,
                                           (24u << 20) + 4099));

TEST(FastBytesArena, TheCopyOutNoLongerFollowsTheArena) {
  // The arena a page hands over is only fixed in size: the page can still write into it.
  const Bytes data = pattern(100000, 9);
  UniqueFd fd = plain_memfd(data, arena::kFixedSize);
  auto copy = arena::copy_out(fd.get(), data.size(), arena::kFixedSize);
  ASSERT_TRUE(copy) << copy.error();
  // The write succeeds because kFixedSize does not seal the contents. Had copy_out returned a view
  // or a mapping of the arena, "changed" would now appear at offset 10.
  ASSERT_EQ(pwrite(fd.get(), "changed", 7, 10), 7);
  EXPECT_EQ(*copy, data);
}

TEST(FastBytesArena, AnArenaIsCheckedBeforeAnyByteIsRead) {
  const Bytes data = pattern(5000, 11);
  struct Case {
    const char* name;
    unsigned seals;         // applied to a memfd holding `data`
    std::uint64_t length;   // claimed
    unsigned wanted;        // required by the reader
    const char* error;      // expected prefix, or nullptr
  };
  // The arena really holds 5000 bytes, so 5001 is the first claim that cannot be met. The last
  // claim is both over the limit and past the end, and its expected answer shows that the limit is
  // checked first.
  const Case cases[] = {
      {"fixed size, whole", arena::kFixedSize, 5000, arena::kFixedSize, nullptr},
      {"fixed size, shorter claim", arena::kFixedSize, 10, arena::kFixedSize, nullptr},
      {"claim past the end", arena::kFixedSize, 5001, arena::kFixedSize, "invalid: the arena is shorter"},
      {"not sealed", 0, 5000, arena::kFixedSize, "invalid: the arena is not sealed"},
      {"may still grow", F_SEAL_SHRINK, 5000, arena::kFixedSize, "invalid: the arena is not sealed"},
      {"writable where read-only is needed", arena::kFixedSize, 5000, arena::kReadOnly,
       "invalid: the arena is not sealed"},
      {"claim beyond any payload", arena::kFixedSize, arena::kMaxLength + 1, arena::kFixedSize, "too_large: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd fd = plain_memfd(data, c.seals);
    auto out = arena::copy_out(fd.get(), c.length, c.wanted);
    if (!c.error) {
      ASSERT_TRUE(out) << out.error();
      // A claim shorter than the arena is allowed and gives just the leading bytes, 10 of the 5000
      // in the second case.
      EXPECT_EQ(*out, Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.length)));
    } else {
      ASSERT_FALSE(out);
      EXPECT_TRUE(out.error().starts_with(c.error)) << out.error();
    }
  }
}

TEST(FastBytesArena, OnlyAMemoryFileIsAnArena) {
  std::string tmpl = (fs::temp_directory_path() / "vt-arena-XXXXXX").string();
  UniqueFd file(mkstemp(tmpl.data()));
  ASSERT_TRUE(file.valid());
  // The name goes at once while the open descriptor keeps the file alive, so nothing is left
  // behind if an assertion ends the test early.
  unlink(tmpl.c_str());
  ASSERT_EQ(write(file.get(), "abc", 3), 3);
  auto out = arena::copy_out(file.get(), 3, arena::kFixedSize);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "invalid: the arena is not a memory file");

  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  UniqueFd a(ends[0]), b(ends[1]);
  // Even a claim of zero bytes is refused here: the kind of file is checked although there is
  // nothing to read.
  EXPECT_EQ(arena::copy_out(a.get(), 0, arena::kFixedSize).error(), "invalid: the arena is not a memory file");
}

// The extension's folder: only this user or root may be able to change what the web
// processes load from it.
class FastBytesTrust : public ::testing::Test {
 protected:
  // Builds a folder that passes the check, which each test then spoils in one way. The modes are
  // set outright because mkdtemp makes its folder 0700 and the umask shapes the others, so the
  // starting point would otherwise vary.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vt-trust-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ / "webext";
    fs::create_directories(dir_);
    fs::permissions(root_, fs::perms(0755));
    fs::permissions(dir_, fs::perms(0755));
    std::ofstream(dir_ / "mod.so") << "x";
    fs::permissions(dir_ / "mod.so", fs::perms(0644));
  }
  // The error_code form does not throw, so a folder that is already gone or cannot be removed does
  // not end the run.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Result<fs::path> check() { return fast::trusted_module_dir(dir_, "mod.so"); }
  fs::path root_, dir_;
};

TEST_F(FastBytesTrust, AFolderOnlyItsOwnerWritesIsTrustedByItsRealPath) {
  auto ok = check();
  ASSERT_TRUE(ok) << ok.error();
  // Compared with the canonical path because the temporary folder may itself be reached through a
  // link.
  EXPECT_EQ(*ok, fs::canonical(dir_));
  // Reached through a link, the answer is still the real folder.
  fs::create_directory_symlink(dir_, root_ / "link");
  auto via_link = fast::trusted_module_dir(root_ / "link", "mod.so");
  ASSERT_TRUE(via_link) << via_link.error();
  EXPECT_EQ(*via_link, fs::canonical(dir_));
}

TEST_F(FastBytesTrust, WhatOthersCouldChangeIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& dir)> spoil;
    const char* error;
  };
  // Each case changes one thing. For the modes it is a write bit for group or others: 0775 and
  // 0664 add the group's, 0646 adds that of others. Giving the module to another user takes root
  // rights or CAP_CHOWN, so that case relies on the test having them. A missing module has its own
  // prefix, which keeps it apart from a refusal over rights.
  const Case cases[] = {
      {"folder written by its group", [](auto&, auto& d) { fs::permissions(d, fs::perms(0775)); }, "not_allowed: "},
      {"folder written by anyone", [](auto&, auto& d) { fs::permissions(d, fs::perms(0777)); }, "not_allowed: "},
      {"module written by others", [](auto&, auto& d) { fs::permissions(d / "mod.so", fs::perms(0646)); },
       "not_allowed: "},
      {"another file there written by its group",
       [](auto&, auto& d) {
         std::ofstream(d / "other.so") << "y";
         fs::permissions(d / "other.so", fs::perms(0664));
       },
       "not_allowed: "},
      {"a link among the files", [](auto&, auto& d) { fs::create_symlink("/bin/true", d / "lib.so"); },
       "not_allowed: "},
      {"module owned by another user", [](auto&, auto& d) { ASSERT_EQ(chown((d / "mod.so").c_str(), 65534, 65534), 0); },
       "not_allowed: "},
      {"parent written by others without the sticky bit",
       [](auto& r, auto&) { fs::permissions(r, fs::perms(0777)); }, "not_allowed: "},
      {"no module", [](auto&, auto& d) { fs::remove(d / "mod.so"); }, "not_found: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh good folder, so the damage of the one before cannot cause the
    // refusal. TearDown must come first, since SetUp overwrites root_ and the old folder could no
    // longer be found for removal.
    TearDown();
    SetUp();
    if (c.spoil) c.spoil(root_, dir_);
    auto r = check();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
  // A sticky parent that anyone may write, as /tmp is, leaves what is ours to us.
  TearDown();
  SetUp();
  // These are the same write bits as the refused 0777 parent above; only the sticky bit differs,
  // so it alone turns the answer.
  fs::permissions(root_, fs::perms(01777));
  auto sticky = check();
  EXPECT_TRUE(sticky) << sticky.error();
}
