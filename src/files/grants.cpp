/*
 * Holds the paths a page may reach, as text keys in three lists behind one mutex, and answers
 * whether a given path falls under them. Granting turns a path into a key, puts it first in its
 * list and saves the whole list before the lock is let go. Checking has two stages: grant_gate
 * judges the text of a path before anything is opened, and grant_gate_real judges where an open
 * descriptor really is. For ordinary files both stages end in path_allows, so they follow the same
 * rules; tablet documents are judged by text alone.
 */
#include "files/grants.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/strict_json.h"
#include "common/text.h"
#include "files/atomic_write.h"
#include "files/path_key.h"

namespace vt::files {
namespace {

using json::Json;

constexpr std::string_view kLockSuffix = ".vtlock";
constexpr std::string_view kSheetSetExtension = "vtsheets";

// The replace handler puts U+FFFD in place of invalid UTF-8, where the library's default would
// throw in the middle of a save.
std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Typed access to the members of one parsed document, with the first problem returned as the
// error. It needs the document as well as the value, because repeated members are looked up by
// their JSON pointer.
class Reader {
 public:
  explicit Reader(const json::Document& doc) : doc_(doc) {}

  // A member of `obj` at `pointer`; none when absent. A repeated member fails.
  Result<const Json*> member(const Json& obj, const std::string& pointer, const char* key) const {
    // For the second document grant this asks about "/docs/1/key"; for a top-level member
    // `pointer` is empty, which gives "/files".
    std::string at = pointer + "/" + key;
    if (doc_.is_repeated(at)) return err(std::string("invalid: `") + key + "` given twice");
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
  }

  // Unlike `member`, absence is an error here, so a success always holds text, though it may be
  // empty.
  Result<std::string> text(const Json& obj, const std::string& pointer, const char* key) const {
    auto m = member(obj, pointer, key);
    if (!m) return std::move(m).take_error();
    if (!*m) return err(std::string("invalid: missing `") + key + "`");
    if (!(*m)->is_string()) return err(std::string("invalid: `") + key + "` must be text");
    return (*m)->get<std::string>();
  }

  // Entries are appended as they are read, so after a failure `out` may hold some of them;
  // parse_grant_list then drops the whole list.
  Status strings(const Json& obj, const char* key, std::vector<std::string>& out) const {
    auto m = member(obj, "", key);
    if (!m) return std::move(m).take_error();
    if (!*m) return err(std::string("invalid: missing `") + key + "`");
    if (!(*m)->is_array()) return err(std::string("invalid: `") + key + "` must be a list");
    for (const Json& e : **m) {
      if (!e.is_string()) return err(std::string("invalid: `") + key + "` must hold text");
      out.push_back(e.get<std::string>());
    }
    return {};
  }

  // A missing `docs` is accepted, since encode_grant_list leaves it out when there are none.
  // Within an entry only `dir` may be missing, and it then stays false.
  Status docs(const Json& obj, std::vector<DocGrant>& out) const {
    auto m = member(obj, "", "docs");
    if (!m) return std::move(m).take_error();
    if (!*m) return {};
    if (!(*m)->is_array()) return err("invalid: `docs` must be a list");
    std::size_t i = 0;
    for (const Json& e : **m) {
      std::string at = "/docs/" + std::to_string(i++);
      if (!e.is_object()) return err("invalid: a document grant must be an object");
      DocGrant g;
      auto key = text(e, at, "key");
      if (!key) return std::move(key).take_error();
      auto uri = text(e, at, "uri");
      if (!uri) return std::move(uri).take_error();
      auto name = text(e, at, "name");
      if (!name) return std::move(name).take_error();
      auto dir = member(e, at, "dir");
      if (!dir) return std::move(dir).take_error();
      if (*dir) {
        if (!(*dir)->is_boolean()) return err("invalid: `dir` must be true or false");
        g.dir = (*dir)->get<bool>();
      }
      g.key = std::move(*key);
      g.uri = std::move(*uri);
      g.name = std::move(*name);
      out.push_back(std::move(g));
    }
    return {};
  }

