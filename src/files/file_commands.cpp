#include "files/file_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "common/text.h"
#include "common/mapping.h"
#include "common/parallel_fill.h"
#include "common/unique_fd.h"
#include "files/atomic_write.h"
#include "files/dir_stream.h"
#include "files/path_key.h"
#include "shell/raw_body.h"

namespace vt::files {
namespace {

namespace fs = std::filesystem;

using shell::Answer;
using shell::Call;
using shell::CommandResult;
using shell::Json;

constexpr const char* kNotRegularText = "not_a_file: that is not a regular file";
constexpr const char* kFolderText = "not_a_file: that is a folder";

Result<std::string> path_arg(const Call& call) {
  if (call.args.is_object())
    if (auto it = call.args.find("path"); it != call.args.end() && it->is_string()) return it->get<std::string>();
  return err("invalid args `path` for command `" + call.command + "`: expected text");
}

Status refuse_doc_path(std::string_view path, const char* what) {
  if (!is_doc_path(path)) return {};
  return err(std::string("unsupported: ") + what + " is not available for tablet documents");
}

// The path a named-argument command works on: given, not a tablet document, and granted.
Result<std::string> gated_path_arg(const Grants& grants, const Call& call, const char* what) {
  auto path = path_arg(call);
  if (!path) return path;
  if (auto st = refuse_doc_path(*path, what); !st) return std::move(st).take_error();
  return grant_gate(grants, *path);
}

// Header path and body bytes of the raw-body commands, in the order their refusals are tabled.
// A raw body is used where it lies in the call (it can be tens of megabytes); only the other
// payload forms are decoded into `decoded`.
struct RawArgs {
  std::string path;
  Bytes decoded;
  std::string_view bytes;
  std::shared_ptr<IncomingBytes> incoming;  // in place of `bytes`, for a body still arriving
};
Result<RawArgs> raw_args(const Grants& grants, const Call& call, std::string_view command, const char* what) {
  auto path = shell::required_header(call, command);
  if (!path) return std::move(path).take_error();
  RawArgs out;
  if (!call.raw) {
    auto bytes = shell::required_body(call, command);
    if (!bytes) return std::move(bytes).take_error();
    out.decoded = std::move(*bytes);
  }
  if (auto st = refuse_doc_path(*path, what); !st) return std::move(st).take_error();
  auto gated = grant_gate(grants, *path);
  if (!gated) return std::move(gated).take_error();
  out.path = std::move(*gated);
  const Bytes& body = call.raw ? call.body : out.decoded;
  out.bytes = std::string_view(reinterpret_cast<const char*>(body.data()), body.size());
  if (call.raw) out.incoming = call.incoming;
  return out;
}

// Length of the valid UTF-8 sequence at `i`, or 0.
std::size_t utf8_length_at(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size() || !text::valid_utf8(s.substr(i, n))) return 0;
  return n;
}

std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_length_at(s, i);
    if (n == 0) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1Fu) : n == 3 ? (c & 0x0Fu) : (c & 0x07u);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    out.push_back(cp);
    i += n;
  }
  return out;
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The case tables of the built-in UTF-8 locale, independent of the process's own locale.
locale_t unicode_locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool is_cased(char32_t c, locale_t loc) {
  auto w = static_cast<wint_t>(c);
  return loc ? (iswupper_l(w, loc) || iswlower_l(w, loc)) : ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
}

// The common case-ignorable marks between letters: combining marks, apostrophes, full stop,
// colon, middle dot, modifier letters and zero-width joiners.
bool is_case_ignorable(char32_t c) {
  return (c >= 0x300 && c <= 0x36F) || (c >= 0x2B0 && c <= 0x2FF) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x483 && c <= 0x489) || c == '\'' || c == '.' || c == ':' || c == 0xB7 || c == 0x2019;
}

bool is_final_sigma(const std::vector<char32_t>& cps, std::size_t at, locale_t loc) {
  std::size_t i = at;
  bool before = false;
  while (i > 0) {
    char32_t c = cps[--i];
    if (is_case_ignorable(c)) continue;
    before = is_cased(c, loc);
    break;
  }
  if (!before) return false;
  for (std::size_t j = at + 1; j < cps.size(); ++j) {
    if (is_case_ignorable(cps[j])) continue;
    return !is_cased(cps[j], loc);
  }
  return true;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) { return text::lossy_utf8(bytes); }

