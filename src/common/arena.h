#pragma once
// Byte arenas: anonymous memfds that carry one payload between the shell and a web process.
// The writer fills an arena with pwrite and seals it before it crosses; the reader checks the
// seals and the length against the arena, then copies the bytes out with pread. Neither side
// keeps a mapping of an arena. Shared by the shell and its web-process extension.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "common/bytes.h"
#include "common/mapping.h"
#include "common/parallel_fill.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace vt::arena {

// Sealed so that its size never changes: a reader cannot be cut short midway.
inline constexpr unsigned kFixedSize = F_SEAL_SHRINK | F_SEAL_GROW;
// Sealed so that nobody can change it at all, nor map it writable.
inline constexpr unsigned kReadOnly = kFixedSize | F_SEAL_WRITE;
// The largest payload either side takes through an arena.
inline constexpr std::uint64_t kMaxLength = std::uint64_t{1} << 32;
inline constexpr const char* kTooLargeText = "too_large: a payload holds at most 4 GiB";

inline Error sys_error(const char* what, int error) {
  return err(std::string("error: ") + what + ": " + std::strerror(error));
}

inline Status write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(fd, p + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return sys_error("writing an arena", n < 0 ? errno : ENOSPC);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Moves the bytes into the arena through a pipe: the kernel takes the pages by reference and
// copies them itself, never touching `data` through its user addresses. On virtual machines
// with shadow page tables that first kernel touch of freshly written memory costs a fault per
// page, which makes a plain write several times slower. Answers false when not every byte went
// in this way; a plain write of the whole then puts that right.
inline bool splice_all(int fd, const void* data, std::size_t size) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  UniqueFd out(ends[0]), in(ends[1]);
  int room = fcntl(in.get(), F_SETPIPE_SZ, 1 << 20);
  if (room <= 0) room = fcntl(in.get(), F_GETPIPE_SZ);
  if (room <= 0) return false;
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  loff_t at = 0;
  while (done < size) {
    iovec span{const_cast<std::uint8_t*>(p + done), std::min(size - done, static_cast<std::size_t>(room))};
    ssize_t given = vmsplice(in.get(), &span, 1, 0);
    if (given < 0 && errno == EINTR) continue;
    if (given <= 0) return false;
    for (ssize_t left = given; left > 0;) {
      ssize_t moved = splice(out.get(), nullptr, fd, &at, static_cast<std::size_t>(left), SPLICE_F_MOVE);
      if (moved < 0 && errno == EINTR) continue;
      if (moved <= 0) return false;
      left -= moved;
    }
    done += static_cast<std::size_t>(given);
  }
  return true;
}

// A new, empty arena to fill and seal; invalid (errno set) when the system refused one.
inline UniqueFd new_arena() { return UniqueFd(memfd_create("", MFD_CLOEXEC | MFD_ALLOW_SEALING)); }

// A new arena holding a copy of `data`, sealed with `seals`.
inline Result<UniqueFd> sealed_copy(const void* data, std::size_t size, unsigned seals) {
  if (size > kMaxLength) return err(kTooLargeText);
  UniqueFd fd = new_arena();
  if (!fd) return sys_error("memfd_create", errno);
  if (ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return sys_error("sizing an arena", errno);
  if (fill_threads(size) > 1) {
    // Large: copied by several threads at once into the arena's own pages, through a mapping
    // that goes before the seals (an arena with a writable mapping left cannot be sealed).
    Mapping pages = Mapping::of(fd.get(), size, PROT_READ | PROT_WRITE, MAP_SHARED);
    if (!pages) return sys_error("mapping an arena", errno);
    auto* to = static_cast<std::uint8_t*>(pages.data());
    const auto* from = static_cast<const std::uint8_t*>(data);
    in_parts(size, [&](std::size_t, std::size_t begin, std::size_t end) { std::memcpy(to + begin, from + begin, end - begin); });
  } else if (size > 0 && !splice_all(fd.get(), data, size)) {
    if (Status s = write_all(fd.get(), data, size); !s) return std::move(s).take_error();
  }
  if (fcntl(fd.get(), F_ADD_SEALS, static_cast<int>(seals)) != 0) return sys_error("sealing an arena", errno);
  return fd;
}

// Whether `fd` is an arena that carries `seals` and holds at least `length` bytes.
inline Status check(int fd, std::uint64_t length, unsigned seals) {
  if (length > kMaxLength) return err(kTooLargeText);
  struct stat st {};
  if (fstat(fd, &st) != 0) return sys_error("reading an arena", errno);
  if (!S_ISREG(st.st_mode)) return err("invalid: the arena is not a memory file");
  int have = fcntl(fd, F_GET_SEALS);
  if (have < 0) return err("invalid: the arena is not a memory file");
  if ((static_cast<unsigned>(have) & seals) != seals) return err("invalid: the arena is not sealed");
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) < length)
    return err("invalid: the arena is shorter than its payload");
  return {};
}

// Copies `size` bytes of a checked arena from `offset` on into `dest`, a large payload in parts
// at once.
inline Status read_into(int fd, void* dest, std::size_t size, std::uint64_t offset = 0) {
  ReadOutcome got = read_at_once(fd, dest, size, offset);
  if (got.error) return sys_error("reading an arena", got.error);
  if (got.bytes != size) return err("invalid: the arena is shorter than its payload");
  return {};
}

// Copies the first `size` bytes of a checked read-only arena into `dest` through a private
// read-only mapping, so that the copy runs in user space: `dest`, written by the page before,
// costs nothing more to write again, where a kernel copy into it would fault page by page.
inline Status map_into(int fd, void* dest, std::size_t size) {
  if (size == 0) return {};
  void* view = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (view == MAP_FAILED) return read_into(fd, dest, size);
#ifdef MADV_POPULATE_READ
  (void)madvise(view, size, MADV_POPULATE_READ);
#endif
  std::memcpy(dest, view, size);
  munmap(view, size);
  return {};
}

// Whether the page that holds `p` is in memory already, that is, was written before.
inline bool page_resident(const void* p) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  unsigned char state = 0;
  void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) & ~(page - 1));
  return mincore(start, page, &state) == 0 && (state & 1) != 0;
}

// Copies the first `size` bytes of a checked read-only arena into `dest` the way that costs
// least for it: memory never written yet takes a kernel copy in parts at once (its page faults
// run side by side); memory written before takes a copy in user space.
inline Status copy_into(int fd, void* dest, std::size_t size) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  if (size >= 2 * page) {
    const auto* second = static_cast<const std::uint8_t*>(dest) + page;
    if (!page_resident(second)) return read_into(fd, dest, size);
  }
  return map_into(fd, dest, size);
}

// The payload of an arena as bytes of our own: checked first, then copied out, so that what
// the caller parses and checks can no longer change under it.
inline Result<Bytes> copy_out(int fd, std::uint64_t length, unsigned seals) {
  if (Status s = check(fd, length, seals); !s) return std::move(s).take_error();
  Bytes out;
  try {
    out.reserve(static_cast<std::size_t>(length));
    populate_in_parts(out.data(), out.capacity());
    out.resize(static_cast<std::size_t>(length));
  } catch (const std::bad_alloc&) {
    return err("too_large: not enough memory for the payload");
  } catch (const std::length_error&) {
    return err(kTooLargeText);
  }
  if (Status s = read_into(fd, out.data(), out.size()); !s) return std::move(s).take_error();
  return out;
}

}  // namespace vt::arena
