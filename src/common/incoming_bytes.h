#pragma once
// Bytes still arriving from another process: a memory file of fixed size that the sender fills
// from the front, saying how far it got over a stream socket (8-byte little-endian counts of the
// bytes filled so far, never falling; the socket closes when the sender is done or gave up). A
// reader can use each part as soon as it is there, so that what it does with the bytes overlaps
// their coming instead of following it. Header-only, as the arenas are: the window layer and the
// commands both use it.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <cstdio>
#include <cstring>

#include "common/arena.h"
#include "common/bytes.h"
#include "common/mapping.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace vt {

class IncomingBytes {
 public:
  // How long the sender may go without news before the bytes count as lost.
  static constexpr std::chrono::milliseconds kQuietLimit{30'000};

  // Takes an arena sealed against resizing that holds at least `size` bytes, and the reading end
  // of the sender's progress socket.
  static Result<std::shared_ptr<IncomingBytes>> open(UniqueFd arena, std::uint64_t size, UniqueFd progress,
                                                     std::chrono::milliseconds quiet = kQuietLimit);

  std::size_t size() const { return size_; }
  // Waits until at least `want` bytes (at most size()) are there; answers how many are. Fails
  // when the sender stops short, tells nonsense, or stays quiet too long.
  Result<std::size_t> wait_for(std::size_t want);
  // The first `ready` bytes, as far as wait_for said they are there. The sender can still
  // write them: use them only where that changes nothing but the bytes themselves (copied into
  // a file, say), never for anything checked or parsed.
  std::span<const std::uint8_t> ready(std::size_t ready) const;
  // All of it as bytes of our own, once it is all there.
  Result<Bytes> take_all();

 private:
  IncomingBytes() = default;

  std::mutex mu_;
  UniqueFd arena_, progress_;
  Mapping map_;
  std::size_t size_ = 0;
  std::size_t ready_ = 0;
  bool closed_ = false;
  std::chrono::milliseconds quiet_{};
  unsigned char partial_[8] = {};
  std::size_t partial_len_ = 0;
};

inline Result<std::shared_ptr<IncomingBytes>> IncomingBytes::open(UniqueFd arena, std::uint64_t size, UniqueFd progress,
                                                                  std::chrono::milliseconds quiet) {
  // Fixed in size, so that no part of the mapping can vanish under a reader.
  if (Status s = arena::check(arena.get(), size, arena::kFixedSize); !s) return std::move(s).take_error();
  struct stat st {};
  if (!progress || ::fstat(progress.get(), &st) != 0 || !S_ISSOCK(st.st_mode))
    return err("invalid: the body's progress is no socket");
  std::shared_ptr<IncomingBytes> out(new IncomingBytes());
  out->size_ = static_cast<std::size_t>(size);
  // Mapped through a read-only descriptor of the same file: a shared mapping of the read-write
  // one could later be made writable, so the kernel refuses it (EPERM) while the sender is adding
  // its write seal, and it would make that seal fail if it came first.
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", arena.get());
  UniqueFd reading(::open(path, O_RDONLY | O_CLOEXEC));
  out->map_ = Mapping::of(reading ? reading.get() : arena.get(), out->size_, PROT_READ, MAP_SHARED);
  if (!out->map_) return arena::sys_error("mapping an arena", errno);
  out->arena_ = std::move(arena);
  out->progress_ = std::move(progress);
  out->quiet_ = quiet;
  if (out->size_ == 0) out->closed_ = true;
  return out;
}

inline Result<std::size_t> IncomingBytes::wait_for(std::size_t want) {
  std::lock_guard lock(mu_);
  want = std::min(want, size_);
  while (ready_ < want) {
    if (closed_) return err("error: the body was cut short");
    pollfd p{progress_.get(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(quiet_.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return arena::sys_error("waiting for the body", errno);
    if (n == 0) return err("error: the body stopped coming");
    unsigned char buf[512];
    std::memcpy(buf, partial_, partial_len_);
    ssize_t got = ::read(progress_.get(), buf + partial_len_, sizeof buf - partial_len_);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      // The sender is done, or gone: whatever it filled is all there will be.
      closed_ = true;
      progress_.reset();
      continue;
    }
    std::size_t have = partial_len_ + static_cast<std::size_t>(got), at = 0;
    for (; at + 8 <= have; at += 8) {
      std::uint64_t count = 0;
      for (int i = 7; i >= 0; --i) count = (count << 8) | buf[at + static_cast<std::size_t>(i)];
      if (count < ready_ || count > size_) {
        closed_ = true;
        progress_.reset();
        return err("invalid: the body's sender told a wrong length");
      }
      ready_ = static_cast<std::size_t>(count);
    }
    partial_len_ = have - at;
    std::memcpy(partial_, buf + at, partial_len_);
  }
  return ready_;
}

inline std::span<const std::uint8_t> IncomingBytes::ready(std::size_t ready) const {
  return {static_cast<const std::uint8_t*>(map_.data()), std::min(ready, size_)};
}

inline Result<Bytes> IncomingBytes::take_all() {
  auto all = wait_for(size_);
  if (!all) return std::move(all).take_error();
  // A copy of our own: the sender may still hold the memory file open.
  return arena::copy_out(arena_.get(), size_, arena::kFixedSize);
}

}  // namespace vt
