/*
 * Keeps the remembered paths and permissions on disk as lines of text, and turns that text into a
 * map and back. A change holds one process-wide lock while it reads the file, edits the map, makes
 * the text and the folder, and writes the whole file again. A plain read takes no lock. Key rules
 * are applied when text is parsed and value rules when it is written, so callers must put in only
 * keys that `conf_key_ok` accepts, or the next read drops them.
 */
#include "engines/engines_conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/text.h"
#include "common/unique_fd.h"
#include "engines/system_text.h"
#include "files/atomic_write.h"
#include "shell/process_start.h"

namespace vt::engines {
namespace {

namespace fs = std::filesystem;

// One lock for every read-modify-write of the file in this process.
std::mutex& conf_lock() {
  static std::mutex mu;
  return mu;
}

// An engine added to the engine table needs its id here too; otherwise its line is dropped at the
// next read and a pick does not last.
bool is_engine_id(std::string_view key) { return key == "unreal" || key == "prusaslicer" || key == "orcaslicer"; }

std::optional<std::string> read_small_file(const fs::path& path) {
  // Never opens a FIFO for good: O_NONBLOCK, then only a regular file is read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  // Asks the open descriptor, not the path again, so the answer is about the very file that is
  // read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A failed read gives nothing at all, not the part read so far, which could end in a cut-off
    // path.
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Makes `folder` and the folders above it that are missing, each private to this user.
Status make_folders(const fs::path& folder) {
  fs::path at;
  for (const auto& part : folder) {
    at /= part;
    if (at == at.root_path()) continue;
    // Tries mkdir without looking first, so a folder that another process makes at the same moment
    // is no failure. The mode applies to new folders only.
    if (::mkdir(at.c_str(), 0700) == 0) continue;
    // Saved at once, because the stat below may overwrite errno.
    int e = errno;
    struct stat st {};
    if (e == EEXIST && ::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // Something other than a folder is in the way, so "not a directory" describes it better than
    // "exists".
    return err(system_text(e == EEXIST ? ENOTDIR : e));
  }
  return {};
}

}  // namespace

std::optional<fs::path> engines_conf_path() { return shell::app_data_path(kEnginesConfName); }

bool addon_id_ok(std::string_view id) {
  if (id.size() < 2 || id.size() > 64) return false;
  if (id.front() < 'a' || id.front() > 'z') return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  // Single separators pass, as in "my-tool.v2"; a ":" never does, which lets `conf_key_ok` split
  // at the first one.
  if (id.find("..") != std::string_view::npos || id.find("--") != std::string_view::npos) return false;
  return id.back() != '-' && id.back() != '.';
}

bool program_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 40) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(name.front())) return false;
  for (char c : name)
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return !text::ascii_lower(name).ends_with(".exe");
}

bool conf_key_ok(std::string_view key) {
  if (is_engine_id(key) || key == "unreal-project") return true;
  std::string_view rest;
  if (key.starts_with("allow:")) rest = key.substr(6);
  else if (key.starts_with("program:")) rest = key.substr(8);
  else return false;
  // "allow:my-tool:slicer" leaves "my-tool:slicer", split into "my-tool" and "slicer". A second
  // colon would land in the program name and be refused there.
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) return false;
  return addon_id_ok(rest.substr(0, colon)) && program_name_ok(rest.substr(colon + 1));
}

EnginesConf parse_engines_conf(std::string_view text) {
  EnginesConf out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Moved on before any `continue` below, so a dropped line cannot stall the loop.
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // The first TAB ends the key; a further one stays in the value.
    auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view key = line.substr(0, tab), value = line.substr(tab + 1);
    if (value.empty() || !conf_key_ok(key)) continue;
    out[std::string(key)] = std::string(value);
  }
  return out;
}

EnginesConf read_engines_conf(const std::optional<fs::path>& path) {
  if (!path) return {};
  auto text = read_small_file(*path);
  if (!text || !text::valid_utf8(*text)) return {};
  return parse_engines_conf(*text);
}

Result<std::string> write_engines_conf(const EnginesConf& conf) {
  std::string out;
  for (const auto& [key, value] : conf) {
    if (value.find_first_of("\t\r\n") != std::string::npos || !text::valid_utf8(value))
      return err(std::string(kCannotRememberText));
    out += key;
    out += '\t';
    out += value;
    out += '\n';
  }
  return out;
}

Status change_engines_conf(const std::optional<fs::path>& path, const std::function<void(EnginesConf&)>& change,
                           bool text_first) {
  // Held from the read to the write, or two changes could start from the same map and the later
  // would undo the earlier. `change` runs under it and must not call this function again: the
  // mutex is not recursive.
  std::lock_guard lock(conf_lock());
  EnginesConf conf = read_engines_conf(path);
  change(conf);
  std::optional<std::string> text;
  // Made this early, a value that cannot be written is reported ahead of a missing folder, and no
  // folders are created for it.
  if (text_first) {
    auto made = write_engines_conf(conf);
    if (!made) return std::move(made).take_error();
    text = std::move(*made);
  }
  if (!path) return err(std::string(kNoConfFolderText));
  if (auto st = make_folders(path->parent_path()); !st) return st;
  if (!text) {
    auto made = write_engines_conf(conf);
    if (!made) return std::move(made).take_error();
    text = std::move(*made);
  }
  if (auto st = files::atomic_write(*path, *text); !st) return err(without_code(st.error()));
  return {};
}

}  // namespace vt::engines
