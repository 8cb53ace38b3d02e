/*
 * Replaces files whole, and makes new ones only where the name is free. The path functions prepare
 * the parent folder and hand its descriptor to atomic_write_in, which clears temporaries of dead
 * processes, writes a temporary beside the target, flushes it, renames it over the target and
 * flushes the folder. The flush has to come before the rename, or a power loss could leave the
 * name on an incomplete file. create_exclusive works without a temporary: it makes the final name
 * itself and answers false when that exists.
 */
#include "files/atomic_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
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
  // A clock set before 1970 gives a negative count, whose remainder would turn into a wrong
  // unsigned value.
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
    // write may take only some of the bytes; the loop goes on from the first one not taken.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Every this many bytes written, the disk starts taking them while the rest is still being
// written, so that the closing flush waits only for the last part instead of the whole file.
constexpr std::size_t kFlushStep = std::size_t{8} << 20;

// Pulls parts until an empty one, which marks the end, so a source must not give an empty part
// midway. Flush offsets count from 0, so fd has to be a file written from its start. With 20 MiB
// from parts_of the parts are 8, 8 and 4 MiB: write-out is started after each of the first two,
// and the last 4 are left to fsync.
Status write_parts_and_sync(int fd, const PartSource& next) {
  std::size_t written = 0, flushing = 0;
  for (;;) {
    auto part = next();
    if (!part) return std::move(part).take_error();
    if (part->empty()) break;
    if (auto st = write_all(fd, *part); !st) return st;
    written += part->size();
    if (written - flushing >= kFlushStep) {
      // Only a start: errors show at the fsync below.
      (void)::sync_file_range(fd, static_cast<off_t>(flushing), static_cast<off_t>(written - flushing),
                              SYNC_FILE_RANGE_WRITE);
      flushing = written;
    }
  }
  // sync_file_range covers neither the file's metadata nor the disk's own cache, so durability
  // rests on this call.
  if (::fsync(fd) != 0) return err(io_error_text(errno));
  return {};
}

// The bytes in parts of kFlushStep.
PartSource parts_of(std::string_view data) {
  return [data]() mutable -> Result<std::string_view> {
    // The lambda moves its own view forward; the bytes are not copied and must outlive it. Once
    // they are used up, it gives empty parts, the end mark.
    std::string_view part = data.substr(0, std::min(data.size(), kFlushStep));
    data.remove_prefix(part.size());
    return part;
  };
}

Status write_and_sync(int fd, std::string_view data) { return write_parts_and_sync(fd, parts_of(data)); }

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
  // Only these errors get a code in front: ENOENT gives "not_found: No such file or directory (os
  // error 2)", a full disk just the text.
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

// "a.conf", process 4321 and 57 give ".a.conf.vt-4321-57.tmp". temp_file_writer reads the process
// id back out of this form, so the two must change together. With NAME_MAX 255 and this 15-byte
// suffix, 239 bytes are left for the name.
std::string temp_file_name(std::string_view name, pid_t pid, std::uint32_t nanos) {
  std::string suffix = ".vt-" + std::to_string(pid) + "-" + std::to_string(nanos) + ".tmp";
  std::size_t room = NAME_MAX - 1 - suffix.size();
  if (name.size() > room) {
    // Steps back over UTF-8 continuation bytes, so that no character is cut in half. The name is
    // longer than room, so name[cut] is in range.
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name = name.substr(0, cut);
  }
  std::string out = ".";
  out.append(name);
  out += suffix;
  return out;
}