std::string unicode_lower(std::string_view s) {
  std::vector<char32_t> cps = decode(s);
  locale_t loc = unicode_locale();
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i];
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else if (c == 0x130) {  // capital I with dot: "i" and a combining dot above
      encode('i', out);
      encode(0x307, out);
    } else if (c == 0x3A3) {
      encode(is_final_sigma(cps, i, loc) ? 0x3C2 : 0x3C3, out);
    } else {
      encode(loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)) : c, out);
    }
  }
  return out;
}

namespace {
// Opens what `path` names, following links, as a path-only descriptor (opening it so has no
// effect on a FIFO or a device), and, with grants, checks where it really is.
Result<UniqueFd> open_place(const Grants* grants, const std::string& path, int flags = 0) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC | flags));
  if (!fd) return err(io_error_text(errno));
  if (grants)
    if (auto st = grant_gate_real(*grants, fd.get()); !st) return std::move(st).take_error();
  return fd;
}

// Opens a regular file for reading, with the size it had then.
Result<std::pair<UniqueFd, std::size_t>> open_regular_file(const std::string& path, const Grants* grants) {
  auto place = open_place(grants, path);
  if (!place) return std::move(place).take_error();
  struct stat st {};
  if (::fstat(place->get(), &st) != 0) return err(io_error_text(errno));
  if (S_ISDIR(st.st_mode)) return err(io_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return err(kNotRegularText);
  // Opened again through the checked descriptor: the very file that was checked.
  char again[32];
  std::snprintf(again, sizeof again, "/proc/self/fd/%d", place->get());
  UniqueFd fd(::open(again, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return err(io_error_text(errno));
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0) return err(io_error_text(errno));
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino || !S_ISREG(now.st_mode)) return err(kNotRegularText);
  return std::pair{std::move(fd), static_cast<std::size_t>(now.st_size)};
}

// The folder a write, a creation or a removal works in, opened and checked where it really is
// with the rest of the path below it; missing folders are made (when asked) one by one inside
// the checked one, never following a link.
Result<UniqueFd> open_folder(const Grants* grants, const fs::path& folder, const std::string& rest, bool make) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) {
    if (grants)
      if (auto st = grant_gate_real(*grants, fd.get(), rest); !st) return std::move(st).take_error();
    return fd;
  }
  int error = errno;
  fs::path up = folder.parent_path();
  fs::path name = folder.filename();
  if (error != ENOENT || !make || up == folder || name.empty() || name == "." || name == "..")
    return err(io_error_text(error));
  auto parent = open_folder(grants, up, name.native() + "/" + rest, make);
  if (!parent) return parent;
  if (::mkdirat(parent->get(), name.c_str(), 0777) != 0 && errno != EEXIST) return err(io_error_text(errno));
  fd.reset(::openat(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return err(io_error_text(errno == ELOOP ? ENOTDIR : errno));
  return fd;
}

struct InFolder {
  UniqueFd dir;
  std::string name;
};
Result<InFolder> open_parent(const Grants* grants, const std::string& path, bool make) {
  fs::path target(path);
  if (!target.has_relative_path()) return err("no folder");
  fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return err("no file name");
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  auto dir = open_folder(grants, parent, name.native(), make);
  if (!dir) return std::move(dir).take_error();
  return InFolder{std::move(*dir), name.native()};
}

Result<Bytes> read_opened_file(const UniqueFd& fd, std::size_t size) {
  // Read straight into a buffer of the file's size; a file that grew meanwhile goes on in
  // chunks, one that shrank is cut to what was read.
  Bytes out;
  out.reserve(size);
  populate_in_parts(out.data(), out.capacity());
  out.resize(size);
  std::size_t got = 0;
  std::uint8_t chunk[64 * 1024];
  for (;;) {
    bool inside = got < out.size();
    ssize_t n = inside ? ::read(fd.get(), out.data() + got, out.size() - got) : ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(io_error_text(errno));
    }
    if (n == 0) break;
    if (!inside) out.insert(out.end(), chunk, chunk + n);
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}
}  // namespace

Result<Bytes> read_regular_file(const std::string& path, const Grants* grants) {
  auto opened = open_regular_file(path, grants);
  if (!opened) return std::move(opened).take_error();
  return read_opened_file(opened->first, opened->second);
}

