#pragma once
// Mappings of files.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace vt {
// One mapping of a file, unmapped once.
class Mapping {
 public:
  Mapping() = default;
  // Maps the first `size` bytes of `fd`; an empty mapping (errno set) when that failed. A
  // size of 0 maps nothing and counts as mapped.
  static Mapping of(int fd, std::size_t size, int prot, int flags) {
    Mapping m;
    m.size_ = size;
    if (size == 0) return m;
    void* p = ::mmap(nullptr, size, prot, flags, fd, 0);
    if (p == MAP_FAILED) return Mapping(false);
    m.data_ = p;
    return m;
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  Mapping(Mapping&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), ok_(std::exchange(o.ok_, false)) {}
  Mapping& operator=(Mapping&& o) noexcept {
    if (this != &o) {
      reset();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      ok_ = std::exchange(o.ok_, false);
    }
    return *this;
  }
  ~Mapping() { reset(); }

  explicit operator bool() const { return ok_; }
  void* data() const { return data_; }
  std::size_t size() const { return size_; }
  void reset() {
    if (data_) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
    ok_ = false;
  }

 private:
  explicit Mapping(bool ok) : ok_(ok) {}
  void* data_ = nullptr;
  std::size_t size_ = 0;
  bool ok_ = true;
};
}  // namespace vt
