#pragma once
// File and folder grants: which paths a page may reach, kept in grants.json.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vt::files {

inline constexpr std::size_t kMaxFileGrants = 1000;
inline constexpr std::size_t kMaxFolderGrants = 100;

inline constexpr const char* kNotAllowedText =
    "not_allowed: the app can reach only files you opened or saved, or folders you chose";

// A tablet document grant; `uri` and `name` are kept and written back but never checked.
struct DocGrant {
  std::string key;  // hexadecimal digits naming one document
  std::string uri;
  std::string name;
  bool dir = false;  // the document is a folder whose inner paths may be reached
  bool operator==(const DocGrant&) const = default;
};

struct GrantList {
  std::vector<std::string> files;  // path keys, newest first
  std::vector<std::string> dirs;   // path keys, newest first
  std::vector<DocGrant> docs;      // in stored order
  bool operator==(const GrantList&) const = default;
};

// Strict: `files` and `dirs` required; a known key twice or of the wrong type, or trailing
// text, fails the whole input. Entries are taken as stored, neither re-keyed nor cut.
Result<GrantList> parse_grant_list(std::string_view bytes);
// The bytes of grants.json: compact, keys in declared order, `docs` only when not empty.
std::string encode_grant_list(const GrantList& list);

class Grants {
 public:
  static constexpr const char* kStateName = "Grants";

  // `store` is the path of grants.json; without one nothing is ever written.
  Grants(std::optional<std::filesystem::path> store, GrantList list);
  // Reads `store` at start; a missing, unreadable or invalid file gives no grants, and the
  // file stays as it is until the next grant replaces it.
  static std::shared_ptr<Grants> load(std::optional<std::filesystem::path> store);
  // The same from the file's bytes as already read (none: missing or unreadable).
  static std::shared_ptr<Grants> load(std::optional<std::filesystem::path> store, const std::optional<std::string>& bytes);

  const std::optional<std::filesystem::path>& store() const { return store_; }
  GrantList snapshot() const;

  // Runs `change` under the lock; when it answers true the list is saved, still under the lock,
  // so writes of grants.json never interleave. For merges such as the carry-over's.
  void update(const std::function<bool(GrantList&)>& change);
  // Reads the list under the lock.
  bool inspect(const std::function<bool(const GrantList&)>& check) const;

 private:
  std::optional<std::filesystem::path> store_;
  mutable std::mutex mu_;
  GrantList list_;
};

// Writes `list` to the store (0600, in a 0700 folder when it makes one) through the atomic write; no store: nothing happens. Failures are
// answered but the granting operations ignore them.
Status save_grants(const Grants& grants, const GrantList& list);

// The granting operations never report anything: a path without a key changes nothing and a
// failed save keeps the change in memory. When the path leads through a link, the place it
// really leads to is granted too, since the file commands check where a file really is.
void grant_file(Grants& grants, std::string_view path);
void grant_folder(Grants& grants, std::string_view path);
// A file the person opened; a sheet-set file (".vtsheets") grants its folder too.
void grant_opened_file(Grants& grants, std::string_view path);

bool grant_allows(const Grants& grants, std::string_view path);
// The path a command may use, unchanged, or the not_allowed refusal.
Result<std::string> grant_gate(const Grants& grants, std::string_view path);

// Where an open descriptor really is, as the kernel names it; none for a descriptor that has
// no path in this file system view (or one whose file was removed).
std::optional<std::string> real_path_of(int fd);
// The gate for an open descriptor: its real path, with `rest` (a relative path) below it when
// given, must be granted; otherwise the same not_allowed refusal.
Status grant_gate_real(const Grants& grants, int fd, std::string_view rest = {});

}  // namespace vt::files
