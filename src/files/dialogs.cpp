/*
 * Turns the JSON options of a dialog command into a native file dialog, shows it through a
 * DialogRunner and registers the pick with the grants before answering. read_dialog_opts checks
 * the options, dialog_from_opts builds the dialog, and the vt_ commands run it, grant and answer.
 * The small readers return nothing on success and the reason on failure, which read_dialog_opts
 * wraps into the argument error. pick_one_absolute grants nothing and leaves the path to its
 * caller.
 */
#include "files/dialogs.h"

#include <exception>
#include <filesystem>

#include "files/grants.h"
#include "shell/async_runtime.h"
#include "shell/dispatcher.h"

namespace vt::files {
namespace {

using shell::Json;
using ArgType = shell::commands::ArgType;

std::optional<std::string> text_field(const Json& v, std::string& into) {
  if (auto why = shell::conversion_error(ArgType::Text, v)) return why;
  into = v.get<std::string>();
  return std::nullopt;
}

// Null clears the value, leaving the same state as an absent key. The text goes through a local
// string first, so a wrong type leaves `into` as it was.
std::optional<std::string> optional_text(const Json& v, std::optional<std::string>& into) {
  if (v.is_null()) {
    into.reset();
    return std::nullopt;
  }
  std::string s;
  if (auto why = text_field(v, s)) return why;
  into = std::move(s);
  return std::nullopt;
}

std::optional<std::string> read_filter(const Json& v, Filter& out) {
  const char* fields[] = {"name", "extensions"};
  // Both accepted shapes end up as two pointers into `v`, so the checks below are written once:
  // ["Images", ["png"]] reads the same as {"name": "Images", "extensions": ["png"]}. Unlike the
  // dialog options, neither part may be missing; other keys of an object are ignored.
  const Json* values[2] = {nullptr, nullptr};
  if (v.is_array()) {
    if (v.size() > 2) return "invalid length " + std::to_string(v.size()) + ", expected fewer elements in array";
    if (v.size() < 2)
      return "invalid length " + std::to_string(v.size()) + ", expected struct Filter with 2 elements";
    values[0] = &v[0];
    values[1] = &v[1];
  } else if (v.is_object()) {
    for (int i = 0; i < 2; ++i) {
      auto it = v.find(fields[i]);
      if (it == v.end()) return std::string("missing field `") + fields[i] + "`";
      values[i] = &*it;
    }
  } else {
    return shell::conversion_error(ArgType::Record, v, "Filter");
  }
  if (auto why = text_field(*values[0], out.name)) return why;
  // The loop below takes every element as text on the strength of this check, so it has to come
  // first.
  if (auto why = shell::conversion_error(ArgType::TextList, *values[1])) return why;
  out.extensions.clear();
  for (const Json& e : *values[1]) out.extensions.push_back(e.get<std::string>());
  return std::nullopt;
}

// `index` is both the position in the array form and the place in kKeys of read_dialog_opts; a
// change of order must be made in both.
std::optional<std::string> read_field(std::size_t index, const Json& v, DialogOpts& out) {
  switch (index) {
    case 0:
      if (auto why = shell::conversion_error(ArgType::Bool, v)) return why;
      out.multiple = v.get<bool>();
      return std::nullopt;
    case 1: {
      if (auto why = shell::conversion_error(ArgType::List, v)) return why;
      out.filters.clear();
      for (const Json& f : v) {
        Filter filter;
        if (auto why = read_filter(f, filter)) return why;
        out.filters.push_back(std::move(filter));
      }
      return std::nullopt;
    }
    case 2: return optional_text(v, out.title);
    default: return optional_text(v, out.default_path);
  }
}

// The native dialogs answer paths as the file system gives them; the first one is the choice
// of a single-answer dialog.
std::optional<std::string> single(const platform::DialogResult& r) {
  if (!r || r->empty()) return std::nullopt;
  return r->front();
}

}  // namespace

Result<DialogOpts> read_dialog_opts(std::string_view command, const Json& value) {
  static constexpr const char* kKeys[] = {"multiple", "filters", "title", "defaultPath"};
  DialogOpts out;
  auto fail = [&](const std::string& why) { return err(shell::invalid_args_text(command, "opts", why)); };
  if (value.is_array()) {
    if (value.size() > 4)
      return fail("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    // A short array leaves the remaining options at their defaults: [true] sets only `multiple`.
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto why = read_field(i, value[i], out)) return fail(*why);
    return out;
  }
  if (!value.is_object()) return fail(*shell::conversion_error(ArgType::Record, value, "DialogOpts"));
  // Walks the known keys, not the object, so unknown keys pass unnoticed and, of several wrong
  // values, the first in kKeys order is the one reported.
  for (std::size_t i = 0; i < 4; ++i) {
    auto it = value.find(kKeys[i]);
    if (it == value.end()) continue;
    if (auto why = read_field(i, *it, out)) return fail(*why);
  }
  return out;
}

// `multiple` and `default_path` are not used here: the caller expresses the first through `kind`,
// and only vt_save_dialog applies the second.
platform::FileDialog dialog_from_opts(const DialogOpts& opts, const std::string& window, platform::DialogKind kind) {
  platform::FileDialog d;
  d.kind = kind;
  d.parent = window;
  d.title = opts.title;
  for (const auto& f : opts.filters) {
    platform::FileFilter filter{f.name, {}};
    for (const auto& ext : f.extensions) {
      // The view drops dots without touching the options: ".tar.gz" becomes "tar.gz", while "."
      // becomes empty and is skipped.
      std::string_view e = ext;
      while (e.starts_with('.')) e.remove_prefix(1);
      if (!e.empty()) filter.extensions.emplace_back(e);
    }
    if (!filter.extensions.empty()) d.filters.push_back(std::move(filter));
  }
  return d;
}

DialogRunner native_dialog_runner() {
  return [](const platform::FileDialog& d) {
    // The job captures a copy of the dialog, so it does not depend on the caller's reference while
    // it runs on another thread.
    return async_rt::run_blocking([d] { return platform::run_file_dialog(d); });
  };
}

Result<std::optional<std::string>> pick_one_absolute(const DialogRunner& run, const platform::FileDialog& dialog) {
  platform::DialogResult picked;
  try {
    picked = run(dialog);
  } catch (const std::exception& e) {
    return err(e.what());
  }
  // The emptiness tests must precede each front(), which is undefined on an empty list or string.
  // "/srv/a" is returned, "srv/a" counts as no pick.
  if (!picked || picked->empty() || picked->front().empty() || picked->front().front() != '/')
    return std::optional<std::string>{};
  return std::optional<std::string>(std::move(picked->front()));
}

shell::CommandResult vt_open_dialog(Grants& grants, const std::string& window, const DialogOpts& opts,
                                    const DialogRunner& run) {
  auto kind = opts.multiple ? platform::DialogKind::OpenFiles : platform::DialogKind::OpenFile;
  platform::DialogResult picked = run(dialog_from_opts(opts, window, kind));
  // Only a missing result answers null; an empty list goes out as []. The answer is a list even
  // when `multiple` is off.
  if (!picked) return shell::Answer(Json(nullptr));
  for (const auto& p : *picked) grant_opened_file(grants, p);
  return shell::Answer(Json(*picked));
}

shell::CommandResult vt_save_dialog(Grants& grants, const std::string& window, const DialogOpts& opts,
                                    const DialogRunner& run) {
  platform::FileDialog d = dialog_from_opts(opts, window, platform::DialogKind::SaveFile);
  if (opts.default_path && !opts.default_path->empty()) {
    // A trailing separator does not make the last component a folder of its own.
    std::string_view text = *opts.default_path;
    while (text.size() > 1 && text.ends_with('/')) text.remove_suffix(1);
    // With the separator cut, "/data/docs/" gives start folder "/data" and file name "docs";
    // uncut, the file name would be empty. A lone "/" is kept and has no file name.
    std::filesystem::path given(text);
    // Only a place the page may already reach is shown; any other is no business of the page.
    if (opts.default_path->starts_with('/') && grant_allows(grants, *opts.default_path) && given.has_parent_path())
      d.start_folder = given.parent_path().string();
    // The name is proposed even when the folder was refused above: an ungranted "/data/a.txt"
    // still offers "a.txt", without a start folder.
    if (given.has_filename()) d.file_name = given.filename().string();
  }
  auto chosen = single(run(d));
  if (!chosen) return shell::Answer(Json(nullptr));
  grant_file(grants, *chosen);
  return shell::Answer(Json(*chosen));
}

shell::CommandResult vt_open_folder_dialog(Grants& grants, const std::string& window, const DialogOpts& opts,
                                           const DialogRunner& run) {
  // An empty list counts as cancelled here, through single(), unlike in vt_open_dialog.
  auto chosen = single(run(dialog_from_opts(opts, window, platform::DialogKind::PickFolder)));
  if (!chosen) return shell::Answer(Json(nullptr));
  grant_folder(grants, *chosen);
  return shell::Answer(Json(*chosen));
}

}  // namespace vt::files
