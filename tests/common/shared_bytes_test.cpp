// Bytes in sealed memory files, and filling fresh memory in parts at once.
#include "common/shared_bytes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/bytes.h"
#include "common/parallel_fill.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace vt;

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Byte i mixes i * 131 with the number of its 4 KiB block. Without the shifted part the bytes
// would repeat every 256, and two swapped pages would compare equal: byte 0 is 0, but byte 4096 is
// 0 ^ 1 = 1.
Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 12));
  return out;
}

}  // namespace

TEST(SharedBytes, ACopyIsSealedAgainstEveryChangeAndReadsBackTheSame) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, 3 * kMiB + 7}) {
    SCOPED_TRACE(n);
    const Bytes data = pattern(n);
    auto shared = SharedBytes::copy_of(data);
    ASSERT_TRUE(shared) << shared.error();
    EXPECT_EQ(shared->size(), n);
    EXPECT_EQ(Bytes(shared->view().begin(), shared->view().end()), data);
    EXPECT_NE(fcntl(shared->fd(), F_GETFD) & FD_CLOEXEC, 0);
    const int seals = fcntl(shared->fd(), F_GET_SEALS);
    EXPECT_EQ(static_cast<unsigned>(seals) & SharedBytes::kSeals, SharedBytes::kSeals);
    EXPECT_EQ(pwrite(shared->fd(), "x", 1, 0), -1);
    EXPECT_NE(ftruncate(shared->fd(), static_cast<off_t>(n + 1)), 0);
    // An empty file cannot shrink, and mmap refuses a length of zero by itself, so for n = 0 these
    // checks would say nothing about the seals.
    if (n > 0) {
      EXPECT_NE(ftruncate(shared->fd(), 0), 0);
      // MAP_SHARED matters here: a private writable mapping writes to its own copy of the pages,
      // which a write seal does not forbid.
      void* writable = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED, shared->fd(), 0);
      EXPECT_EQ(writable, MAP_FAILED);
      if (writable != MAP_FAILED) munmap(writable, n);
    }
  }
}

TEST(SharedBytes, AMemoryFileWithAWritableMappingLeftIsNotSealed) {
  UniqueFd file = arena::new_arena();
  ASSERT_TRUE(file);
  ASSERT_EQ(ftruncate(file.get(), 4096), 0);
  // This mapping has to stay alive across the seal call below, because the kernel refuses a write
  // seal while a shared writable mapping of the file exists.
  Mapping pages = Mapping::of(file.get(), 4096, PROT_READ | PROT_WRITE, MAP_SHARED);
  ASSERT_TRUE(pages);
  auto sealed = SharedBytes::seal(std::move(file));
  ASSERT_FALSE(sealed);
  EXPECT_TRUE(sealed.error().starts_with("error: sealing a memory file")) << sealed.error();
}

// A file's first bytes read in parts at once: where it ends inside a part, past the parts, or
// not at all, and a descriptor that cannot be read.
TEST(ReadAtOnce, ReadsUpToTheEndOfTheFileAndSaysWhere) {
  vt::testing::ScratchDir dir;
  struct Case {
    const char* name;
    std::size_t file;
    std::size_t asked;
  } cases[] = {
      {"nothing", 0, 0},
      {"small", 5, 5},
      {"several parts, the last one short of a page", 24 * kMiB + 3, 24 * kMiB + 3},
      {"the file ends inside a later part", 10 * kMiB + 1, 24 * kMiB + 3},
      {"the file is longer than asked", 17 * kMiB, 16 * kMiB + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = pattern(c.file);
    const fs::path path = dir.path() / "f.bin";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    Bytes into(c.asked, 0xee);
    ReadOutcome got = read_at_once(fd.get(), into.data(), into.size());
    // The shorter of the two lengths wins: a file of 10 MiB + 1 asked for 24 MiB + 3 gives 10 MiB
    // + 1, and one of 17 MiB asked for 16 MiB + 1 gives 16 MiB + 1.
    const std::size_t want = std::min(c.file, c.asked);
    EXPECT_EQ(got.error, 0);
    EXPECT_EQ(got.bytes, want);
    // An empty vector may hand out a null pointer, which memcmp must not be given even for zero
    // bytes.
    if (want > 0) {
      EXPECT_EQ(std::memcmp(into.data(), data.data(), want), 0);
    }
  }
  Bytes into(16 * kMiB);
  ReadOutcome bad = read_at_once(-1, into.data(), into.size());
  EXPECT_EQ(bad.error, EBADF);
  EXPECT_EQ(bad.bytes, 0u);
}

TEST(InParts, PartsCoverTheSpanOnceAtPageBoundaries) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, 8 * kMiB, 32 * kMiB + 1, 100 * kMiB}) {
    SCOPED_TRACE(size);
    // Each part writes the slot of its own index, so parts that run at the same time need no lock.
    // The index must stay below eight.
    std::vector<std::pair<std::size_t, std::size_t>> seen(8);
    std::size_t used = in_parts(size, [&](std::size_t i, std::size_t from, std::size_t to) { seen[i] = {from, to}; });
    ASSERT_GE(used, 1u);
    ASSERT_LE(used, fill_threads(size));
    // Holds the end of the previous part. Each part must start exactly there, which rules out gaps
    // and overlaps. Page alignment is checked on starts alone, since the last end is the size
    // itself, such as 32 MiB + 1.
    std::size_t at = 0;
    for (std::size_t i = 0; i < used; ++i) {
      EXPECT_EQ(seen[i].first, at);
      EXPECT_EQ(seen[i].first % page, 0u);
      at = seen[i].second;
    }
    EXPECT_EQ(at, size);
  }
}
