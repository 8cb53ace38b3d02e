#include "common/shared_bytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vt {
namespace {

Error sys_error(const char* what, int error) { return err(std::string("error: ") + what + ": " + std::strerror(error)); }

Status write_all(int fd, const std::uint8_t* p, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return sys_error("writing a memory file", n < 0 ? errno : ENOSPC);
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

const unsigned SharedBytes::kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

UniqueFd SharedBytes::new_file() { return UniqueFd(memfd_create("", MFD_CLOEXEC | MFD_ALLOW_SEALING)); }

Result<SharedBytes> SharedBytes::seal(UniqueFd file) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return sys_error("reading a memory file", errno);
  if (::fcntl(file.get(), F_ADD_SEALS, static_cast<int>(kSeals)) != 0) return sys_error("sealing a memory file", errno);
  SharedBytes out;
  out.size_ = static_cast<std::size_t>(st.st_size);
  // Read-only and shared: the pages are the file's own, nothing is copied.
  out.map_ = Mapping::of(file.get(), out.size_, PROT_READ, MAP_SHARED);
  if (!out.map_) return sys_error("mapping a memory file", errno);
  out.file_ = std::move(file);
  return out;
}

Result<SharedBytes> SharedBytes::copy_of(std::span<const std::uint8_t> bytes) {
  UniqueFd file = new_file();
  if (!file) return sys_error("memfd_create", errno);
  if (Status s = write_all(file.get(), bytes.data(), bytes.size()); !s) return std::move(s).take_error();
  return seal(std::move(file));
}

}  // namespace vt