std::optional<pid_t> temp_file_writer(std::string_view name) {
  // "." name ".vt-" pid "-" nanoseconds ".tmp"
  constexpr std::string_view kEnd = ".tmp", kMark = ".vt-";
  if (name.size() < 2 || name[0] != '.' || !name.ends_with(kEnd)) return std::nullopt;
  name.remove_suffix(kEnd.size());
  auto digits = [](std::string_view d, std::size_t most) {
    return !d.empty() && d.size() <= most && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Searched from the right, as the target's own name may hold dashes: in ".a-b.vt-12-5.tmp" the
  // last dash sets off 5, and the mark before it 12.
  std::size_t dash = name.rfind('-');
  if (dash == std::string_view::npos || !digits(name.substr(dash + 1), 9)) return std::nullopt;
  std::size_t mark = name.rfind(kMark, dash);
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  std::string_view pid = name.substr(mark + kMark.size(), dash - mark - kMark.size());
  if (!digits(pid, 10)) return std::nullopt;
  // Ten digits at most, so stoll cannot overflow. Zero is refused below because kill takes it for
  // the caller's whole process group, and values above INT_MAX because they do not fit pid_t.
  long long v = std::stoll(std::string(pid));
  if (v <= 0 || v > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(v);
}

std::size_t remove_stale_temps(int dir) {
  // Opened anew, so that reading the list does not move a position shared with the caller's
  // descriptor.
  UniqueFd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return 0;
  DIR* d = ::fdopendir(listing.get());
  if (!d) return 0;
  // From here the DIR owns the descriptor, and closedir closes it.
  listing.release();
  std::size_t removed = 0;
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(d)) {
    auto pid = temp_file_writer(e->d_name);
    // This process's own temporaries stay, as another thread may be writing one.
    if (!pid || *pid == self) continue;
    // A process that still runs (or that we may not signal) may still be writing.
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

namespace {

Status write_in_folder_of(const fs::path& target, std::string_view data, mode_t new_mode, bool fixed_mode) {
  // An empty path and "/" are refused here. A bare name such as "a.conf" has an empty parent and
  // goes to the current folder.
  if (!target.has_relative_path()) return err("no folder");
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  if (auto st = make_parent(parent); !st) return st;
  fs::path name = target.filename();
  if (!is_name(name)) return err("no file name");
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return err(io_error_text(errno));
  return atomic_write_in(dir.get(), name.native(), data, new_mode, fixed_mode);
}

}  // namespace

Status atomic_write(const fs::path& target, std::string_view data, mode_t new_mode) {
  return write_in_folder_of(target, data, new_mode, false);
}

Status atomic_write_private(const fs::path& target, std::string_view data) {
  // The fixed mode gives 0600 even when a file with wider rights is replaced; atomic_write would
  // carry those rights over.
  return write_in_folder_of(target, data, 0600, true);
}

// Goes up to the first folder that exists, then makes the missing ones on the way back with 0700;
// folders already there keep their mode. EEXIST is fine: another process may have been quicker, or
// "a/b/" was already made as "a/b" one call earlier.
Status make_private_folders(const fs::path& folder) {
  if (folder.empty()) return {};
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Status{} : err(io_error_text(ENOTDIR));
  if (folder.has_parent_path() && folder.parent_path() != folder)
    if (auto up = make_private_folders(folder.parent_path()); !up) return up;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return err(io_error_text(errno));
  return {};
}

Status write_own_file(const fs::path& target, std::string_view data) {
  if (target.has_parent_path())
    if (auto st = make_private_folders(target.parent_path()); !st) return st;
  return atomic_write(target, data, 0600);
}

Status atomic_write_in(int dir, const std::string& name, std::string_view data, mode_t new_mode, bool fixed_mode) {
  return atomic_write_in(dir, name, parts_of(data), new_mode, fixed_mode);
}

Status atomic_write_in(int dir, const std::string& name_text, const PartSource& next, mode_t new_mode,
                       bool fixed_mode) {
  fs::path name(name_text);
  if (!is_name(name) || name_text.find('/') != std::string::npos) return err("no file name");
  remove_stale_temps(dir);

  struct stat old {};
  // A link at the target is not followed: its mode is not taken over, and the rename replaces the
  // link itself.
  bool keep_mode =
      !fixed_mode && ::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);

  std::string temp;
  UniqueFd file;
  for (int attempt = 0; attempt < kNameAttempts && !file; ++attempt) {
    // Adding the attempt gives a new name even if the clock has not moved. The remainder keeps the
    // number within the nine digits temp_file_writer accepts: 999,999,999 plus 1 becomes 0.
    auto nanos = static_cast<std::uint32_t>((subsecond_nanos() + static_cast<std::uint32_t>(attempt)) % 1'000'000'000);
    temp = temp_file_name(name.native(), ::getpid(), nanos);
    file.reset(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, new_mode));
    if (!file && errno != EEXIST) return err(io_error_text(errno));
  }
  if (!file) return err(io_error_text(EEXIST));

  // The error comes in as a value, taken before the close and unlinkat here can change errno.
  auto fail = [&](int error) -> Status {
    file.reset();
    ::unlinkat(dir, temp.c_str(), 0);
    return err(io_error_text(error));
  };
  // Set-id bits are dropped, as an in-place write by the owner would drop them.
  if (keep_mode && ::fchmod(file.get(), old.st_mode & 0777) != 0) return fail(errno);
  if (fixed_mode && ::fchmod(file.get(), new_mode) != 0) return fail(errno);  // whatever the umask
  if (auto st = write_parts_and_sync(file.get(), next); !st) {
    file.reset();
    ::unlinkat(dir, temp.c_str(), 0);
    return st;
  }
  // Some file systems report a failed write only at close, so this is checked while the old file
  // is still in place.
  if (file.close() != 0) return fail(errno);
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) return fail(errno);
  // The new bytes are in place; a failed folder flush cannot be undone and is not reported.
  ::fsync(dir);
  return {};
}

Result<bool> create_exclusive(const fs::path& target, std::string_view bytes) {
  fs::path parent = target.parent_path();
  if (!parent.empty())
    if (auto st = make_parent(parent); !st) return std::move(st).take_error();
  UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return err(io_error_text(errno));
  return create_exclusive_in(dir.get(), target.filename().native(), bytes);
}

Result<bool> create_exclusive_in(int dir, const std::string& name, std::string_view bytes) {
  // O_EXCL leaves the choice to the kernel: of several callers one makes the file and the others
  // get false. A link at that name counts as existing, even one that leads nowhere.
  UniqueFd file(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode));
  if (!file) {
    if (errno == EEXIST) return false;
    return err(io_error_text(errno));
  }
  Status st = write_and_sync(file.get(), bytes);
  int close_error = file.close() != 0 ? errno : 0;
  if (st && close_error != 0) st = err(io_error_text(close_error));
  // The unfinished file is removed, since a later call would otherwise find the name taken and
  // answer false.
  if (!st) {
    ::unlinkat(dir, name.c_str(), 0);
    return std::move(st).take_error();
  }
  ::fsync(dir);
  return true;
}

}  // namespace vt::files
