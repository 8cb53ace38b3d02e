/*
 * Walks and fills a folder tree one name at a time, each step relative to the descriptor of the
 * folder before it. Callers open a root, let enter_parent_folders descend to the folder that holds
 * a file, and pass that descriptor with last_part to write_new_file. Descriptors travel in
 * UniqueFd, so an early return closes what was opened.
 */
#include "engines/nofollow_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engines/system_text.h"

namespace vt::engines {

Result<UniqueFd> open_folder_nofollow(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return err(system_text(errno));
  return fd;
}

Result<UniqueFd> enter_folder(int dir, const std::string& name, bool create, mode_t mode) {
  // EEXIST is let through whatever holds the name; the openat below then refuses it unless it is a
  // real folder.
  if (create && ::mkdirat(dir, name.c_str(), mode) != 0 && errno != EEXIST) return err(system_text(errno));
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return err(system_text(errno));
  return fd;
}

Result<UniqueFd> enter_parent_folders(int dir, std::string_view relative, bool create, mode_t mode) {
  // Works on a duplicate because `at` is replaced, and its descriptor closed, at each step; the
  // caller's `dir` stays open.
  UniqueFd at(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!at) return err(system_text(errno));
  std::size_t start = 0;
  // For "a/b/c" this enters "a", then "b", and stops, as no slash follows "c". An empty part, as
  // in "/a", fails with ENOENT.
  for (std::size_t slash = relative.find('/'); slash != std::string_view::npos; slash = relative.find('/', start)) {
    auto next = enter_folder(at.get(), std::string(relative.substr(start, slash - start)), create, mode);
    if (!next) return next;
    at = std::move(*next);
    start = slash + 1;
  }
  return at;
}

std::string last_part(std::string_view relative) {
  auto slash = relative.rfind('/');
  return std::string(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
}

Status write_new_file(int dir, const std::string& name, std::span<const std::uint8_t> bytes, mode_t mode) {
  UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0666));
  if (!fd) return err(system_text(errno));
  // A file this call made and could not fill goes again: a partial file would pass for a
  // written one (no space, the size limit, a quota).
  auto fail = [&](int error) -> Status {
    // The error came in by value, so closing and unlinking may change errno without altering the
    // answer.
    fd.reset();
    ::unlinkat(dir, name.c_str(), 0);
    return err(system_text(error));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so the file counts as written only
  // after this.
  if (fd.close() != 0) return fail(errno);
  return {};
}

Status write_new_file(int dir, const std::string& name, std::string_view text, mode_t mode) {
  return write_new_file(dir, name, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), mode);
}

}  // namespace vt::engines
