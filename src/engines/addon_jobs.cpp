/*
 * Starts an add-on's program as a background job at a page's call. vt_engine_addon_start checks
 * the declaration and settings, finds the program, obtains consent and reads the package, and each
 * step returns its error at once, so no job folder exists until these have passed. It then fills a
 * new folder, registers the job and hands the run to a thread. The settings reach the program by
 * two routes: the job file, and the placeholders in its arguments.
 */
#include "engines/addon_jobs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "engines/blocking_pool.h"
#include "engines/engine_table.h"
#include "engines/engines_conf.h"
#include "engines/job_runner.h"
#include "engines/nofollow_tree.h"
#include "engines/slicer_settings.h"
#include "engines/system_text.h"
#include "shell/raw_body.h"

namespace vt::engines {
namespace {

namespace fs = std::filesystem;
using shell::Answer;
using shell::Call;
using shell::CommandResult;
using shell::Json;

// Both ends of the range are allowed, and `name` goes into the error text.
Result<std::uint32_t> bounded(std::string_view name, std::string_view text, std::uint32_t lo, std::uint32_t hi) {
  auto v = u32_text(text);
  if (!v) return err("invalid: " + std::string(name) + " is not a number");
  if (*v < lo || *v > hi)
    return err("invalid: " + std::string(name) + " must be " + std::to_string(lo) + " to " + std::to_string(hi));
  return *v;
}

Result<std::array<std::uint32_t, 3>> frames_setting(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Empty parts are kept, so "1,10,24," gives four parts and fails the count below, and an empty
  // text gives one.
  for (;;) {
    auto comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 3) return err("invalid: frames must be first,last,fps");
  auto first = bounded("first frame", parts[0], 0, 1000000);
  if (!first) return std::move(first).take_error();
  auto last = bounded("last frame", parts[1], 0, 1000000);
  if (!last) return std::move(last).take_error();
  auto fps = bounded("fps", parts[2], 1, 240);
  if (!fps) return std::move(fps).take_error();
  // The order is tested first because the unsigned difference would wrap when last is below first.
  // The limit is on the difference: 0 to 100000 passes, though that is 100001 frames.
  if (*last < *first || *last - *first > 100000) return err("invalid: the frame range is wrong");
  return std::array<std::uint32_t, 3>{*first, *last, *fps};
}

// The package as bytes where they lie (a raw body) or decoded from its JSON form.
struct PackageBytes {
  std::optional<Bytes> decoded;
  // Views either the call's body or `decoded`, so the call must outlive it in the first case and
  // this struct in the second. A copy of the struct would still view the original's buffer.
  std::span<const std::uint8_t> bytes;
};
std::optional<PackageBytes> package_of(const Call& call) {
  PackageBytes p;
  if (call.raw) {
    p.bytes = call.body;
    return p;
  }
  p.decoded = shell::body_bytes(call);
  if (!p.decoded) return std::nullopt;
  p.bytes = *p.decoded;
  return p;
}

}  // namespace

Result<RenderSettings> parse_render_settings(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Starts from the defaults, so a setting that is not named keeps its default, and a repeated key
  // takes its last value.
  RenderSettings s;
  for (const auto& [key, text] : pairs) {
    if (key == "width" || key == "height") {
      auto v = bounded(key, text, 1, 16384);
      if (!v) return std::move(v).take_error();
      (key == "width" ? s.width : s.height) = *v;
    } else if (key == "samples") {
      auto v = bounded(key, text, 1, 4096);
      if (!v) return std::move(v).take_error();
      s.samples = *v;
    } else if (key == "engine") {
      if (text != "cycles" && text != "eevee") return err("invalid: engine must be cycles or eevee");
      s.engine = text;
    } else if (key == "device") {
      if (text != "cpu" && text != "gpu") return err("invalid: device must be cpu or gpu");
      s.device = text;
    } else if (key == "denoise") {
      if (text == "true" || text == "1") s.denoise = true;
      else if (text == "false" || text == "0") s.denoise = false;
      else return err("invalid: denoise must be true or false");
    } else if (key == "format") {
      if (text != "png" && text != "exr") return err("invalid: format must be png or exr");
      s.format = text;
    } else if (key == "frames") {
      auto f = frames_setting(text);
      if (!f) return std::move(f).take_error();
      s.frames = *f;
    } else {
      return err("invalid: " + key + " is not a setting of this engine");
    }
  }
  // Checked after the loop because the two sides arrive as separate pairs and either may still be
  // the default. Each may reach 16384, but not both at once: 16384 by 4096 is exactly the limit
  // and passes, 16384 by 4097 does not.
  if (std::uint64_t{s.width} * s.height > std::uint64_t{8192} * 8192) return err("invalid: the picture is too big");
  return s;
}

// The engine, device and format words are checked only in parse_render_settings, so settings
// filled in any other way must keep to the same words to give valid JSON.
std::string write_job_file(const RenderSettings& s) {
  // An unset range stays null; frames 1, 10 and 24 become [1,10,24].
  std::string frames = "null";
  if (s.frames)
    frames = "[" + std::to_string((*s.frames)[0]) + "," + std::to_string((*s.frames)[1]) + "," +
             std::to_string((*s.frames)[2]) + "]";
  // The values are fixed words and numbers: nothing here needs escaping.
  return R"({"format":"veltrane-engine-job-1","engine":")" + s.engine + R"(","samples":)" +
         std::to_string(s.samples) + R"(,"device":")" + s.device + R"(","denoise":)" + (s.denoise ? "true" : "false") +
         R"(,"output":")" + s.format + R"(","width":)" + std::to_string(s.width) + R"(,"height":)" +
         std::to_string(s.height) + R"(,"frames":)" + frames + R"(,"manifest":")" + std::string(kRenderManifest) +
         R"(","out":"out"})";
}

