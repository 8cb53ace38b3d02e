// Writes whose bytes are still arriving: the incoming bytes' reader, and the atomic write fed
// part by part, which must keep every guarantee of the whole-buffer write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/arena.h"
#include "common/incoming_bytes.h"
#include "files/atomic_write.h"
#include "files/file_commands.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace vt;
using vt::files::testing::TempDir;
using vt::files::testing::temp_leftovers;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// The sending side, as the web-process extension does it: an arena sealed against resizing,
// filled through a shared mapping, with counts told on a stream socket.
struct Sender {
  // progress is the sender's end of the socket pair, and theirs is the end that reader() gives
  // away.
  UniqueFd arena, progress, theirs;
  Mapping pages;
  std::size_t size;

  // The size has to be set before the seals, which forbid changing it. Tests pass other seals to
  // build an arena that must be refused.
  explicit Sender(std::size_t n, unsigned seals = arena::kFixedSize) : size(n) {
    arena = arena::new_arena();
    EXPECT_EQ(ftruncate(arena.get(), static_cast<off_t>(n)), 0);
    EXPECT_EQ(fcntl(arena.get(), F_ADD_SEALS, static_cast<int>(seals)), 0);
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    progress = UniqueFd(ends[0]);
    theirs = UniqueFd(ends[1]);
    pages = Mapping::of(arena.get(), n, PROT_READ | PROT_WRITE, MAP_SHARED);
  }
  // Hands over the receiving end of the socket, so it works once per sender. The arena is
  // duplicated and stays open here for later calls.
  Result<std::shared_ptr<IncomingBytes>> reader(std::chrono::milliseconds quiet = IncomingBytes::kQuietLimit) {
    return IncomingBytes::open(UniqueFd(dup(arena.get())), size, std::move(theirs), quiet);
  }
  void fill(std::size_t from, std::size_t to, char c) { std::memset(static_cast<char*>(pages.data()) + from, c, to - from); }
  // The count is the total written so far, not the size of the newest part, sent as 8 bytes with
  // the lowest first: 12 goes out as 0c and seven zeros. Call fill first, since the count promises
  // that those bytes are in place.
  void tell(std::uint64_t count) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(count >> (8 * i));
    ASSERT_EQ(send(progress.get(), b, 8, MSG_NOSIGNAL), 8);
  }
  void tell_bytes(std::string_view raw) { ASSERT_EQ(send(progress.get(), raw.data(), raw.size(), MSG_NOSIGNAL), ssize_t(raw.size())); }
  // Closing the socket is how the sender ends. The reader takes it as a cut when the told count is
  // below the size.
  void done() { progress.reset(); }
};

std::string view_text(std::span<const std::uint8_t> s) { return {reinterpret_cast<const char*>(s.data()), s.size()}; }

}  // namespace

TEST(IncomingBytes, PartsAreUsableAsTheyAreTold) {
  Sender s(12);
  auto in = s.reader();
  ASSERT_TRUE(in.ok()) << in.error();
  s.fill(0, 4, 'a');
  s.tell(4);
  // The answer is the count told so far, 4, and not the 3 that were asked for.
  EXPECT_EQ(*(*in)->wait_for(3), 4u);
  EXPECT_EQ(view_text((*in)->ready(4)), "aaaa");
  // A count split across two sends still reads as one.
  s.fill(4, 12, 'b');
  // The first three bytes of the number 12. The other five come from the thread, possibly while
  // wait_for is already waiting, so the reader has to keep the piece it has.
  s.tell_bytes(std::string("\x0c\x00\x00", 3));
  std::thread late([&] { s.tell_bytes(std::string("\x00\x00\x00\x00\x00", 5)); });
  auto all = (*in)->wait_for(12);
  late.join();
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(*all, 12u);
  s.done();
  auto whole = (*in)->take_all();
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(to_string(*whole), "aaaabbbbbbbb");
}

// A count may neither pass the arena's size of 12 nor fall below an earlier one, and a pause
// longer than the quiet limit ends the wait.
TEST(IncomingBytes, SendersThatFailOrLieAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> counts;
    bool close;
    const char* error;
  } cases[] = {
      {"stops short", {4}, true, "error: the body was cut short"},
      {"says more than the arena holds", {13}, false, "invalid: the body's sender told a wrong length"},
      {"goes back", {8, 4}, false, "invalid: the body's sender told a wrong length"},
      {"goes quiet", {4}, false, "error: the body stopped coming"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sender s(12);
    // A short limit, so the row that goes quiet does not hold up the test.
    auto in = s.reader(std::chrono::milliseconds(50));
    ASSERT_TRUE(in.ok());
    for (auto n : c.counts) s.tell(n);
    if (c.close) s.done();
    auto got = (*in)->wait_for(12);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.error);
    // The failure lasts: after a failed wait the bytes cannot be taken either.
    EXPECT_FALSE((*in)->take_all().ok());
  }
}