Result<SharedBytes> read_regular_file_shared(const std::string& path,
                                             const std::function<void(std::uint64_t)>& on_open,
                                             const Grants* grants) {
  auto opened = open_regular_file(path, grants);
  if (!opened) return std::move(opened).take_error();
  return read_regular_file_shared(opened->first, opened->second, on_open);
}

Result<SharedBytes> read_regular_file_shared(const UniqueFd& fd, std::size_t size,
                                             const std::function<void(std::uint64_t)>& on_open,
                                             std::uint64_t limit) {
  if (size > limit) size = static_cast<std::size_t>(limit);
  if (on_open) on_open(size);
  UniqueFd file = arena::new_arena();
  if (!file) return err(io_error_text(errno));
  // A large file is read by several threads at once straight into the memory file's pages.
  off_t at = 0;
  if (fill_threads(size) > 1) {
    if (::ftruncate(file.get(), static_cast<off_t>(size)) != 0) return err(io_error_text(errno));
    Mapping pages = Mapping::of(file.get(), size, PROT_READ | PROT_WRITE, MAP_SHARED);
    if (!pages) return err(io_error_text(errno));
    ReadOutcome got = read_at_once(fd.get(), pages.data(), size);
    pages.reset();  // a memory file with a writable mapping left cannot be sealed
    if (got.error) return err(io_error_text(got.error));
    if (got.bytes < size) {  // the file shrank meanwhile: cut where it ends
      if (::ftruncate(file.get(), static_cast<off_t>(got.bytes)) != 0) return err(io_error_text(errno));
      return SharedBytes::seal(std::move(file));
    }
    at = static_cast<off_t>(size);
    if (::lseek(file.get(), at, SEEK_SET) < 0) return err(io_error_text(errno));
  }
  // The rest (or all of a small file) as one kernel copy from the file's pages; to the end (or
  // the limit), so a file that grew meanwhile is read whole.
  for (bool first = true;; first = false) {
    std::uint64_t room = limit - static_cast<std::uint64_t>(at);
    if (room == 0) break;
    auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(room, std::uint64_t{1} << 30));
    ssize_t n = ::sendfile(file.get(), fd.get(), &at, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && first && (errno == EINVAL || errno == ENOSYS)) {
      // A file system that cannot send: read it the plain way.
      auto bytes = read_opened_file(fd, size);
      if (!bytes) return std::move(bytes).take_error();
      if (bytes->size() > limit) bytes->resize(static_cast<std::size_t>(limit));
      return SharedBytes::copy_of(*bytes);
    }
    if (n < 0) return err(io_error_text(errno));
    if (n == 0) break;
  }
  return SharedBytes::seal(std::move(file));
}

Result<bool> remove_granted_file(const std::string& path, const Grants* grants) {
  auto at = open_parent(grants, path, false);
  if (!at) {
    if (at.error().starts_with("not_found: ")) return false;
    return std::move(at).take_error();
  }
  struct stat st {};
  if (::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return err(io_error_text(errno));
  }
  if (S_ISDIR(st.st_mode)) return err(kFolderText);
  // Removes a link itself, never what it points at.
  if (::unlinkat(at->dir.get(), at->name.c_str(), 0) != 0) {
    if (errno == ENOENT) return false;
    if (errno == EISDIR) return err(kFolderText);
    return err(io_error_text(errno));
  }
  return true;
}

Result<shell::OrderedJson> stat_answer(const std::string& path, const Grants* grants) {
  auto place = open_place(nullptr, path);
  if (!place) return shell::OrderedJson(nullptr);
  if (grants)
    if (auto st = grant_gate_real(*grants, place->get()); !st) return std::move(st).take_error();
  struct stat st {};
  if (::fstat(place->get(), &st) != 0 || !S_ISREG(st.st_mode)) return shell::OrderedJson(nullptr);
  shell::OrderedJson out = shell::OrderedJson::object();
  out["size"] = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec < 0) {
    out["mtime"] = nullptr;
  } else {
    std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    out["mtime"] = static_cast<double>(ms);
  }
  return out;
}

Status write_granted_file(const std::string& path, std::string_view bytes, const Grants* grants) {
  auto at = open_parent(grants, path, true);
  if (!at) return std::move(at).take_error();
  return atomic_write_in(at->dir.get(), at->name, bytes);
}

