#pragma once
// Whether a folder may hold code that the web processes load. Anyone who could write into it,
// or replace it, could run code in every page of the shell; so only this user (or root) may.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "common/result.h"

namespace vt::fast {

namespace detail {
inline bool owned_by_us(const struct stat& st) { return st.st_uid == geteuid() || st.st_uid == 0; }
inline bool others_may_write(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }
}  // namespace detail

// The folder itself: a real folder, ours, written by nobody else, holding `module` as a
// regular file; every entry in it (the loader takes them all) ours and written by nobody else.
// Every folder above it: ours, and either written by nobody else or sticky (others there
// cannot rename or remove what is ours).
// Answers the folder's real path, which is what the loader must be given: a link on the way
// could be pointed elsewhere after this check.
inline Result<std::filesystem::path> trusted_module_dir(const std::filesystem::path& dir, const std::string& module) {
  std::error_code ec;
  auto real = std::filesystem::canonical(dir, ec);
  if (ec) return err("not_found: " + dir.string() + ": " + ec.message());
  struct stat st {};
  if (lstat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return err("not_found: " + real.string());
  if (!detail::owned_by_us(st) || detail::others_may_write(st))
    return err("not_allowed: " + real.string() + " may be written by other users");
  auto file = real / module;
  if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return err("not_found: " + file.string());
  for (const auto& entry : std::filesystem::directory_iterator(real, ec)) {
    if (lstat(entry.path().c_str(), &st) != 0 || !detail::owned_by_us(st) || detail::others_may_write(st))
      return err("not_allowed: " + entry.path().string() + " may be written by other users");
  }
  if (ec) return err("not_found: " + real.string() + ": " + ec.message());
  for (auto up = real.parent_path();; up = up.parent_path()) {
    if (lstat(up.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return err("not_found: " + up.string());
    bool sticky = (st.st_mode & S_ISVTX) != 0;
    if (!detail::owned_by_us(st) || (detail::others_may_write(st) && !sticky))
      return err("not_allowed: " + up.string() + " may be changed by other users");
    if (up == up.parent_path()) break;
  }
  return real;
}

}  // namespace vt::fast