 private:
  // A reference, so the document must outlive the reader.
  const json::Document& doc_;
};

// True only when a file name stands before the suffix: "/a/plan.vtlock" counts, "/a/.vtlock" does
// not. The suffix is matched without regard to ASCII case, the rest of the key is not looked at.
bool ends_with_lock_suffix(std::string_view key) {
  return key.size() >= kLockSuffix.size() + 1 &&
         text::ascii_lower(key.substr(key.size() - kLockSuffix.size())) == kLockSuffix &&
         key[key.size() - kLockSuffix.size() - 1] != '/';
}

bool is_hex_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Needs a path that starts with kDocPrefix, which grant_allows has checked. "vt-doc:/1a2b/x" has
// one inner part and passes with any grant for key "1a2b"; "vt-doc:/1a2b/x/y" has two and passes
// only when that grant has `dir` set.
bool doc_allows(const Grants& grants, std::string_view path) {
  std::string_view rest = path.substr(kDocPrefix.size());
  std::size_t slash = rest.find('/');
  std::string_view key = rest.substr(0, slash);
  if (!is_hex_digits(key) || slash == std::string_view::npos) return false;
  std::string_view inner = rest.substr(slash + 1);
  std::size_t parts = 0;
  for (std::size_t pos = 0;;) {
    std::size_t end = inner.find('/', pos);
    std::string_view part = inner.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // Grants are compared as text, so parts that could mean another place are refused. An empty
    // part also covers a doubled or trailing "/" and a path that ends right after the key.
    if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string_view::npos ||
        part.find('\0') != std::string_view::npos)
      return false;
    ++parts;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return grants.inspect([&](const GrantList& list) {
    auto it = std::find_if(list.docs.begin(), list.docs.end(), [&](const DocGrant& g) { return g.key == key; });
    if (it == list.docs.end()) return false;
    return parts < 2 || it->dir;
  });
}

// Decides by text alone; a path without a key is refused before the lists are looked at. Links are
// not resolved here, which is what grant_gate_real is for.
bool path_allows(const Grants& grants, std::string_view path) {
  auto key = path_key(path);
  if (!key) return false;
  const std::string& k = *key;
  return grants.inspect([&](const GrantList& list) {
    if (std::find(list.files.begin(), list.files.end(), k) != list.files.end()) return true;
    // The character after the folder's key must be "/", otherwise a grant for "/a/plans" would
    // also open "/a/plans2".
    for (const std::string& d : list.dirs)
      if (k == d || (k.size() > d.size() && k.starts_with(d) && k[d.size()] == '/')) return true;
    // A granted file brings its lock file with it: a grant for "/a/plan" also allows
    // "/a/plan.vtlock". Lock files inside a granted folder have already passed above.
    if (ends_with_lock_suffix(k)) {
      std::string_view base = std::string_view(k).substr(0, k.size() - kLockSuffix.size());
      if (std::find(list.files.begin(), list.files.end(), base) != list.files.end()) return true;
    }
    return false;
  });
}

// The key of where `path` really leads when that differs from the path's own key.
std::optional<std::string> real_key(std::string_view path, const std::string& key) {
  // realpath takes a C string, so a NUL would make it resolve a shorter path than the one given.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  auto resolve = [](const std::string& p) -> std::optional<std::string> {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(p.c_str(), nullptr), &std::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
  };
  std::string text(path);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  auto real = resolve(text);
  // A file not made yet (a save dialog's answer): where its folder really is.
  std::size_t slash = text.rfind('/');
  // If "/l" links to "/m" and "/l/new" is not there yet, the folder resolves to "/m" and the
  // result is "/m/new". A folder of "/" becomes empty text, because a doubled "/" would stay in
  // the key and match nothing.
  if (!real && errno == ENOENT && slash != std::string::npos && slash > 0)
    if (auto folder = resolve(text.substr(0, slash))) real = (*folder == "/" ? "" : *folder) + text.substr(slash);
  if (!real) return std::nullopt;
  auto k = path_key(*real);
  if (!k || *k == key) return std::nullopt;
  return k;
}

// Links are resolved before the lock is taken, so slow disks do not hold up checks on other
// threads.
void add_grant(Grants& grants, std::string_view path, std::vector<std::string> GrantList::*field, std::size_t cap) {
  auto key = path_key(path);
  if (!key) return;
  auto real = real_key(path, *key);
  grants.update([&](GrantList& list) {
    auto& entries = list.*field;
    // Removing the old entries first turns a repeated grant into a move to the front and keeps the
    // list free of duplicates of these keys. The path's own key ends up first and the real place
    // second, so the cut at `cap` drops the oldest grants.
    std::erase(entries, *key);
    if (real) std::erase(entries, *real);
    if (real) entries.insert(entries.begin(), *real);
    entries.insert(entries.begin(), *key);
    if (entries.size() > cap) entries.resize(cap);
    return true;  // saved even when nothing changed, so the file always matches memory
  });
}

}  // namespace

// A failure in any of the three lists fails the whole input, so no partly read list gets out.
// Members with other names are ignored.
Result<GrantList> parse_grant_list(std::string_view bytes) {
  auto doc = json::parse_strict(bytes);
  if (!doc) return err("invalid: " + doc.error());
  if (!doc->value.is_object()) return err("invalid: grants must be an object");
  Reader r(*doc);
  GrantList list;
  if (auto st = r.strings(doc->value, "files", list.files); !st) return std::move(st).take_error();
  if (auto st = r.strings(doc->value, "dirs", list.dirs); !st) return std::move(st).take_error();
  if (auto st = r.docs(doc->value, list.docs); !st) return std::move(st).take_error();
  return list;
}

