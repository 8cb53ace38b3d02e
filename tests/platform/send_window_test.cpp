// Pacing of a streamed answer: pieces and marks go into one queue to the web process, which
// takes them at its own pace and answers each mark as it takes it. Whatever that pace, the
// shell's side of the queue stays within the window, and the transfer always finishes.
#include "platform/send_window.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "platform/gtk_paced_stream.h"

using namespace vt;
using namespace vt::platform;

namespace {

constexpr std::uint64_t KiB = 1024, MiB = 1024 * KiB;

struct Piece {
  std::uint64_t bytes;
};
struct Mark {
  std::uint64_t upto;
};

struct Pace {
  const char* name;
  std::uint64_t window, mark_every, piece;
  // Items the web process takes per step; a list repeats (0: a step where it takes nothing).
  std::vector<int> takes;
};

struct Outcome {
  bool finished = false;
  std::uint64_t most_queued = 0;  // bytes of pieces in the queue, at most
  std::uint64_t marks = 0;
  std::uint64_t steps = 0;
};

// The shell reads as fast as the window lets it (a file in the page cache); the queue drains
// at the given pace.
Outcome run(const Pace& pace, std::uint64_t total) {
  SendWindow window(pace.window, pace.mark_every);
  std::deque<std::variant<Piece, Mark>> queue;
  std::uint64_t queued = 0;
  Outcome out;
  for (; out.steps < 10'000'000; ++out.steps) {
    for (;;) {
      if (auto upto = window.mark_due()) {
        queue.push_back(Mark{*upto});
        ++out.marks;
      }
      if (!window.may_read() || window.handed_total() == total) break;
      std::uint64_t n = std::min(pace.piece, total - window.handed_total());
      window.handed(n);
      queue.push_back(Piece{n});
      queued += n;
      out.most_queued = std::max(out.most_queued, queued);
    }
    if (window.handed_total() == total && queued == 0) {
      out.finished = true;
      return out;
    }
    int takes = pace.takes[out.steps % pace.takes.size()];
    for (int i = 0; i < takes && !queue.empty(); ++i) {
      if (auto* p = std::get_if<Piece>(&queue.front())) queued -= p->bytes;
      else window.confirmed(std::get<Mark>(queue.front()).upto);
      queue.pop_front();
    }
    // Nothing queued and nothing allowed: the transfer would wait for ever.
    if (queue.empty() && !window.may_read()) return out;
  }
  return out;
}

}  // namespace

TEST(SendWindow, TheShellsSideOfTheQueueStaysWithinTheWindowAtAnyPace) {
  const Pace paces[] = {
      {"site sizes, a brisk page", kSiteSendWindow, kSiteMarkEvery, 8 * KiB, {64}},
      {"site sizes, a slow page", kSiteSendWindow, kSiteMarkEvery, 8 * KiB, {1}},
      {"site sizes, a page that stalls for long spells", kSiteSendWindow, kSiteMarkEvery, 8 * KiB,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 500}},
      {"a mark per window", 1 * MiB, 1 * MiB, 8 * KiB, {3}},
      {"marks after every piece", 64 * KiB, 8 * KiB, 8 * KiB, {2}},
      {"pieces larger than the spacing of marks", 1 * MiB, 64 * KiB, 100 * KiB, {1, 0}},
      {"a piece as large as the window", 64 * KiB, 16 * KiB, 64 * KiB, {1}},
      {"spacing over the window is cut to it", 256 * KiB, 4 * MiB, 8 * KiB, {5}},
  };
  for (const Pace& pace : paces) {
    SCOPED_TRACE(pace.name);
    for (std::uint64_t total : {std::uint64_t{0}, std::uint64_t{1}, pace.piece, 3 * pace.window + 5, 32 * MiB + 1}) {
      SCOPED_TRACE("total " + std::to_string(total));
      Outcome out = run(pace, total);
      EXPECT_TRUE(out.finished) << "stopped after " << out.steps << " steps";
      // A piece starts only while less than the window is unconfirmed.
      EXPECT_LE(out.most_queued, pace.window + pace.piece - 1);
      // No more marks than one per spacing (or per piece when pieces are larger), plus one at
      // each full window.
      std::uint64_t spacing = std::max(std::min(pace.mark_every, pace.window), pace.piece);
      EXPECT_LE(out.marks, total / spacing + total / pace.window + 2);
    }
  }
}

