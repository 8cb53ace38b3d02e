/*
 * Settles once where updates come from and how a packaged copy is updated, then keeps the person's
 * choice and the last check in memory and mirrors them to a JSON file. create_updates decides
 * source and route, reads the saved preferences and builds the shared state; later calls change
 * the preferences under prefs_mu and save before releasing it. Reading is all or nothing, so one
 * bad known member yields empty preferences, while failed writes are ignored and the memory copy
 * stays in force. The log lives beside the preferences file and is trimmed as it grows.
 */
#include "account/updates.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/strict_json.h"
#include "common/text.h"
#include "common/unix_time.h"
#include "files/atomic_write.h"

namespace vt::account {
namespace {

using Json = nlohmann::json;

// Compared with the log's size before the new line is added: a log of exactly 65536 bytes is still
// appended to, one of 65537 is cut first.
constexpr std::size_t kLogLimit = 65536;



// One wrong or repeated known member rejects the whole record, null included, since null is
// neither string, number nor boolean. Missing members keep the defaults of LastCheck, and unknown
// keys leave `ok` true.
std::optional<LastCheck> parse_last(const Json& v, const json::Document& doc) {
  LastCheck last;
  for (const auto& [key, value] : v.items()) {
    // Repeats are looked up by path within the document, so the member "at" is asked for as
    // "/last/at".
    const std::string pointer = "/last/" + json::pointer_token(key);
    auto text_member = [&](std::string& into) {
      if (!value.is_string() || doc.is_repeated(pointer)) return false;
      into = value.get<std::string>();
      return true;
    };
    bool ok = true;
    if (key == "at") {
      // A negative or fractional time fails this test, so the conversion below cannot wrap or
      // round.
      ok = value.is_number_unsigned() && !doc.is_repeated(pointer);
      if (ok) last.at = value.get<std::uint64_t>();
    } else if (key == "outcome") {
      ok = text_member(last.outcome);
    } else if (key == "latest") {
      ok = text_member(last.latest);
    } else if (key == "notes") {
      ok = text_member(last.notes);
    } else if (key == "asked") {
      ok = value.is_boolean() && !doc.is_repeated(pointer);
      if (ok) last.asked = value.get<bool>();
    } else if (key == "detail") {
      ok = text_member(last.detail);
    }
    if (!ok) return std::nullopt;
  }
  return last;
}

// A rejected `last` also throws away a valid `auto`: callers turn the empty result into default
// Prefs, with neither member set.
std::optional<Prefs> parse_prefs(const Result<json::Document>& doc) {
  if (!doc || !doc->value.is_object()) return std::nullopt;
  Prefs prefs;
  for (const auto& [key, value] : doc->value.items()) {
    if (key == "auto") {
      if (doc->is_repeated("/auto")) return std::nullopt;
      // Null means that no choice was made, which is how update_prefs_json writes an unset one, so
      // a saved file reads back the same.
      if (value.is_boolean()) prefs.auto_check = value.get<bool>();
      else if (!value.is_null()) return std::nullopt;
    } else if (key == "last") {
      if (doc->is_repeated("/last")) return std::nullopt;
      if (value.is_object()) {
        auto last = parse_last(value, *doc);
        if (!last) return std::nullopt;
        prefs.last = std::move(*last);
      } else if (!value.is_null()) {
        return std::nullopt;
      }
    }
  }
  return prefs;
}

std::string one_line(std::string_view text) {
  std::string out(text);
  // A carriage return would let a logged text fake the start of another line too.
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// A file that cannot be opened and one that fails while being read give the same empty result,
// which log_update treats as nothing to trim.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

bool append_bytes(const std::filesystem::path& path, std::string_view data) {
  // O_APPEND puts every write at the current end of the file, O_NOFOLLOW makes the open fail when
  // the log itself is a symbolic link, and mode 0600 matters only when the file is created here.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = true;
  while (!data.empty()) {
    // write may take fewer bytes than offered, so the loop drops what was taken and goes on with
    // the rest; an interrupted call is repeated.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok;
}

// The ordered object keeps the members in the order they are added here. An empty detail is left
// out and reads back as the empty default.
nlohmann::ordered_json last_check_json(const std::optional<LastCheck>& last) {
  if (!last) return nullptr;
  const LastCheck& l = *last;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["at"] = l.at;
  out["outcome"] = l.outcome;
  out["latest"] = l.latest;
  out["notes"] = l.notes;
  out["asked"] = l.asked;
  if (!l.detail.empty()) out["detail"] = l.detail;
  return out;
}

nlohmann::ordered_json word_or_null(std::optional<std::string_view> word) {
  return word ? nlohmann::ordered_json(std::string(*word)) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::optional<std::string_view> source_word(UpdateSource source) {
  switch (source) {
    case UpdateSource::Feed: return "feed";
    case UpdateSource::Notify: return "notify";
    case UpdateSource::Package: return "package";
    case UpdateSource::None: break;
  }
  return std::nullopt;
}

std::optional<std::string_view> route_word(UpdateRoute route) {
  switch (route) {
    case UpdateRoute::Store: return "store";
    case UpdateRoute::AppInstaller: return "appinstaller";
    case UpdateRoute::Sideloaded: return "sideloaded";
    case UpdateRoute::None: break;
  }
  return std::nullopt;
}

std::optional<UpdateRoute> route_from_word(std::string_view word) {
  if (word == "store") return UpdateRoute::Store;
  if (word == "appinstaller") return UpdateRoute::AppInstaller;
  if (word == "sideloaded") return UpdateRoute::Sideloaded;
  return std::nullopt;
}

Prefs parse_update_prefs(std::string_view text) { return parse_prefs(json::parse_strict(text)).value_or(Prefs{}); }

Prefs read_update_prefs(const std::optional<std::filesystem::path>& path) {
  if (!path) return {};
  return parse_prefs(json::read_strict_file(*path)).value_or(Prefs{});
}

std::string update_prefs_json(const Prefs& prefs) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["auto"] = prefs.auto_check ? nlohmann::ordered_json(*prefs.auto_check) : nlohmann::ordered_json(nullptr);
  out["last"] = last_check_json(prefs.last);
  // With the strict handler, dump would throw on text that is not valid UTF-8, such as broken
  // release notes; `replace` writes U+FFFD for the bad bytes instead.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Being packaged is tested first, so a packaged copy yields Package even without a configuration
// or with an unusable address.
UpdateSource decide_update_source(const std::optional<UpdateConfig>& config, bool portable,
                                  const platform::PackageSystem& packages) {
  if (packages.packaged()) return UpdateSource::Package;
  if (!config) return UpdateSource::None;
  const std::string& endpoint = config->endpoint;
  bool address_ok = endpoint.starts_with("https://") ||
                    (config->test && (endpoint.starts_with("http://127.0.0.1:") ||
                                      endpoint.starts_with("http://localhost:")));
  if (!address_ok) return UpdateSource::None;
  // A key made up of white space counts as no key, which turns updates off.
  if (text::trim_ascii_space(config->pubkey).empty()) return UpdateSource::None;
  return portable ? UpdateSource::Notify : UpdateSource::Feed;
}

UpdateRoute decide_update_route(const std::optional<UpdateConfig>& config, const platform::PackageSystem& packages,
                                std::optional<std::string_view> route_env) {
  if (!packages.packaged()) return UpdateRoute::None;
  // A word that route_from_word does not know is ignored, and the route is then worked out from
  // the package as usual.
  if (config && config->test && route_env) {
    if (auto forced = route_from_word(*route_env)) return *forced;
  }
  auto current = packages.current_package();
  // Without details of the running package neither its signature nor its installer address can be
  // asked for, so the plainest route is taken. Below, a store signature wins over an installer
  // address.
  if (!current) return UpdateRoute::Sideloaded;
  if (current->signature == platform::SignatureKind::Store) return UpdateRoute::Store;
  return app_installer_uri(*current) ? UpdateRoute::AppInstaller : UpdateRoute::Sideloaded;
}

UpdateRoute decide_update_route(const std::optional<UpdateConfig>& config, const platform::PackageSystem& packages) {
  const char* env = std::getenv("VT_UPDATES_ROUTE");
  return decide_update_route(config, packages, env ? std::optional<std::string_view>(env) : std::nullopt);
}

UpdatesEnvironment read_updates_environment(const std::filesystem::path& flatpak_info) {
  UpdatesEnvironment env;
  std::error_code ec;
  // The error code form does not throw; a path that cannot be examined counts as not being in the
  // sandbox.
  env.flatpak = std::filesystem::exists(flatpak_info, ec);
  env.appimage = std::getenv("APPIMAGE") != nullptr;
  if (const char* route = std::getenv("VT_UPDATES_ROUTE")) env.route = route;
  return env;
}

// `packages` is kept as a reference, so a package system passed in through `env_` must outlive
// this object. `clock` starts as the real time and can be replaced afterwards.
Updates::Updates(std::optional<UpdateConfig> config_, std::optional<std::filesystem::path> prefs_path_, Prefs prefs_,
                 UpdateSource source_, UpdateRoute route_, UpdatesEnvironment env_)
    : config(std::move(config_)),
      prefs_path(std::move(prefs_path_)),
      flatpak(env_.flatpak),
      appimage(env_.appimage),
      source(source_),
      route(route_),
      version(std::move(env_.version)),
      packages(env_.packages ? *env_.packages : platform::system_packages()),
      prefs(std::move(prefs_)),
      clock(&now_unix_ms) {}

std::shared_ptr<Updates> create_updates(const std::optional<UpdateConfig>& config, bool portable,
                                        const platform::PackageSystem& packages,
                                        std::optional<std::filesystem::path> prefs_path, UpdatesEnvironment env) {
  UpdateSource source = decide_update_source(config, portable, packages);
  std::optional<std::string_view> route_env;
  // This view points into `env`, so the route has to be decided before `env` is moved into the new
  // state.
  if (env.route) route_env = *env.route;
  UpdateRoute route = decide_update_route(config, packages, route_env);
  Prefs prefs = read_update_prefs(prefs_path);
  // Replaces whatever the caller had set, so that later version lookups ask the same package
  // system that settled source and route.
  env.packages = &packages;
  return std::make_shared<Updates>(config, std::move(prefs_path), std::move(prefs), source, route, std::move(env));
}

void save_update_prefs(const Updates& updates, const Prefs& prefs) {
  if (!updates.prefs_path) return;
  (void)files::write_own_file(*updates.prefs_path, update_prefs_json(prefs));
}

void log_update(const Updates& updates, std::string_view text) {
  if (!updates.prefs_path) return;
  const std::filesystem::path log = updates.prefs_path->parent_path() / "updates.log";
  // Milliseconds become whole seconds: a clock of 1700000000123 starts the line with "1700000000
  // ". Flattening the text keeps one entry on one line.
  const std::string line = std::to_string(updates.clock() / 1000) + " " + one_line(text) + "\n";
  std::error_code ec;
  std::filesystem::create_directories(log.parent_path(), ec);

  auto old = read_whole(log);
  if (!old || old->size() <= kLogLimit) {
    // Nothing to trim: appending keeps every earlier line even if the write is cut short.
    (void)append_bytes(log, line);
    return;
  }
  // Keeps roughly the newer half, starting at a whole line. For 70000 bytes the search begins at
  // 35000; a line feed at 35040 moves the cut to 35041, leaving 34959 old bytes plus the new line.
  std::size_t middle = old->size() / 2;
  std::size_t newline = old->find('\n', middle);
  std::size_t from = newline == std::string::npos ? middle : newline + 1;
  // Without a line feed the cut must still fall between characters, or the log would no
  // longer be UTF-8 text.
  while (from < old->size() && (static_cast<unsigned char>((*old)[from]) & 0xC0) == 0x80) ++from;
  (void)files::write_own_file(log, old->substr(from) + line);
}

// Takes prefs_mu itself, so a caller already holding it would deadlock. The previous record is
// replaced entirely, including its detail.
void record_last_check(Updates& updates, std::string_view outcome, std::string_view latest, std::string_view notes,
                       bool asked) {
  std::lock_guard lock(updates.prefs_mu);
  updates.prefs.last =
      LastCheck{updates.clock(), std::string(outcome), std::string(latest), std::string(notes), asked, ""};
  save_update_prefs(updates, updates.prefs);
}

// The first match wins: Flatpak, then the configured edition, then the route. The edition "linux"
// covers two kinds and is split by whether APPIMAGE was set; other editions are passed on as they
// are. With none of these the answer is an empty string.
std::string updates_install_kind(const Updates& updates) {
  if (updates.flatpak) return "flatpak";
  if (updates.config && !updates.config->edition.empty()) {
    if (updates.config->edition == "linux") return updates.appimage ? "appimage" : "deb";
    return updates.config->edition;
  }
  switch (updates.route) {
    case UpdateRoute::Store: return "msix-store";
    case UpdateRoute::AppInstaller:
    case UpdateRoute::Sideloaded: return "msix-web";
    case UpdateRoute::None: break;
  }
  return "";
}

// Without a feed of its own, a copy still qualifies when it came through an app installer. After
// that the person's choice beats the configured default, and with neither the answer is yes.
bool auto_check_allowed(Updates& updates) {
  if ((updates.source == UpdateSource::Package || updates.source == UpdateSource::None) &&
      updates.route != UpdateRoute::AppInstaller)
    return false;
  std::lock_guard lock(updates.prefs_mu);
  if (updates.prefs.auto_check) return *updates.prefs.auto_check;
  if (updates.config) return updates.config->auto_update;
  return true;
}

shell::OrderedJson collect_updates_status(Updates& updates) {
  // Called before the locks below because it takes prefs_mu itself, and that mutex is not
  // recursive.
  const bool auto_on = auto_check_allowed(updates);
  bool busy = false;
  std::optional<LastCheck> last;
  {
    // Both locks are held together so that `busy` and `last` belong to the same moment, and they
    // are released before the package system is asked.
    std::lock_guard busy_lock(updates.busy_mu);
    std::lock_guard prefs_lock(updates.prefs_mu);
    busy = updates.busy;
    last = updates.prefs.last;
  }
  std::string version = updates.version;
  // A packaged copy reports its package's version; when that cannot be read, the build's own
  // version stays.
  if (updates.route != UpdateRoute::None) {
    if (auto v = package_version(updates.packages)) version = normalize_version(*v);
  }
  shell::OrderedJson out = shell::OrderedJson::object();
  out["available"] = updates.source != UpdateSource::None;
  out["auto"] = auto_on;
  // Tells whether automatic checks are possible at all, whatever the person chose, while `auto`
  // above includes that choice. The test is the same as in update_thread_wanted, so the two should
  // change together.
  out["autoAllowed"] = updates.source == UpdateSource::Feed || updates.source == UpdateSource::Notify ||
                       updates.route == UpdateRoute::AppInstaller;
  out["source"] = word_or_null(source_word(updates.source));
  out["route"] = word_or_null(route_word(updates.route));
  out["edition"] = updates_install_kind(updates);
  out["version"] = version;
  out["platform"] = std::string(config::kPlatform);
  out["busy"] = busy;
  out["last"] = last_check_json(last);
  out["flatpak"] = updates.flatpak;
  return out;
}

shell::CommandResult vt_updates_status(Updates& updates) { return collect_updates_status(updates); }

shell::CommandResult vt_updates_set_auto(Updates& updates, const shell::Call& call) {
  // Read before anything is locked or changed, so a missing or non-boolean argument throws with
  // the preferences untouched.
  const bool on = call.args.at("on").get<bool>();
  {
    // Kept also where automatic checks do not run: the choice is the person's.
    std::lock_guard lock(updates.prefs_mu);
    updates.prefs.auto_check = on;
    save_update_prefs(updates, updates.prefs);
  }
  // The lock's scope has to end before this call, which takes prefs_mu again.
  return collect_updates_status(updates);
}

// Compares the version a past check set out to install with the one now running. Once the outcome
// is changed to "installed", a second call finds no match and answers false, so the update is
// logged once.
bool record_finished_install(Updates& updates, std::string_view program_version) {
  bool recorded = false;
  {
    std::lock_guard lock(updates.prefs_mu);
    auto& last = updates.prefs.last;
    // Both sides are normalized so that two spellings of one version still match. The outcome
    // alone changes; the time and notes of the check stay.
    if (last && last->outcome == "installing" &&
        normalize_version(last->latest) == normalize_version(program_version)) {
      last->outcome = "installed";
      save_update_prefs(updates, updates.prefs);
      recorded = true;
    }
  }
  if (recorded) log_update(updates, "updated to " + std::string(program_version));
  return recorded;
}

// Leaves the person's preference out, since vt_updates_set_auto can change it while the program
// runs.
bool update_thread_wanted(const Updates& updates) {
  return updates.source == UpdateSource::Feed || updates.source == UpdateSource::Notify ||
         updates.route == UpdateRoute::AppInstaller;
}

std::uint64_t now_unix_ms() { return unix_time_ms(); }

}  // namespace vt::account