Status unpack_package(const fs::path& folder, const std::vector<PackageEntry>& entries) {
  if (std::none_of(entries.begin(), entries.end(), [](const PackageEntry& e) { return e.name == kRenderManifest; }))
    return err("no_manifest: the package has no manifest");
  auto dir = open_folder_nofollow(folder);
  if (!dir) return err("job_failed: " + dir.error());
  for (const auto& e : entries) {
    // Each entry is reached from the open folder's descriptor, and the modes 0700 and 0600 keep
    // folders and files to their owner. A failure stops here with the earlier entries already
    // written; the caller removes the folder.
    auto parent = enter_parent_folders(dir->get(), e.name, true, 0700);
    if (!parent) return err("job_failed: " + parent.error());
    if (auto st = write_new_file(parent->get(), last_part(e.name), e.bytes, 0600); !st)
      return err("job_failed: " + st.error());
  }
  return {};
}

std::vector<std::string> expand_addon_args(const AddonDeclaration& decl, const fs::path& folder,
                                           const RenderSettings& settings) {
  std::vector<std::string> out;
  const std::string base = folder.string() + "/";
  for (const auto& a : decl.args) {
    // A placeholder counts only as a whole argument: "{width}" becomes "1920", but "w={width}"
    // would be copied as it is. Each argument yields exactly one, so a folder path with spaces
    // stays in one piece.
    if (a == "{script}") out.push_back(base + decl.script);
    else if (a == "{job}") out.push_back(base + std::string(kAddonJobFile));
    else if (a == "{manifest}") out.push_back(base + std::string(kRenderManifest));
    else if (a == "{out}") out.push_back(base + "out");
    else if (a == "{width}") out.push_back(std::to_string(settings.width));
    else if (a == "{height}") out.push_back(std::to_string(settings.height));
    else if (a == "{samples}") out.push_back(std::to_string(settings.samples));
    else out.push_back(a);
  }
  return out;
}