TEST(SendWindow, ConfirmationsOnlyEverMoveForwardAndNeverPastWhatWasHanded) {
  SendWindow w(100, 10);
  w.handed(10);
  ASSERT_EQ(w.mark_due(), 10u);
  w.handed(90);
  EXPECT_FALSE(w.may_read());
  ASSERT_EQ(w.mark_due(), 100u);
  EXPECT_EQ(w.mark_due(), std::nullopt) << "one mark for the same bytes";
  w.confirmed(100);
  EXPECT_TRUE(w.may_read());
  w.confirmed(10);  // the older answer, late
  EXPECT_EQ(w.unconfirmed(), 0u);
  w.handed(5);
  w.confirmed(1'000'000);  // never past what went out
  EXPECT_EQ(w.unconfirmed(), 0u);
  w.handed(100);
  EXPECT_FALSE(w.may_read());
  EXPECT_EQ(w.unconfirmed(), 100u);
}

namespace {

// Reads the stream to its end through the main loop, in pieces of `piece` bytes.
std::string read_all(GInputStream* stream, gsize piece, std::string* error) {
  std::string got;
  std::vector<char> buffer(piece);
  for (;;) {
    struct Wait {
      bool done = false;
      gssize n = 0;
      GError* error = nullptr;
    } wait;
    g_input_stream_read_async(stream, buffer.data(), buffer.size(), G_PRIORITY_DEFAULT, nullptr,
                              [](GObject* source, GAsyncResult* result, gpointer data) {
                                auto* w = static_cast<Wait*>(data);
                                w->n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &w->error);
                                w->done = true;
                              },
                              &wait);
    while (!wait.done) g_main_context_iteration(nullptr, TRUE);
    if (wait.n < 0) {
      *error = wait.error->message;
      g_error_free(wait.error);
      return got;
    }
    if (wait.n == 0) return got;
    got.append(buffer.data(), static_cast<std::size_t>(wait.n));
  }
}

}  // namespace

// Without a view there is nothing to pace: the stream gives the answer's length from where
// the descriptor stands, no more even when the file grew since, and a failing read fails it.
TEST(PacedFileStream, GivesTheAnswersLengthAndNoMore) {
  auto dir = std::filesystem::temp_directory_path() / ("vt-paced-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string text;
  for (int i = 0; i < 100'000; ++i) text += static_cast<char>('a' + i % 26);
  auto path = dir / "file.bin";
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  struct Case {
    const char* name;
    std::uint64_t skip, length;
    gsize piece;
  };
  const Case cases[] = {
      {"whole, in WebKit's pieces", 0, 100'000, 8192},
      {"whole, in one large read", 0, 100'000, 1 << 20},
      {"the first part of a longer file", 0, 12'345, 8192},
      {"from an offset", 7, 50'000, 4096},
      {"nothing", 0, 0, 8192},
      {"longer than the file: ends where the file does", 0, 200'000, 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::lseek(fd.get(), static_cast<off_t>(c.skip), SEEK_SET), static_cast<off_t>(c.skip));
    GInputStream* stream = paced_file_stream(std::move(fd), c.length, nullptr);
    std::string error;
    std::string got = read_all(stream, c.piece, &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(got, text.substr(c.skip, c.length));
    g_object_unref(stream);
  }
  // A descriptor that cannot be read fails the read instead of ending it early.
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir_fd);
  GInputStream* stream = paced_file_stream(std::move(dir_fd), 10, nullptr);
  std::string error;
  EXPECT_EQ(read_all(stream, 8192, &error), "");
  EXPECT_NE(error.find("reading a site file"), std::string::npos) << error;
  g_object_unref(stream);
  std::filesystem::remove_all(dir);
}
