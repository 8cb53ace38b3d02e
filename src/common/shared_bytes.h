#pragma once
// Bytes kept in an anonymous memory file sealed against every change. Another process can be
// handed the file itself and map it, where plain bytes would have to be copied across.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/arena.h"
#include "common/mapping.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace vt {

class SharedBytes {
 public:
  // The seals every such file carries: no write, no resize, no further seal.
  static constexpr unsigned kSeals = arena::kReadOnly | F_SEAL_SEAL;

  SharedBytes() = default;
  // Seals a memory file filled through its descriptor (see arena::new_arena) and takes it.
  static Result<SharedBytes> seal(UniqueFd file);
  // A copy of `bytes`.
  static Result<SharedBytes> copy_of(std::span<const std::uint8_t> bytes);

  explicit operator bool() const { return file_.valid(); }
  int fd() const { return file_.get(); }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> view() const { return {static_cast<const std::uint8_t*>(map_.data()), size_}; }

 private:
  // Takes a sealed memory file of `size` bytes and maps it.
  static Result<SharedBytes> adopt(UniqueFd file, std::size_t size);

  UniqueFd file_;
  std::size_t size_ = 0;
  Mapping map_;
};

}  // namespace vt