Status write_granted_file(const std::string& path, IncomingBytes& incoming, const Grants* grants) {
  auto at = open_parent(grants, path, true);
  if (!at) return std::move(at).take_error();
  // Each part goes to the file as soon as it is there, while the rest is still coming.
  constexpr std::size_t kPart = std::size_t{8} << 20;
  std::size_t done = 0;
  auto next = [&]() -> Result<std::string_view> {
    if (done == incoming.size()) return std::string_view();
    auto ready = incoming.wait_for(std::min(incoming.size(), done + kPart));
    if (!ready) return std::move(ready).take_error();
    auto part = incoming.ready(*ready).subspan(done);
    done = *ready;
    return std::string_view(reinterpret_cast<const char*>(part.data()), part.size());
  };
  return atomic_write_in(at->dir.get(), at->name, next);
}

Result<bool> create_granted_file(const std::string& path, std::string_view bytes, const Grants* grants) {
  auto at = open_parent(grants, path, true);
  if (!at) return std::move(at).take_error();
  return create_exclusive_in(at->dir.get(), at->name, bytes);
}

Result<shell::OrderedJson> list_dir(const std::string& path, const Grants* grants) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return err(io_error_text(errno));
  if (grants)
    if (auto st = grant_gate_real(*grants, fd.get()); !st) return std::move(st).take_error();
  DirStream dir(::fdopendir(fd.get()));
  if (!dir) return err(io_error_text(errno));
  fd.release();

  struct Entry {
    std::string name;
    std::string order;  // lower-case form the sort compares
    bool dir;
  };
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (!e) break;  // the end, or a failure that ends the listing
    std::string_view raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    bool is_dir;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      is_dir = S_ISDIR(st.st_mode);
    } else {
      is_dir = e->d_type == DT_DIR;
    }
    std::string name = lossy_utf8(raw);
    std::string order = unicode_lower(name);
    entries.push_back({std::move(name), std::move(order), is_dir});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.dir != b.dir) return a.dir;
    return a.order < b.order;
  });
  shell::OrderedJson out = shell::OrderedJson::array();
  for (Entry& e : entries) {
    shell::OrderedJson entry = shell::OrderedJson::object();
    entry["name"] = std::move(e.name);
    entry["dir"] = e.dir;
    out.push_back(std::move(entry));
  }
  return out;
}

CommandResult vt_read_file(Grants& grants, const Call& call) {
  auto path = gated_path_arg(grants, call, "reading");
  if (!path) return std::move(path).take_error();
  auto bytes = read_regular_file_shared(*path, call.size_ahead, &grants);
  if (!bytes) return std::move(bytes).take_error();
  return Answer(std::move(*bytes));
}

CommandResult vt_write_file(Grants& grants, const Call& call) {
  auto args = raw_args(grants, call, "vt_write_file", "writing");
  if (!args) return std::move(args).take_error();
  Status st = args->incoming ? write_granted_file(args->path, *args->incoming, &grants)
                             : write_granted_file(args->path, args->bytes, &grants);
  if (!st) return std::move(st).take_error();
  return Answer(Json(nullptr));
}

CommandResult vt_create_file_exclusive(Grants& grants, const Call& call) {
  auto args = raw_args(grants, call, "vt_create_file_exclusive", "exclusive create");
  if (!args) return std::move(args).take_error();
  auto made = create_granted_file(args->path, args->bytes, &grants);
  if (!made) return std::move(made).take_error();
  return Answer(Json(*made));
}

CommandResult vt_remove_file(Grants& grants, const Call& call) {
  auto path = gated_path_arg(grants, call, "removing");
  if (!path) return std::move(path).take_error();
  auto removed = remove_granted_file(*path, &grants);
  if (!removed) return std::move(removed).take_error();
  return Answer(Json(*removed));
}

CommandResult vt_stat(Grants& grants, const Call& call) {
  auto path = gated_path_arg(grants, call, "file information");
  if (!path) return std::move(path).take_error();
  auto answer = stat_answer(*path, &grants);
  if (!answer) return std::move(answer).take_error();
  return Answer(std::move(*answer));
}

CommandResult vt_list_dir(Grants& grants, const Call& call) {
  auto path = gated_path_arg(grants, call, "listing");
  if (!path) return std::move(path).take_error();
  auto list = list_dir(*path, &grants);
  if (!list) return std::move(list).take_error();
  return Answer(std::move(*list));
}

}  // namespace vt::files
