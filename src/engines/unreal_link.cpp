/*
 * Remembers one Unreal project folder in the engines conf and copies scene packages into it.
 * Picking checks the folder before saving it; sending reads it back and checks package and project
 * before anything is written. Package entries go to a temporary file first and are then renamed to
 * their own path, so a program reading along meets the old file or the whole new one. The two USD
 * layers come last, once the scene they compose is in place.
 */
#include "engines/unreal_link.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>

#include "engines/blocking_pool.h"
#include "engines/engines_conf.h"
#include "engines/nofollow_tree.h"
#include "engines/package_reader.h"
#include "engines/system_text.h"
#include "shell/raw_body.h"

namespace vt::engines {
namespace {

namespace fs = std::filesystem;
using shell::Answer;
using shell::Call;
using shell::CommandResult;
using shell::Json;


// Makes a layer unless a file of that name is there; an existing name (a link included) is
// the person's and stays.
Status write_layer_once(int dir, const std::string& name, const std::string& text) {
  auto st = write_new_file(dir, name, text, kFileMode);
  if (st) return {};
  // The write comes first and the look second, so nothing can change between a check and the
  // write. A failure with the name present counts as done, and AT_SYMLINK_NOFOLLOW lets a link
  // without a target count as present too.
  struct stat s {};
  if (::fstatat(dir, name.c_str(), &s, AT_SYMLINK_NOFOLLOW) == 0) return {};
  return err("job_failed: " + st.error());
}

}  // namespace

Status check_unreal_project(const fs::path& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) return err("not_found: that folder is not there");
  while (dirent* e = ::readdir(dir.get())) {
    std::string_view n = e->d_name;
    constexpr std::string_view kExt = ".uproject";
    // Something must stand before the extension: "Game.uproject" passes, a name of just
    // ".uproject" does not. Case matters.
    if (n.size() <= kExt.size() || !n.ends_with(kExt)) continue;
    // Flag 0 follows links, so a link to a regular file counts, while a folder with such a name
    // does not.
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) return {};
  }
  return err("not_a_project: that folder has no Unreal project file (.uproject)");
}

// USD takes sublayers strongest first, so what the person writes in the user layer wins over the
// scene. For name "Car" and scene "scene.usdc" the list is @./Car.user.usda@, then @./scene.usdc@;
// both paths are relative, so the files have to stay in one folder with the root layer.
std::string root_layer_text(std::string_view name, std::string_view scene) {
  return "#usda 1.0\n(\n    defaultPrim = \"World\"\n    upAxis = \"Z\"\n    metersPerUnit = 1\n    subLayers = [\n"
         "        @./" + std::string(name) + ".user.usda@,\n        @./" + std::string(scene) + "@\n    ]\n)\n";
}

std::string user_layer_text() { return "#usda 1.0\n(\n    defaultPrim = \"World\"\n)\n"; }

std::string temporary_entry_name() {
  // ":" is in no entry name the package reader accepts, so no entry of a package is ever
  // taken for a temporary; the name stays short whatever the entry's length.
  static std::atomic<std::uint64_t> next{0};
  // The process id keeps two running programs apart, the counter two entries of one process:
  // process 4321 gets ".veltrane-send:4321-0.tmp", then ".veltrane-send:4321-1.tmp".
  return ".veltrane-send:" + std::to_string(::getpid()) + "-" + std::to_string(next.fetch_add(1)) + ".tmp";
}

