#pragma once
// Large buffers that are about to be filled at once.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace vt {
// Asks for huge pages over a large fresh buffer: touching fresh memory a 4 KiB page at a time
// is what bounds big transfers on virtual machines. Only advice; a refusal changes nothing.
inline void advise_huge_pages(void* data, std::size_t size) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  if (!data || size < kHuge) return;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (at + page - 1) & ~(page - 1);
  const std::uintptr_t end = (at + size) & ~(page - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}
}  // namespace vt
