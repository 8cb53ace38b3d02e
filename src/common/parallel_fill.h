#pragma once
// Filling a large span of fresh memory with several threads at once: such a fill is bound by
// its page faults, and those run side by side on other cores.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

namespace vt {

// How many threads fill `size` bytes: one per 4 MiB, at most six (more were slower, measured),
// at most one per core.
inline std::size_t fill_threads(std::size_t size) {
  constexpr std::size_t kPerThread = std::size_t{4} << 20;
  constexpr std::size_t kMostThreads = 6;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(size / kPerThread, 1, std::min(kMostThreads, cores));
}

// Calls `part(index, from, to)` for page-aligned parts that cover [0, size), each on a thread
// of its own (the first on this one); answers the number of parts. Returns once all are done.
template <class Part>
std::size_t in_parts(std::size_t size, Part&& part) {
  const std::size_t count = fill_threads(size);
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t share = (size + count - 1) / count;
  const std::size_t step = std::max(page, (share + page - 1) / page * page);  // so never more than `count` parts
  const std::size_t parts = size == 0 ? 1 : (size + step - 1) / step;
  std::vector<std::thread> helpers;
  for (std::size_t i = 1; i < parts; ++i) {
    const std::size_t from = i * step, to = std::min(size, from + step);
    try {
      helpers.emplace_back([&part, i, from, to] { part(i, from, to); });
    } catch (const std::system_error&) {
      part(i, from, to);  // no thread to be had: this one does that part too
    }
  }
  part(std::size_t{0}, std::size_t{0}, std::min(size, step));
  for (std::thread& t : helpers) t.join();
  return parts;
}

// Faults in the pages of the fresh buffer [data, data + size) in parts at once, so that what
// fills it next runs over memory that is there already. Only a hint: a kernel without
// MADV_POPULATE_WRITE leaves the faults to the fill.
inline void populate_in_parts(void* data, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  if (!data || fill_threads(size) < 2) return;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto base = reinterpret_cast<std::uintptr_t>(data);
  in_parts(size, [&](std::size_t, std::size_t from, std::size_t to) {
    const std::uintptr_t begin = (base + from + page - 1) & ~(page - 1);
    const std::uintptr_t end = (base + to) & ~(page - 1);
    if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
  });
#else
  (void)data;
  (void)size;
#endif
}

struct ReadOutcome {
  std::size_t bytes = 0;  // read from offset 0 on without a gap
  int error = 0;          // errno of the first failed read, or 0
};

// Reads bytes [offset, offset + size) of `fd` into `dest`, a large span in parts at once. Stops
// short where the file ends; `bytes` then says where.
inline ReadOutcome read_at_once(int fd, void* dest, std::size_t size, std::uint64_t offset = 0) {
  auto* p = static_cast<std::uint8_t*>(dest);
  struct Part {
    std::size_t from = 0, to = 0, done = 0;
    int error = 0;
  };
  std::vector<Part> parts(fill_threads(size));
  const std::size_t used = in_parts(size, [&](std::size_t i, std::size_t from, std::size_t to) {
    Part& part = parts[i];
    part.from = from;
    part.to = to;
    std::size_t at = from;
    while (at < to) {
      ssize_t n = pread(fd, p + at, to - at, static_cast<off_t>(offset + at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) part.error = errno;
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    part.done = at - from;
  });
  ReadOutcome out;
  for (std::size_t i = 0; i < used; ++i) {
    out.bytes += parts[i].done;
    if (parts[i].error) {
      out.error = parts[i].error;
      break;
    }
    if (parts[i].from + parts[i].done < parts[i].to) break;  // the file ends here
  }
  return out;
}

}  // namespace vt