CommandResult vt_engine_addon_start(EngineJobs& jobs, const Call& call, const AddonStart& start) {
  auto request = read_addon_header(call);
  if (!request) return std::move(request).take_error();
  auto decl = check_addon_declaration(*request);
  if (!decl) return std::move(decl).take_error();
  const std::string display = addon_display_name(*request, decl->addon);

  static const Json kNoSettings = Json::object();
  const Json& settings_json = request->is_object() && request->contains("settings") ? (*request)["settings"] : kNoSettings;
  auto settings = parse_render_settings(settings_pairs(settings_json));
  if (!settings) return std::move(settings).take_error();

  auto package = package_of(call);
  if (!package) return err("invalid: expected the package");

  // The lookup and the consent box wait on the disk and on the person.
  auto found = on_blocking_pool([&]() -> Result<AddonFound> {
    auto program = find_addon_program(*decl, start.places);
    if (!program) return err("not_found: the program is not on this computer");
    // Consent is filed under the add-on's id together with the program's name, so another program
    // of the same add-on asks again. Only the presence of the key matters, not its value. A
    // refusal is not stored, so the next start asks once more.
    const std::string key = addon_allow_key(decl->addon, program->name);
    if (read_engines_conf(start.places.conf).contains(key)) return std::move(*program);
    if (!ask_addon_consent(start.ask, display, decl->addon, program->name))
      return err("not_allowed: you did not allow this add-on to run that program");
    // The consent must be stored before anything runs: when saving fails, the start ends with that
    // error although the person agreed.
    auto saved = change_engines_conf(start.places.conf, [&](EnginesConf& conf) { conf[key] = "allowed"; });
    if (!saved) return std::move(saved).take_error();
    return std::move(*program);
  });
  if (!found) return std::move(found).take_error();

  auto entries = read_package(package->bytes);
  if (!entries) return std::move(entries).take_error();
  // The declared script must be an entry with exactly this name. Checking it here means a package
  // without it never gets a job folder; the manifest is checked later, in unpack_package.
  if (std::none_of(entries->begin(), entries->end(), [&](const PackageEntry& e) { return e.name == decl->script; }))
    return err("no_script: the package does not hold the add-on's script");

  auto folder = new_job_folder(start.temp_root);
  if (!folder) return std::move(folder).take_error();
  // Gathering the steps in one lambda brings every failure out at a single place, where the
  // half-filled folder is removed. The package goes in first and the job file last, so the shell's
  // description is the one that remains.
  auto written = [&]() -> Status {
    if (auto st = unpack_package(*folder, *entries); !st) return st;
    auto dir = open_folder_nofollow(*folder);
    if (!dir) return err("job_failed: " + dir.error());
    // A package entry of that name gives way to the shell's own file.
    const std::string name(kAddonJobFile);
    // ENOENT is the ordinary case of a package without such an entry. If the package made a folder
    // of that name, unlinkat without flags fails and the start ends as job_failed.
    if (::unlinkat(dir->get(), name.c_str(), 0) != 0 && errno != ENOENT) return err("job_failed: " + system_text(errno));
    if (auto st = write_new_file(dir->get(), name, write_job_file(*settings), 0600); !st)
      return err("job_failed: " + st.error());
    return {};
  }();
  if (!written) {
    remove_job_folder(*folder);
    return std::move(written).take_error();
  }

  auto args = expand_addon_args(*decl, *folder, *settings);
  auto [id, job] = jobs.register_job(*folder);
  // The lambda holds its own copies of the path, arguments, limit and options and of the job
  // handle, because this function returns the id while the program may still be running, and by
  // then its locals and the caller's `start` may be gone.
  start_job_thread(*job, [program = found->path, args = std::move(args), job = job, limit = start.limit_seconds,
                          opts = start.run] { run_job(program, args, *job, limit, opts); });
  return Answer(Json(id));
}

}  // namespace vt::engines
