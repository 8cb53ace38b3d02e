/*
 * Turns a filled memory file, or a copy of given bytes, into a sealed file with a read-only view.
 * One way in seals the descriptor it is given, the other asks the arena for a sealed copy, and
 * both end in the step that maps the file.
 */
#include "common/shared_bytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>

namespace vt {

Result<SharedBytes> SharedBytes::adopt(UniqueFd file, std::size_t size) {
  SharedBytes out;
  out.size_ = size;
  // Read-only and shared: the pages are the file's own, nothing is copied.
  out.map_ = Mapping::of(file.get(), size, PROT_READ, MAP_SHARED);
  // A size of 0 passes here with a null pointer, so empty content gives an empty view, not an
  // error.
  if (!out.map_) return arena::sys_error("mapping a memory file", errno);
  out.file_ = std::move(file);
  return out;
}

Result<SharedBytes> SharedBytes::seal(UniqueFd file) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return arena::sys_error("reading a memory file", errno);
  if (::fcntl(file.get(), F_ADD_SEALS, static_cast<int>(kSeals)) != 0)
    return arena::sys_error("sealing a memory file", errno);
  return adopt(std::move(file), static_cast<std::size_t>(st.st_size));
}

Result<SharedBytes> SharedBytes::copy_of(std::span<const std::uint8_t> bytes) {
  auto file = arena::sealed_copy(bytes.data(), bytes.size(), kSeals);
  if (!file) return std::move(file).take_error();
  return adopt(std::move(*file), bytes.size());
}

}  // namespace vt