TEST(IncomingBytes, OnlyAFixedSizeArenaAndASocketAreTaken) {
  // Sealed against shrinking but not against growing, which is not enough.
  Sender growable(16, F_SEAL_SHRINK);
  auto a = growable.reader();
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "invalid: the arena is not sealed");

  Sender short_one(16);
  // The arena has 16 bytes and 17 are claimed, so reading the last one would go past its end.
  auto b = IncomingBytes::open(UniqueFd(dup(short_one.arena.get())), 17, std::move(short_one.theirs));
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "invalid: the arena is shorter than its payload");

  // Everything is in order but for the progress channel, which is a pipe.
  Sender piped(16);
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  UniqueFd keep(ends[1]);
  auto c = IncomingBytes::open(UniqueFd(dup(piped.arena.get())), 16, UniqueFd(ends[0]));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "invalid: the body's progress is no socket");
}

// The sender seals its arena against writes once it has filled it, which may be just as the
// shell maps it: the mapping must not fail for that (it did, with EPERM, about once in 400 here).
TEST(IncomingBytes, AnArenaSealedAsItIsMappedIsRead) {
  // The clash depends on timing, so one round proves little and many are needed.
  constexpr int kRounds = 5000;
  int failed = 0;
  std::string first_error;
  for (int i = 0; i < kRounds; ++i) {
    Sender s(64 * 1024);
    s.fill(0, s.size, 'x');
    // The kernel refuses a write seal while a writable shared mapping exists, so the sender's
    // mapping must go first.
    s.pages.reset();
    std::atomic<bool> go{false};
    std::thread sealer([&] {
      // Spins instead of sleeping, so that the seal lands as close as possible to the mapping in
      // open.
      while (!go.load()) {
      }
      (void)fcntl(s.arena.get(), F_ADD_SEALS, static_cast<int>(arena::kReadOnly | F_SEAL_SEAL));
    });
    // Duplicated before the start signal, so that less work lies between the signal and the
    // mapping.
    UniqueFd copy(dup(s.arena.get()));
    go = true;
    auto r = IncomingBytes::open(std::move(copy), s.size, std::move(s.theirs));
    sealer.join();
    if (!r.ok()) {
      if (first_error.empty()) first_error = r.error();
      ++failed;
    }
  }
  EXPECT_EQ(failed, 0) << first_error;
}

TEST(StreamedWrite, TheFileIsWrittenAsTheBytesComeAndOnlyWhole) {
  TempDir dir;
  const std::string target = dir.str("plan.dwg");
  files::testing::spit(target, "original");
  // 20 MiB in parts of 3 MiB, so that the writer waits for most of them.
  const std::size_t n = std::size_t{20} << 20, part = std::size_t{3} << 20;
  Sender s(n);
  auto in = s.reader();
  ASSERT_TRUE(in.ok());
  std::thread sender([&] {
    // 20 MiB in parts of 3 MiB makes seven parts, filled with 'a' to 'g', the last one 2 MiB long.
    // The letters show afterwards whether a part is missing or out of place.
    for (std::size_t done = 0; done < n;) {
      std::size_t next = std::min(n, done + part);
      s.fill(done, next, static_cast<char>('a' + done / part));
      s.tell(next);
      done = next;
    }
    s.done();
  });
  auto st = files::write_granted_file(target, **in, nullptr);
  // Joined before the assertions, as a failing one would leave the function with the thread still
  // running.
  sender.join();
  ASSERT_TRUE(st.ok()) << st.error();
  std::string got = files::testing::slurp(target);
  ASSERT_EQ(got.size(), n);
  for (std::size_t at = 0; at < n; at += part) EXPECT_EQ(got[at], static_cast<char>('a' + at / part)) << at;
  // The last byte lies in part 6, counted from 0, so it must be 'g'.
  EXPECT_EQ(got.back(), static_cast<char>('a' + (n - 1) / part));
  EXPECT_THAT(temp_leftovers(dir.path()), IsEmpty());
}

// Half of the 20 MiB arrives before the sender closes. The target must keep its old content, so
// the new bytes may not replace it until all have come.
TEST(StreamedWrite, ASenderThatStopsShortLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  const std::string target = dir.str("plan.dwg");
  files::testing::spit(target, "original");
  const std::size_t n = std::size_t{20} << 20;
  Sender s(n);
  auto in = s.reader();
  ASSERT_TRUE(in.ok());
  s.fill(0, n / 2, 'x');
  s.tell(n / 2);
  s.done();  // the page went away halfway
  auto st = files::write_granted_file(target, **in, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "error: the body was cut short");
  EXPECT_EQ(files::testing::slurp(target), "original");
  EXPECT_THAT(temp_leftovers(dir.path()), IsEmpty());
}

TEST(StreamedWrite, APartSourceFailingMidwayLeavesTheTargetAlone) {
  TempDir dir;
  fs::path target = dir.path() / "notes.txt";
  files::testing::spit(target, "original");
  UniqueFd folder(::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int calls = 0;
  // The source is asked for one part after another. It fails on the second request, when the first
  // part has already been handed over, and its own error text must reach the caller unchanged.
  auto st = files::atomic_write_in(folder.get(), "notes.txt", [&]() -> Result<std::string_view> {
    if (++calls == 1) return std::string_view("first part");
    return err("error: gone");
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "error: gone");
  EXPECT_EQ(files::testing::slurp(target), "original");
  EXPECT_THAT(temp_leftovers(dir.path()), IsEmpty());
}