Result<std::string> send_to_unreal(std::span<const std::uint8_t> package, const fs::path& project,
                                   const std::string& name) {
  auto entries = read_package(package);
  if (!entries) return std::move(entries).take_error();
  if (auto st = check_unreal_project(project); !st) return std::move(st).take_error();
  auto has = [&](std::string_view n) {
    return std::any_of(entries->begin(), entries->end(), [&](const PackageEntry& e) { return e.name == n; });
  };
  if (!has("veltrane-render.json")) return err("no_manifest: the package has no manifest");
  std::string scene;
  // The first name found wins: a package with both scene.usdc and scene.usda is composed from
  // scene.usdc.
  for (std::string_view candidate : {"scene.usdc", "scene.usdz", "scene.usda"}) {
    if (has(candidate)) {
      scene = candidate;
      break;
    }
  }
  if (scene.empty()) return err("no_file: the package has no USD file");

  // The project folder is the person's choice; below it nothing is followed.
  const std::string folder_name = clean_file_name(name);
  UniqueFd project_fd(::open(project.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // system_text drops the code that some errors begin with, so the answer carries job_failed and
  // not a second code such as not_found behind it.
  if (!project_fd) return err("job_failed: " + system_text(errno));
  auto veltrane = enter_folder(project_fd.get(), "Veltrane", true, kFolderMode);
  if (!veltrane) return err("job_failed: " + veltrane.error());
  auto target = enter_folder(veltrane->get(), folder_name, true, kFolderMode);
  if (!target) return err("job_failed: " + target.error());

  // Entries are replaced one at a time; a failure returns at once and leaves those before it
  // already replaced.
  for (const auto& e : *entries) {
    auto parent = enter_parent_folders(target->get(), e.name, true, kFolderMode);
    if (!parent) return err("job_failed: " + parent.error());
    // One left by a process of the same id that died in a send gives way.
    const std::string temp = temporary_entry_name();
    ::unlinkat(target->get(), temp.c_str(), 0);
    if (auto st = write_new_file(target->get(), temp, e.bytes, kFileMode); !st) return err("job_failed: " + st.error());
    const std::string leaf = last_part(e.name);
    if (::renameat(target->get(), temp.c_str(), parent->get(), leaf.c_str()) != 0) {
      // Kept before unlinkat, which may set errno itself.
      const int error = errno;
      ::unlinkat(target->get(), temp.c_str(), 0);
      return err("job_failed: " + system_text(error));
    }
  }
  if (auto st = write_layer_once(target->get(), folder_name + ".root.usda", root_layer_text(folder_name, scene)); !st)
    return std::move(st).take_error();
  if (auto st = write_layer_once(target->get(), folder_name + ".user.usda", user_layer_text()); !st)
    return std::move(st).take_error();
  return (project / "Veltrane" / folder_name).string();
}

CommandResult vt_engine_project(const std::optional<fs::path>& conf) {
  EnginesConf map = read_engines_conf(conf);
  auto it = map.find(std::string(kUnrealProjectKey));
  return Answer(it == map.end() ? Json(nullptr) : Json(it->second));
}

CommandResult vt_engine_project_pick(const std::optional<fs::path>& conf, const std::string& window,
                                     const files::DialogRunner& run) {
  platform::FileDialog dialog;
  dialog.kind = platform::DialogKind::PickFolder;
  dialog.parent = window;
  dialog.title = "Pick your Unreal project folder";
  auto picked = files::pick_one_absolute(run, dialog);
  if (!picked) return std::move(picked).take_error();
  if (!*picked) return Answer(Json(nullptr));
  // The folder is checked before the conf is changed, so a refused one leaves the earlier choice
  // standing.
  return on_blocking_pool([conf, folder = std::move(**picked)]() -> CommandResult {
    if (auto st = check_unreal_project(folder); !st) return std::move(st).take_error();
    auto saved = change_engines_conf(conf, [&](EnginesConf& map) { map[std::string(kUnrealProjectKey)] = folder; });
    if (!saved) return std::move(saved).take_error();
    return Answer(Json(folder));
  });
}

CommandResult vt_engine_send(const std::optional<fs::path>& conf, const Call& call) {
  auto header = shell::take_header(call, "x-vt-open", true);
  if (!header) return err("invalid: missing job");
  Json request = Json::parse(*header, nullptr, false);
  if (request.is_discarded()) return err("invalid: missing job");
  // The name is optional: JSON that is not an object, or a name that is not a string, leaves
  // "scene".
  std::string name = "scene";
  if (request.is_object()) {
    auto it = request.find("name");
    if (it != request.end() && it->is_string()) name = it->get<std::string>();
  }
  // Declared at this level because package below may be a view into it, and the bytes must live
  // until the send is done.
  std::optional<Bytes> decoded;
  if (!call.raw) {
    decoded = shell::body_bytes(call);
    if (!decoded) return err("invalid: expected the package");
  }
  std::span<const std::uint8_t> package = call.raw ? std::span<const std::uint8_t>(call.body) : *decoded;
  EnginesConf map = read_engines_conf(conf);
  auto it = map.find(std::string(kUnrealProjectKey));
  if (it == map.end()) return err("no_project: pick your Unreal project folder first");
  // The job refers to package and name in this frame, so it must have ended before this function
  // returns; project is its own copy.
  return on_blocking_pool([&, project = fs::path(it->second)]() -> CommandResult {
    auto target = send_to_unreal(package, project, name);
    if (!target) return std::move(target).take_error();
    return Answer(Json(*target));
  });
}

}  // namespace vt::engines