// The member order is fixed by putting the text together here, while each text value goes through
// `dump` for quoting. One file and no folders give {"files":["/a/b"],"dirs":[]}.
std::string encode_grant_list(const GrantList& list) {
  std::string out = "{\"files\":" + dump(Json(list.files)) + ",\"dirs\":" + dump(Json(list.dirs));
  if (!list.docs.empty()) {
    out += ",\"docs\":[";
    for (std::size_t i = 0; i < list.docs.size(); ++i) {
      const DocGrant& g = list.docs[i];
      if (i) out += ',';
      out += "{\"key\":" + dump(Json(g.key)) + ",\"uri\":" + dump(Json(g.uri)) + ",\"name\":" + dump(Json(g.name)) +
             ",\"dir\":" + (g.dir ? "true" : "false") + "}";
    }
    out += ']';
  }
  out += '}';
  return out;
}

Grants::Grants(std::optional<std::filesystem::path> store, GrantList list)
    : store_(std::move(store)), list_(std::move(list)) {}

std::shared_ptr<Grants> Grants::load(std::optional<std::filesystem::path> store) {
  std::optional<std::string> bytes;
  if (store)
    if (auto read = json::read_small_file(*store, json::kOwnFileLimit)) bytes = std::move(*read);
  return load(std::move(store), bytes);
}

std::shared_ptr<Grants> Grants::load(std::optional<std::filesystem::path> store,
                                     const std::optional<std::string>& bytes) {
  GrantList list;
  if (bytes)
    if (auto parsed = parse_grant_list(*bytes)) list = std::move(*parsed);
  return std::make_shared<Grants>(std::move(store), std::move(list));
}

// Answers a copy, which the caller can go on using without the lock and which later grants do not
// change.
GrantList Grants::snapshot() const {
  std::lock_guard lock(mu_);
  return list_;
}

// The mutex is not recursive, so `change` must not call back into update, inspect or snapshot on
// the same object. A failed save is dropped; memory keeps the change and the next save writes the
// full list again.
void Grants::update(const std::function<bool(GrantList&)>& change) {
  std::lock_guard lock(mu_);
  if (change(list_)) (void)save_grants(*this, list_);
}

bool Grants::inspect(const std::function<bool(const GrantList&)>& check) const {
  std::lock_guard lock(mu_);
  return check(list_);
}

// Takes the list as an argument because update calls it with the lock held, where snapshot would
// deadlock.
Status save_grants(const Grants& grants, const GrantList& list) {
  if (!grants.store()) return {};
  return write_own_file(*grants.store(), encode_grant_list(list));
}

void grant_file(Grants& grants, std::string_view path) { add_grant(grants, path, &GrantList::files, kMaxFileGrants); }

void grant_folder(Grants& grants, std::string_view path) {
  add_grant(grants, path, &GrantList::dirs, kMaxFolderGrants);
}

void grant_opened_file(Grants& grants, std::string_view path) {
  grant_file(grants, path);
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return;  // no parent folder
  std::string_view name = p.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  // A name such as ".vtsheets" has its only dot in front and so counts as having no extension.
  if (dot == std::string_view::npos || dot == 0) return;
  std::string_view ext = name.substr(dot + 1);
  if (ext.size() != kSheetSetExtension.size() || !text::valid_utf8(ext) || text::ascii_lower(ext) != kSheetSetExtension)
    return;
  // "/a/plan.vtsheets" grants "/a". For a file directly under the root the folder is "/", which
  // has no key, so grant_folder changes nothing.
  grant_folder(grants, slash == 0 ? std::string_view("/") : p.substr(0, slash));
}

// A path that is not valid UTF-8 goes to path_allows and is refused there, as it has no key.
bool grant_allows(const Grants& grants, std::string_view path) {
  if (text::valid_utf8(path) && is_doc_path(path)) return doc_allows(grants, path);
  return path_allows(grants, path);
}

Result<std::string> grant_gate(const Grants& grants, std::string_view path) {
  if (!grant_allows(grants, path)) return err(kNotAllowedText);
  return std::string(path);
}

std::optional<std::string> real_path_of(int fd) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string out(PATH_MAX + 1, '\0');
  ssize_t n = ::readlink(link, out.data(), out.size());
  // A result that fills the buffer may have been cut short, and a cut path could match the wrong
  // grant, so it counts as no path.
  if (n <= 0 || static_cast<std::size_t>(n) >= out.size()) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  // Anything but an absolute path (a pipe, a file outside this process's root) has no place.
  if (out[0] != '/') return std::nullopt;
  // The kernel adds this ending to the path of a removed file, but a file can also really be named
  // that way. The link count tells them apart: at 0 the file is gone.
  if (out.ends_with(" (deleted)")) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_nlink == 0) return std::nullopt;
  }
  return out;
}

// `rest` serves a file that need not exist yet: a descriptor on "/m" with "new" is judged as
// "/m/new". A descriptor without a path is refused.
Status grant_gate_real(const Grants& grants, int fd, std::string_view rest) {
  std::optional<std::string> real = real_path_of(fd);
  if (!real) return err(kNotAllowedText);
  std::string& path = *real;
  if (!rest.empty()) {
    if (path != "/") path += '/';
    path.append(rest);
  }
  if (!path_allows(grants, path)) return err(kNotAllowedText);
  return {};
}

}  // namespace vt::files
