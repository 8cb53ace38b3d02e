/*
 * Decides which file on this computer counts as each engine's program and answers the page
 * commands about it. A search puts the path remembered in the conf file ahead of the known install
 * places, and the first candidate that passes the name and file check settles the answer. Pick and
 * forget change only that conf file, and the search reads it afresh each time, so a change shows
 * in the next find or list. The commands look the engine up first and then hand the disk work to
 * the blocking pool, carrying a copy of the search places and a pointer into the static engine
 * table.
 */
#include "engines/engine_table.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "common/text.h"
#include "engines/blocking_pool.h"
#include "engines/engines_conf.h"
#include "platform/folders.h"
#include "shell/async_runtime.h"

namespace vt::engines {
namespace {

namespace fs = std::filesystem;
using shell::Answer;
using shell::CommandResult;
using shell::Json;
using shell::OrderedJson;

constexpr std::string_view kUnknownEngine = "unknown_engine: no such engine";

// Where an install place hangs from.
enum class Root { System, Home, HomeUeFolders };
struct InstallPlace {
  // Has to equal an `EngineEntry::id`, or the place is never offered.
  std::string_view engine;
  Root root;
  // Written without a leading "/": joining an absolute path with `/` would throw away the root or
  // home in front of it.
  std::string_view rel;
};
// One table for every engine; tests point the roots at a fixture tree.
constexpr InstallPlace kInstallPlaces[] = {
    {"unreal", Root::HomeUeFolders, "Engine/Binaries/Linux/UnrealEditor"},
    {"unreal", Root::Home, "UnrealEngine/Engine/Binaries/Linux/UnrealEditor"},
    {"prusaslicer", Root::System, "usr/bin/prusa-slicer"},
    {"prusaslicer", Root::System, "usr/local/bin/prusa-slicer"},
    {"prusaslicer", Root::Home, ".local/bin/prusa-slicer"},
    {"orcaslicer", Root::System, "usr/bin/orca-slicer"},
    {"orcaslicer", Root::System, "usr/local/bin/orca-slicer"},
    {"orcaslicer", Root::Home, ".local/bin/orca-slicer"},
};

// The names in a folder, in descending byte order; nothing when it cannot be listed.
std::vector<std::string> names_descending(const fs::path& folder) {
  std::vector<std::string> out;
  // Closes the folder on every way out; the deleter is not called when opendir gave null.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) return out;
  while (dirent* e = ::readdir(dir.get())) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  // readdir promises no order, so the sort is what makes the result repeatable.
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

}  // namespace

// A decimal u32 of digits only, one optional leading "+", no overflow.
std::optional<std::uint32_t> u32_text(std::string_view s) {
  // Only one sign goes: "++5" still holds a "+" and fails the digit test below. A lone "+" becomes
  // empty and is refused too.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so `v` stays below 2^32 and the next times ten cannot overflow 64
    // bits. 4294967295 passes, 4294967296 does not.
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

const std::vector<EngineEntry>& engine_table() {
  // Built once and kept until the process ends, so pointers to its entries stay valid in tasks on
  // the pool. The two numbers are the lowest accepted version; the search reads them for the
  // "link" kind alone.
  static const std::vector<EngineEntry> table = {
      {"unreal", "Unreal Engine", {"unrealeditor"}, 5, 3, "link"},
      {"prusaslicer", "PrusaSlicer", {"prusa-slicer-console", "prusa-slicer", "prusaslicer"}, 0, 0, "slicer"},
      {"orcaslicer", "OrcaSlicer", {"orca-slicer", "orcaslicer"}, 0, 0, "slicer"},
  };
  return table;
}

// Exact, case-sensitive match; null for an unknown id, which the commands turn into their error
// before any disk work.
const EngineEntry* engine_by_id(std::string_view id) {
  for (const auto& e : engine_table())
    if (e.id == id) return &e;
  return nullptr;
}

SearchPlaces SearchPlaces::of_system() {
  SearchPlaces p;
  p.conf = engines_conf_path();
  p.home = platform::home_dir();
  return p;
}

std::vector<fs::path> install_candidates(const EngineEntry& entry, const SearchPlaces& places) {
  std::vector<fs::path> out;
  for (const auto& place : kInstallPlaces) {
    if (place.engine != entry.id) continue;
    switch (place.root) {
      case Root::System: out.push_back(places.root / place.rel); break;
      case Root::Home:
        if (places.home) out.push_back(*places.home / place.rel);
        break;
      case Root::HomeUeFolders: {
        if (!places.home) break;
        // Newest first by version number (UE_5.10 before UE_5.9); equal versions by name.
        std::vector<std::pair<std::pair<std::uint32_t, std::uint32_t>, std::string>> ue;
        // The version is parsed into plain numbers before the name is moved away. Files are not
        // told apart from folders here; a wrong one fails the later program check.
        for (auto& name : names_descending(*places.home))
          if (auto v = ue_folder_version(name)) ue.emplace_back(*v, std::move(name));
        // Stable, so names of equal version keep their descending byte order: UE_5.4.1 stays ahead
        // of UE_5.4, as both count as 5.4.
        std::stable_sort(ue.begin(), ue.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (const auto& [version, name] : ue) out.push_back(*places.home / name / place.rel);
        break;
      }
    }
  }
  return out;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> ue_folder_version(std::string_view name) {
  if (!name.starts_with("UE_")) return std::nullopt;
  name.remove_prefix(3);
  auto dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view minor = name.substr(dot + 1);
  // Cuts further parts: "UE_5.4.1" leaves "5.4.1", then "4.1", then "4". "UE_5.4-old" keeps
  // "4-old", which is no number, so the folder has no version.
  minor = minor.substr(0, minor.find('.'));
  auto ma = u32_text(name.substr(0, dot));
  auto mi = u32_text(minor);
  if (!ma || !mi) return std::nullopt;
  return std::pair{*ma, *mi};
}

bool program_name_matches(const EngineEntry& entry, std::string_view file_name) {
  std::string lower = text::ascii_lower(file_name);
  for (auto stem : entry.stems)
    if (lower == stem) return true;
  constexpr std::string_view kAppImage = ".appimage";
  if (!std::string_view(lower).ends_with(kAppImage)) return false;
  // A view into `lower`, which has to outlive it.
  std::string_view rest = std::string_view(lower).substr(0, lower.size() - kAppImage.size());
  for (auto stem : entry.stems) {
    if (rest == stem) return true;
    // The size test comes first so that the index is in range. "PrusaSlicer-2.7.AppImage" matches
    // through "prusaslicer" and "-", while "orca-slicer2.appimage" fails on the "2".
    if (rest.size() > stem.size() && rest.starts_with(stem) && (rest[stem.size()] == '-' || rest[stem.size()] == '_'))
      return true;
  }
  return false;
}

Result<fs::path> check_engine_program(const EngineEntry& entry, const fs::path& path) {
  // The name is judged before the disk is touched, so a wrong name gets this error even when the
  // file is missing.
  if (!program_name_matches(entry, path.filename().string()))
    return err("not_this_program: that file is not " + std::string(entry.label) + "'s program");
  // stat follows links: a link to a program passes under the link's own name, and the path is
  // returned unresolved.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return err("not_found: that file is not there");
  // The regular-file test is needed beside access, because X_OK on a folder only means it may be
  // entered.
  if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) return err("not_found: that is not a program file");
  return path;
}

EngineFound find_engine(const EngineEntry& entry, const SearchPlaces& places) {
  std::vector<fs::path> candidates;
  EnginesConf conf = read_engines_conf(places.conf);
  if (auto it = conf.find(std::string(entry.id)); it != conf.end()) candidates.emplace_back(it->second);
  for (auto& c : install_candidates(entry, places)) candidates.push_back(std::move(c));

  for (const auto& candidate : candidates) {
    auto checked = check_engine_program(entry, candidate);
    // A remembered program that has gone or lost its execute permission is passed over without an
    // error, and the install places get their turn.
    if (!checked) continue;
    EngineFound out;
    out.path = checked->string();
    if (entry.kind != "link") {
      out.found = true;
      out.why = "unknown_version";
      return out;
    }
    std::optional<std::pair<std::uint32_t, std::uint32_t>> version;
    // Climbs from the program to the nearest folder with a version: for
    // /home/u/UE_5.4/Engine/Binaries/Linux/UnrealEditor it tries four names without one, then
    // reads 5.4.
    for (fs::path p = *checked; !version; p = p.parent_path()) {
      version = ue_folder_version(p.filename().string());
      // The root is its own parent, so without this stop a path with no version folder would loop
      // forever.
      if (!p.has_relative_path() || p == p.parent_path()) break;
    }
    // An editor outside any UE_ folder, such as a source build, counts as found and is not held to
    // the minimum version.
    if (!version) {
      out.found = true;
      out.why = "unknown_version";
      return out;
    }
    out.version = std::to_string(version->first) + "." + std::to_string(version->second);
    // Pairs compare the major number first, then the minor as a number: against 5.3, 4.27 is too
    // old and 5.10 is not. Path and version stay filled in either way.
    bool too_old = *version < std::pair{entry.min_major, entry.min_minor};
    out.found = !too_old;
    out.why = too_old ? "too_old" : "";
    return out;
  }
  EngineFound none;
  none.why = "not_found";
  return none;
}

OrderedJson engine_info(const EngineEntry& entry, const EngineFound& found) {
  OrderedJson j = OrderedJson::object();
  j["id"] = entry.id;
  j["name"] = entry.label;
  j["kind"] = entry.kind;
  j["found"] = found.found;
  j["version"] = found.version;
  j["path"] = found.path;
  j["why"] = found.why;
  return j;
}

CommandResult vt_engine_list(const SearchPlaces& places) {
  // `places` is captured by copy, so the task does not lean on the caller's reference.
  return on_blocking_pool([places]() -> CommandResult {
    OrderedJson list = OrderedJson::array();
    for (const auto& entry : engine_table()) list.push_back(engine_info(entry, find_engine(entry, places)));
    return Answer(std::move(list));
  });
}

CommandResult vt_engine_find(const SearchPlaces& places, const std::string& engine) {
  const EngineEntry* entry = engine_by_id(engine);
  if (!entry) return err(std::string(kUnknownEngine));
  return on_blocking_pool(
      [places, entry]() -> CommandResult { return Answer(engine_info(*entry, find_engine(*entry, places))); });
}

CommandResult vt_engine_pick(const SearchPlaces& places, const std::string& window, const std::string& engine,
                             const files::DialogRunner& run) {
  const EngineEntry* entry = engine_by_id(engine);
  if (!entry) return err(std::string(kUnknownEngine));
  platform::FileDialog dialog;
  dialog.kind = platform::DialogKind::OpenFile;
  dialog.parent = window;
  dialog.title = "Find " + std::string(entry->label);
  auto picked = files::pick_one_absolute(run, dialog);
  if (!picked) return std::move(picked).take_error();
  // Two layers: the outer result is a dialog failure, the inner optional is empty when nothing was
  // picked. Nothing is saved in either case.
  if (!*picked) return Answer(Json(nullptr));
  return on_blocking_pool([places, entry, path = std::move(**picked)]() -> CommandResult {
    // Checked before saving, so a refused file leaves the earlier choice in place.
    auto checked = check_engine_program(*entry, path);
    if (!checked) return std::move(checked).take_error();
    std::string remembered = checked->string();
    auto saved = change_engines_conf(
        places.conf, [&](EnginesConf& conf) { conf[std::string(entry->id)] = remembered; }, /*text_first=*/true);
    if (!saved) return std::move(saved).take_error();
    // Searches again instead of answering from `path`: the new entry is now the first candidate,
    // and version and `why` come out as in the other commands. A too old editor is therefore
    // remembered, but reported as not found.
    return Answer(engine_info(*entry, find_engine(*entry, places)));
  });
}

CommandResult vt_engine_forget(const SearchPlaces& places, const std::string& engine) {
  const EngineEntry* entry = engine_by_id(engine);
  if (!entry) return err(std::string(kUnknownEngine));
  return on_blocking_pool([places, entry]() -> CommandResult {
    // Erasing an absent key is no error, so forgetting twice also answers null. The install places
    // can still turn up the engine afterwards.
    auto saved = change_engines_conf(places.conf, [&](EnginesConf& conf) { conf.erase(std::string(entry->id)); });
    if (!saved) return std::move(saved).take_error();
    return Answer(Json(nullptr));
  });
}

}  // namespace vt::engines
