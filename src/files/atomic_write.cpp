#include "files/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <system_error>

#include "common/unique_fd.h"

namespace vt::files {
namespace fs = std::filesystem;

namespace {

constexpr mode_t kNewFileMode = 0644;  // the process umask still applies
constexpr int kNameAttempts = 64;

std::uint32_t subsecond_nanos() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns < 0) return 0;
  return static_cast<std::uint32_t>(ns % 1'000'000'000);
}

// Writes go in pieces of this size: the kernel sizes page-cache memory by the write, and one
// huge write can wait a long time for a large block of free memory (measured: 1 in 5 writes of
// 64 MiB stalled 170-250 ms after other memory churn, none in 1 MiB pieces).
constexpr std::size_t kWritePiece = std::size_t{1} << 20;

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), std::min(data.size(), kWritePiece));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(io_error_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status write_and_sync(int fd, std::string_view data) {
  if (auto st = write_all(fd, data); !st) return st;
  if (::fsync(fd) != 0) return err(io_error_text(errno));
  return {};
}

Status make_parent(const fs::path& parent) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return err(io_error_text(ec.value()));
  return {};
}

bool is_name(const fs::path& name) { return !name.empty() && name != "." && name != ".."; }

}  // namespace

std::string io_error_text(int error) {
  std::string text = std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
  switch (error) {
    case ENOENT:
      return "not_found: " + text;
    case EACCES:
    case EPERM:
      return "permission_denied: " + text;
    default:
      return text;
  }
}

std::string temp_file_name(std::string_view name, pid_t pid, std::uint32_t nanos) {
  std::string suffix = ".vt-" + std::to_string(pid) + "-" + std::to_string(nanos) + ".tmp";
  std::size_t room = NAME_MAX - 1 - suffix.size();
  if (name.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name = name.substr(0, cut);
  }
  std::string out = ".";
  out.append(name);
  out += suffix;
  return out;
}

namespace {

// `fixed`: the mode the file has from the temporary's creation, whatever the old file's was.
Status write_atomically(const fs::path& target, std::string_view data, std::optional<mode_t> fixed) {
  if (!target.has_relative_path()) return err("no folder");
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  if (auto st = make_parent(parent); !st) return st;
  fs::path name = target.filename();
  if (!is_name(name)) return err("no file name");

  // Everything below goes through the folder's descriptor so that the temporary file, the
  // rename and the flush all land in the one folder even if its path changes meanwhile.
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return err(io_error_text(errno));

  struct stat old {};
  bool keep_mode =
      !fixed && ::fstatat(dir.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);

  std::string temp;
  UniqueFd file;
  for (int attempt = 0; attempt < kNameAttempts && !file; ++attempt) {
    auto nanos = static_cast<std::uint32_t>((subsecond_nanos() + static_cast<std::uint32_t>(attempt)) % 1'000'000'000);
    temp = temp_file_name(name.native(), ::getpid(), nanos);
    file.reset(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         fixed.value_or(kNewFileMode)));
    if (!file && errno != EEXIST) return err(io_error_text(errno));
  }
  if (!file) return err(io_error_text(EEXIST));

  auto fail = [&](int error) -> Status {
    file.reset();
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return err(io_error_text(error));
  };
  // Set-id bits are dropped, as an in-place write by the owner would drop them.
  if (keep_mode && ::fchmod(file.get(), old.st_mode & 0777) != 0) return fail(errno);
  if (fixed && ::fchmod(file.get(), *fixed) != 0) return fail(errno);  // whatever the umask
  if (auto st = write_and_sync(file.get(), data); !st) {
    file.reset();
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return st;
  }
  if (file.close() != 0) return fail(errno);
  if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) return fail(errno);
  // The new bytes are in place; a failed folder flush cannot be undone and is not reported.
  ::fsync(dir.get());
  return {};
}

}  // namespace

Status atomic_write(const fs::path& target, std::string_view data) { return write_atomically(target, data, std::nullopt); }

Status atomic_write_private(const fs::path& target, std::string_view data) {
  return write_atomically(target, data, mode_t{0600});
}

Result<bool> create_exclusive(const fs::path& target, std::string_view bytes) {
  fs::path parent = target.parent_path();
  if (!parent.empty())
    if (auto st = make_parent(parent); !st) return std::move(st).take_error();

  UniqueFd file(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode));
  if (!file) {
    if (errno == EEXIST) return false;
    return err(io_error_text(errno));
  }
  Status st = write_and_sync(file.get(), bytes);
  int close_error = file.close() != 0 ? errno : 0;
  if (st && close_error != 0) st = err(io_error_text(close_error));
  if (!st) {
    ::unlink(target.c_str());
    return std::move(st).take_error();
  }
  if (!parent.empty()) {
    UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
  }
  return true;
}

}  // namespace vt::files
