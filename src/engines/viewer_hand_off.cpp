/*
 * Unpacks a scene package into a folder of its own and starts a viewer on the scene file inside.
 * Opening reads program, kind and name from a request header, looks the viewer up in a fixed table
 * and runs hand_off on the blocking pool. hand_off settles the scene entry and the program before
 * it touches the disk, then claims a folder, writes the entries and starts the program last, when
 * its files are complete. The list command reports on the same table.
 */
#include "engines/viewer_hand_off.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "engines/blocking_pool.h"
#include "engines/nofollow_tree.h"
#include "engines/package_reader.h"
#include "engines/system_text.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "shell/raw_body.h"

namespace vt::engines {
namespace {

namespace fs = std::filesystem;
using shell::Answer;
using shell::Call;
using shell::CommandResult;
using shell::Json;
using shell::OrderedJson;


std::vector<fs::path> folders_of(const ViewerPlaces& places) {
  // With PATH unset there are no folders to search, which is not treated as an error here.
  return places.path ? *places.path : std::vector<fs::path>{};
}

}  // namespace

const std::vector<ViewerEntry>& viewer_table() {
  // Static, so the entry pointer that vt_engine_open keeps stays valid while its job runs.
  static const std::vector<ViewerEntry> table = {
      {"usdview", "usdview", "usdview", {"usd"}},
      {"system", "The system's own program", "", {"usd", "glb"}},
  };
  return table;
}

const std::vector<std::string_view>& scene_names(std::string_view kind) {
  static const std::vector<std::string_view> usd = {"scene.usdc", "scene.usdz", "scene.usda"};
  static const std::vector<std::string_view> glb = {"scene.glb"};
  static const std::vector<std::string_view> none;
  // A kind outside these two gets the empty list, so a search over it ends without a scene.
  return kind == "usd" ? usd : kind == "glb" ? glb : none;
}

ViewerPlaces ViewerPlaces::of_system() {
  // Only the search folders are filled in; path_list and documents stay empty, and vt_engine_open
  // then asks platform::documents_dir for the folder.
  ViewerPlaces p;
  p.path = platform::path_folders();
  return p;
}

Result<std::string> hand_off(std::span<const std::uint8_t> package, const ViewerEntry& viewer, const std::string& kind,
                             const std::string& name, const fs::path& documents, const ViewerPlaces& places) {
  auto entries = read_package(package);
  if (!entries) return std::move(entries).take_error();
  if (std::find(viewer.reads.begin(), viewer.reads.end(), kind) == viewer.reads.end())
    return err("invalid: " + std::string(viewer.label) + " does not read " + kind + " files");
  // Points into entries, which must stay unchanged until the scene's path is built below.
  const PackageEntry* scene = nullptr;
  for (auto candidate : scene_names(kind)) {
    for (const auto& e : *entries)
      if (e.name == candidate) scene = &e;
    if (scene) break;
  }
  if (!scene) return err("no_file: the package has no " + kind + " file");
  std::string program;
  if (!viewer.program.empty()) {
    auto found = platform::find_on_path({std::string(viewer.program)}, folders_of(places));
    if (found.empty()) return err("not_found: " + std::string(viewer.label) + " is not on this computer");
    program = found.front().string();
  } else {
    // xdg-open is not searched for here, so whether it can run shows only at the start below.
    program = "xdg-open";
  }

  // Documents itself may be a link the person made; below it nothing is followed.
  std::error_code ec;
  // ec is not read: if the folder could not be made, the open below fails and its errno gives the
  // answer.
  fs::create_directories(documents, ec);
  UniqueFd docs(::open(documents.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!docs) return err("job_failed: " + system_text(errno));
  auto root = enter_folder(docs.get(), std::string(kHandOffRoot), true, kFolderMode);
  if (!root) return err("job_failed: " + root.error());

  // Making the folder is the claim: a name another hand-off took fails here.
  const std::string base = clean_file_name(name);
  std::optional<std::string> claimed;
  // mkdirat makes the folder or fails in one step, so two hand-offs cannot both get the same name.
  // With "Car" and "Car-2" taken, n = 3 claims "Car-3"; the last name tried is "Car-999".
  for (int n = 1; n <= 999 && !claimed; ++n) {
    std::string candidate = n == 1 ? base : base + "-" + std::to_string(n);
    if (::mkdirat(root->get(), candidate.c_str(), kFolderMode) == 0) claimed = candidate;
  }
  if (!claimed) return err("job_failed: no free folder name");
  auto folder_fd = enter_folder(root->get(), *claimed, false, 0);
  if (!folder_fd) return err("job_failed: " + folder_fd.error());
  const fs::path folder = documents / kHandOffRoot / *claimed;

  for (const auto& e : *entries) {
    auto parent = enter_parent_folders(folder_fd->get(), e.name, true, kFolderMode);
    if (!parent) return err(parent.error());  // the system's text alone
    // Written straight to its final name, without the temporary a send to Unreal uses: the folder
    // is new, and the viewer starts only after the loop.
    if (auto st = write_new_file(parent->get(), last_part(e.name), e.bytes, kFileMode); !st)
      return err("job_failed: " + st.error());
  }

  const std::string scene_path = (folder / scene->name).string();
  platform::SpawnOptions opts;
  opts.cwd = folder;
  if (places.path_list) opts.path_list = places.path_list;
  auto started = platform::run_detached({program, scene_path}, opts);
  // The start's own code is cut off, so that "not_found: ..." does not follow cannot_start as a
  // second code.
  if (!started) return err("cannot_start: the program could not start: " + without_code(started.error()));
  return folder.string();
}

CommandResult vt_engine_open_list(const ViewerPlaces& places) {
  return on_blocking_pool([places]() -> CommandResult {
    OrderedJson list = OrderedJson::array();
    for (const auto& v : viewer_table()) {
      OrderedJson row = OrderedJson::object();
      row["id"] = v.id;
      row["name"] = v.label;
      // An empty program stands for the system's own, which is reported as found without a look at
      // PATH.
      row["found"] = v.program.empty() || !platform::find_on_path({std::string(v.program)}, folders_of(places)).empty();
      row["version"] = "";
      row["reads"] = OrderedJson::array();
      for (auto k : v.reads) row["reads"].push_back(k);
      list.push_back(std::move(row));
    }
    return Answer(std::move(list));
  });
}

CommandResult vt_engine_open(const Call& call, const ViewerPlaces& places) {
  auto header = shell::take_header(call, "x-vt-open", true);
  if (!header) return err("invalid: missing job");
  Json request = Json::parse(*header, nullptr, false);
  if (request.is_discarded()) return err("invalid: missing job");
  auto text = [&](const char* key, std::string fallback) {
    // A missing or non-string member gives the fallback. For program that is "", which matches no
    // id in the table and so ends in unknown_engine.
    if (!request.is_object()) return fallback;
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : fallback;
  };
  const std::string program = text("program", ""), kind = text("kind", ""), name = text("name", "scene");
  const ViewerEntry* viewer = nullptr;
  for (const auto& v : viewer_table())
    if (v.id == program) viewer = &v;
  if (!viewer) return err("unknown_engine: no such program");
  // Raw bytes are used where they lie; a JSON form is decoded.
  std::optional<Bytes> decoded;
  if (!call.raw) {
    decoded = shell::body_bytes(call);
    if (!decoded) return err("invalid: expected the package");
  }
  std::span<const std::uint8_t> package = call.raw ? std::span<const std::uint8_t>(call.body) : *decoded;
  auto documents = places.documents ? places.documents : platform::documents_dir();
  if (!documents) return err("the Documents folder could not be found");
  // The job takes everything by reference, the decoded bytes included, so it must have ended
  // before this function returns.
  return on_blocking_pool([&]() -> CommandResult {
    auto folder = hand_off(package, *viewer, kind, name, *documents, places);
    if (!folder) return std::move(folder).take_error();
    return Answer(Json(*folder));
  });
}

}  // namespace vt::engines
