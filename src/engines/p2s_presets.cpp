/*
 * Turns a chain of inheriting preset files into flat JSON files and builds the slicer's argument
 * list around them. p2s_presets drives the work: for the machine, the process and the filament in
 * turn, resolve_preset reads a preset and its ancestors, and apply_overrides writes the merged
 * keys out as one object. Values are never decoded on the way; scan_members only finds where each
 * one begins and ends, so they come out as they were read. Nothing is kept between calls, and the
 * first failure ends the call with its error text. bbl_profile_dir stands apart and finds a folder
 * that p2s_presets can be given.
 */
#include "engines/p2s_presets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <system_error>

#include "common/text.h"
#include "common/unique_fd.h"

namespace vt::engines {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoPresets = "no_profile: this OrcaSlicer has no Bambu Lab presets";
constexpr std::string_view kPresetNotPlain = "invalid: a preset name is not plain";
// Covers each fault in the text that scan_members finds; a file that cannot be opened gets the
// no_profile text from resolve_preset instead.
constexpr std::string_view kUnreadable = "invalid: a preset file could not be read";
constexpr std::string_view kTooDeep = "invalid: a preset inherits too deeply";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_space(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The error_code form does not throw, so a path that is missing or cannot be examined simply
// counts as no folder.
bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// A regular file's whole text; none when it cannot be opened or read. Never waits on a FIFO.
std::optional<std::string> read_text(const fs::path& p) {
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  // The check is made on the open descriptor, so the file tested is the very file read below.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// From an opening double quote at `i`: the index of its closing quote, or npos. A backslash
// makes the following byte part of the string.
std::size_t string_end(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') ++i;
    else if (t[i] == '"') return i;
  }
  return std::string_view::npos;
}

// The members of the object a preset file holds, in file order.
Result<PresetKeys> scan_members(std::string_view t) {
  std::size_t i = 0;
  auto skip = [&] {
    while (i < t.size() && is_space(t[i])) ++i;
  };
  skip();
  if (i == t.size() || t[i] != '{') return err(std::string(kUnreadable));
  ++i;
  PresetKeys pairs;
  while (true) {
    skip();
    if (i == t.size()) return err(std::string(kUnreadable));
    // Commas are skipped wherever a key may start, so a trailing or doubled comma is accepted.
    if (t[i] == ',') {
      ++i;
      continue;
    }
    // Text after the closing brace is not looked at.
    if (t[i] == '}') return pairs;
    if (t[i] != '"') return err(std::string(kUnreadable));
    std::size_t close = string_end(t, i);
    if (close == std::string_view::npos) return err(std::string(kUnreadable));
    std::string key(t.substr(i + 1, close - i - 1));
    i = close + 1;
    skip();
    if (i == t.size() || t[i] != ':') return err(std::string(kUnreadable));
    ++i;
    skip();
    const std::size_t from = i;
    std::size_t depth = 0;
    while (true) {
      if (i == t.size()) return err(std::string(kUnreadable));
      char c = t[i];
      // Only a comma or brace outside all nesting ends the value: in ["a","b"], the inner comma is
      // met at depth 1 and passed over. The ending character is left for the outer loop to handle.
      if (depth == 0 && (c == ',' || c == '}')) break;
      // Strings are jumped whole, so a comma or bracket inside one neither ends the value nor
      // changes the depth.
      if (c == '"') {
        i = string_end(t, i);
        if (i == std::string_view::npos) return err(std::string(kUnreadable));
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if ((c == ']' || c == '}') && depth > 0) {
        --depth;
      }
      ++i;
    }
    pairs.emplace_back(std::move(key), std::string(trim_space(t.substr(from, i - from))));
  }
}

std::string strip_quotes(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

}  // namespace

Result<fs::path> bbl_profile_dir(const fs::path& program) {
  auto beside = [](const fs::path& file) -> std::vector<fs::path> {
    // A bare program name has an empty parent path, so the current folder stands in for it.
    fs::path base = file.parent_path();
    if (base.empty()) base = ".";
    return {base / "resources/profiles/BBL", base / "../Resources/profiles/BBL",
            base / "../share/OrcaSlicer/profiles/BBL"};
  };
  std::vector<fs::path> tries = beside(program);
  tries.emplace_back("/usr/share/OrcaSlicer/profiles/BBL");
  std::error_code ec;
  if (fs::is_symlink(program, ec)) {
    // An unpacked release linked into a bin folder keeps its presets beside the real program.
    fs::path target = fs::canonical(program, ec);
    // A link whose target cannot be resolved adds no candidates; the earlier ones are still tried.
    if (!ec) {
      auto more = beside(target);
      tries.insert(tries.end(), more.begin(), more.end());
    }
  }
  for (const auto& p : tries)
    if (is_folder(p)) return p;
  return err(std::string(kNoPresets));
}

Result<PresetKeys> resolve_preset(const fs::path& folder, std::string_view name) {
  PresetKeys keys;
  std::set<std::string> seen;
  std::size_t files_read = 0;
  std::string current(name);
  while (true) {
    // Before anything is opened: a name may not leave the folder.
    if (current.find_first_of("/\\") != std::string::npos || current.find("..") != std::string::npos)
      return err(std::string(kPresetNotPlain));
    std::optional<std::string> text;
    // The path is opened as a C string, which would end at a NUL and name another file; such a
    // name is left unread and reported as missing.
    if (current.find('\0') == std::string::npos) text = read_text(folder / (current + ".json"));
    if (!text || !text::valid_utf8(*text)) return err("no_profile: this OrcaSlicer has no preset " + current);
    auto pairs = scan_members(*text);
    if (!pairs) return std::move(pairs).take_error();
    ++files_read;

    std::optional<std::string> parent;
    // The parent is taken before the loop below moves the pairs out. Only the first "inherits" of
    // a file counts, and an empty one ends the chain.
    for (const auto& [k, v] : *pairs) {
      if (k == "inherits") {
        std::string p = strip_quotes(v);
        if (!p.empty()) parent = std::move(p);
        break;
      }
    }
    // The first value met for a key wins. If the child has wall_loops "3" and its parent "2", the
    // child's pair is already in seen, so the parent's is dropped.
    for (auto& pair : *pairs) {
      if (seen.insert(pair.first).second) keys.push_back(std::move(pair));
    }
    if (!parent) break;
    // This also ends a chain that loops back on itself: after 12 files, a further parent is
    // refused.
    if (files_read == kMaxPresetChain) return err(std::string(kTooDeep));
    current = std::move(*parent);
  }
  std::erase_if(keys, [](const auto& p) { return p.first == "inherits"; });
  return keys;
}

// Values are written raw, so an override must already be valid JSON, with its own quotes if it is
// a string. No keys at all give "{}".
std::string apply_overrides(PresetKeys keys, const std::vector<std::pair<std::string, std::string>>& overrides) {
  for (const auto& [k, v] : overrides) {
    bool placed = false;
    for (auto& have : keys)
      if (have.first == k) {
        have.second = v;
        placed = true;
        break;
      }
    if (!placed) keys.emplace_back(k, v);
  }
  std::string out = "{";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ',';
    out += json_quote(keys[i].first);
    out += ':';
    out += keys[i].second;
  }
  return out + "}";
}

std::string_view p2s_process_name(double layer) {
  if (layer <= 0.14) return "0.12mm High Quality @BBL P2S";
  if (layer <= 0.22) return "0.20mm Standard @BBL P2S";
  return "0.24mm Standard @BBL P2S";
}

Result<SlicerInputs> p2s_presets(const SlicerSettings& s, const fs::path& bbl) {
  auto machine = resolve_preset(bbl / "machine", "Bambu Lab P2S 0.4 nozzle");
  if (!machine) return std::move(machine).take_error();
  auto process = resolve_preset(bbl / "process", p2s_process_name(s.layer));
  if (!process) return std::move(process).take_error();
  auto filament = resolve_preset(bbl / "filament", "Generic " + material_upper(s) + " @BBL P2S");
  if (!filament) return std::move(filament).take_error();

  // Adds the quotes that apply_overrides does not: an infill of 15 becomes "15%" with its quotes
  // as part of the value.
  auto quoted = [](std::string v) { return "\"" + v + "\""; };
  const std::vector<std::pair<std::string, std::string>> process_overrides = {
      {"wall_loops", quoted(std::to_string(s.walls))},
      {"top_shell_layers", quoted(std::to_string(s.top))},
      {"bottom_shell_layers", quoted(std::to_string(s.bottom))},
      {"sparse_infill_density", quoted(std::to_string(s.infill) + "%")},
      {"enable_support", quoted(s.supports ? "1" : "0")},
      {"skirt_loops", quoted(s.skirt ? "1" : "0")},
  };
  SlicerInputs in;
  // These names are repeated in the load arguments below and must change together with them.
  in.files = {{"vt-machine.json", apply_overrides(std::move(*machine), {})},
              {"vt-process.json", apply_overrides(std::move(*process), process_overrides)},
              {"vt-filament.json", apply_overrides(std::move(*filament), {})}};
  in.args = {"--load-settings", "vt-machine.json;vt-process.json", "--load-filaments", "vt-filament.json",
             "--slice", "0", "--arrange", "0", "--orient", "0", "--outputdir", "out", "--export-3mf",
             "plate.gcode.3mf", "plate.stl"};
  // Joins the --outputdir folder and the --export-3mf name given above, so it must follow any
  // change to either.
  in.result = "out/plate.gcode.3mf";
  return in;
}

}  // namespace vt::engines
