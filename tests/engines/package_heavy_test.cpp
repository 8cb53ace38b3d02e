// The package and result limits at their real sizes: packages of 1 to 2 GiB lie in mappings that
// read as zeros without holding memory, so nothing of them is written or copied.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "engines/engine_jobs.h"
#include "engines/package_reader.h"
#include "engines/zip_builder.h"
#include "support/scratch_dir.h"

namespace vt::engines {
namespace {

namespace fs = std::filesystem;
using namespace vt::engines::testing;

constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

// Private anonymous pages: untouched ones all map the one (huge) page of zeros.
class ZeroMapping {
 public:
  explicit ZeroMapping(std::uint64_t size) : size_(size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return;
    data_ = static_cast<std::uint8_t*>(p);
    // Read faults then map the huge page of zeros where the system offers it: a few thousand
    // faults for gigabytes instead of one per 4 KiB page.
    ::madvise(p, size, MADV_HUGEPAGE);
  }
  ~ZeroMapping() {
    if (data_) ::munmap(data_, size_);
  }
  ZeroMapping(const ZeroMapping&) = delete;
  ZeroMapping& operator=(const ZeroMapping&) = delete;
  bool ok() const { return data_ != nullptr; }
  std::span<const std::uint8_t> view() const { return {data_, size_}; }
  // Writes a local header for `size` zero bytes named `name` at `at`; answers where its data ends.
  std::uint64_t header(std::uint64_t at, const std::string& name, std::uint64_t size) {
    Zip h;
    local_header(h, {.name = name, .data = "", .crc = zero_crc(size), .size = static_cast<std::uint32_t>(size)});
    std::memcpy(data_ + at, h.data(), h.size());
    return at + h.size() + size;
  }

  // The CRC-32 of `n` zero bytes, by doubling.
  static std::uint32_t zero_crc(std::uint64_t n) {
    const Bytef zero = 0;
    uLong one = crc32_z(0, &zero, 1), acc = crc32_z(0, Z_NULL, 0);
    std::uint64_t block = 1;
    for (; n; n >>= 1) {
      if (n & 1) acc = crc32_combine64(acc, one, static_cast<z_off64_t>(block));
      one = crc32_combine64(one, one, static_cast<z_off64_t>(block));
      block <<= 1;
    }
    return static_cast<std::uint32_t>(acc);
  }

 private:
  std::uint8_t* data_ = nullptr;
  std::uint64_t size_;
};

TEST(PackageLimits, ZeroCrcMatchesZlib) {
  std::string zeros(100000, '\0');
  for (std::uint64_t n : {0u, 1u, 2u, 3u, 1000u, 65536u, 100000u})
    EXPECT_EQ(ZeroMapping::zero_crc(n), crc_of(std::string_view(zeros).substr(0, n))) << n;
}

TEST(PackageLimits, ExactlyTwoGibIsReadWithoutACopy) {
  ZeroMapping m(2 * GiB);
  ASSERT_TRUE(m.ok());
  std::uint64_t end = m.header(0, "a", GiB);
  std::uint64_t second = 2 * GiB - end - 31;
  ASSERT_EQ(m.header(end, "b", second), 2 * GiB);
  auto got = read_package(m.view());
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].bytes.size(), GiB);
  EXPECT_EQ((*got)[1].bytes.size(), second);
  EXPECT_EQ((*got)[0].bytes.data(), m.view().data() + 31);
  EXPECT_EQ((*got)[1].bytes.data() + (*got)[1].bytes.size(), m.view().data() + 2 * GiB);
}

TEST(PackageLimits, OneByteOverTwoGibIsTooBig) {
  ZeroMapping m(2 * GiB + 1);
  ASSERT_TRUE(m.ok());
  m.header(0, "a", 1);
  EXPECT_EQ(read_package(m.view()).error(), "too_big: the package is too big");
}

TEST(PackageLimits, AnEntryOfOneGibAndOneByteIsTooBig) {
  ZeroMapping m(31 + GiB + 1);
  ASSERT_TRUE(m.ok());
  m.header(0, "a", GiB + 1);
  EXPECT_EQ(read_package(m.view()).error(), "too_big: the package is too big");
}

TEST(PackageLimits, EntriesPastTwoGibInAllAreTooBig) {
  ZeroMapping m(2 * GiB + 200);
  ASSERT_TRUE(m.ok());
  std::uint64_t at = m.header(0, "a", GiB);
  at = m.header(at, "b", GiB - 40);
  m.header(at, "c", 100);
  EXPECT_EQ(read_package(m.view()).error(), "too_big: the package is too big");
}

TEST(ResultLimits, ExactlyFiveHundredTwelveMibIsHandedBack) {
  vt::testing::ScratchDir tmp;
  EngineJobs jobs;
  auto folder = new_job_folder(tmp.path());
  ASSERT_TRUE(folder) << folder.error();
  auto [id, job] = jobs.register_job(*folder);
  {
    std::ofstream(*folder / "out" / "big.exr") << "";
    fs::resize_file(*folder / "out" / "big.exr", kMaxResultBytes);
    std::lock_guard lock(job->mu);
    job->state = JobState::Done;
    job->result = "out/big.exr";
  }
  auto got = vt_engine_result(jobs, id);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->bytes().size(), kMaxResultBytes);
  EXPECT_FALSE(fs::exists(*folder));
}

}  // namespace
}  // namespace vt::engines
