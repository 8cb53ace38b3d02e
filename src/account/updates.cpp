#include "account/updates.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/strict_json.h"
#include "files/atomic_write.h"

namespace vt::account {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kLogLimit = 65536;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<LastCheck> parse_last(const Json& v, const json::Document& doc) {
  LastCheck last;
  for (const auto& [key, value] : v.items()) {
    const std::string pointer = "/last/" + json::pointer_token(key);
    auto text_member = [&](std::string& into) {
      if (!value.is_string() || doc.is_repeated(pointer)) return false;
      into = value.get<std::string>();
      return true;
    };
    bool ok = true;
    if (key == "at") {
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

std::optional<Prefs> parse_prefs(const Result<json::Document>& doc) {
  if (!doc || !doc->value.is_object()) return std::nullopt;
  Prefs prefs;
  for (const auto& [key, value] : doc->value.items()) {
    if (key == "auto") {
      if (doc->is_repeated("/auto")) return std::nullopt;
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

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

bool append_bytes(const std::filesystem::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = true;
  while (!data.empty()) {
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
  if (prefs.last) {
    const LastCheck& l = *prefs.last;
    nlohmann::ordered_json last = nlohmann::ordered_json::object();
    last["at"] = l.at;
    last["outcome"] = l.outcome;
    last["latest"] = l.latest;
    last["notes"] = l.notes;
    last["asked"] = l.asked;
    if (!l.detail.empty()) last["detail"] = l.detail;
    out["last"] = std::move(last);
  } else {
    out["last"] = nullptr;
  }
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

UpdateSource decide_update_source(const std::optional<UpdateConfig>& config, bool portable,
                                  const platform::PackageSystem& packages) {
  if (packages.packaged()) return UpdateSource::Package;
  if (!config) return UpdateSource::None;
  const std::string& endpoint = config->endpoint;
  bool address_ok = endpoint.starts_with("https://") ||
                    (config->test && (endpoint.starts_with("http://127.0.0.1:") ||
                                      endpoint.starts_with("http://localhost:")));
  if (!address_ok) return UpdateSource::None;
  if (trim(config->pubkey).empty()) return UpdateSource::None;
  return portable ? UpdateSource::Notify : UpdateSource::Feed;
}

UpdateRoute decide_update_route(const std::optional<UpdateConfig>& config, const platform::PackageSystem& packages,
                                std::optional<std::string_view> route_env) {
  if (!packages.packaged()) return UpdateRoute::None;
  if (config && config->test && route_env) {
    if (auto forced = route_from_word(*route_env)) return *forced;
  }
  auto current = packages.current_package();
  if (!current) return UpdateRoute::Sideloaded;
  if (current->signature == platform::SignatureKind::Store) return UpdateRoute::Store;
  return current->app_installer_uri ? UpdateRoute::AppInstaller : UpdateRoute::Sideloaded;
}

UpdateRoute decide_update_route(const std::optional<UpdateConfig>& config, const platform::PackageSystem& packages) {
  const char* env = std::getenv("VT_UPDATES_ROUTE");
  return decide_update_route(config, packages, env ? std::optional<std::string_view>(env) : std::nullopt);
}

std::string normalize_version(std::string_view version) {
  if (version.size() >= 2 && version.ends_with(".0")) {
    std::string_view shorter = version.substr(0, version.size() - 2);
    if (std::count(shorter.begin(), shorter.end(), '.') == 2) return std::string(shorter);
  }
  return std::string(version);
}

Updates::Updates(std::optional<UpdateConfig> config_, std::optional<std::filesystem::path> prefs_path_, Prefs prefs_,
                 UpdateSource source_, UpdateRoute route_)
    : config(std::move(config_)),
      prefs_path(std::move(prefs_path_)),
      source(source_),
      route(route_),
      prefs(std::move(prefs_)) {}

std::shared_ptr<Updates> create_updates(const std::optional<UpdateConfig>& config, bool portable,
                                        const platform::PackageSystem& packages,
                                        std::optional<std::filesystem::path> prefs_path) {
  UpdateSource source = decide_update_source(config, portable, packages);
  UpdateRoute route = decide_update_route(config, packages);
  Prefs prefs = read_update_prefs(prefs_path);
  return std::make_shared<Updates>(config, std::move(prefs_path), std::move(prefs), source, route);
}

void save_update_prefs(const Updates& updates, const Prefs& prefs) {
  if (!updates.prefs_path) return;
  (void)files::write_own_file(*updates.prefs_path, update_prefs_json(prefs));
}

void log_update(const Updates& updates, std::string_view text) {
  if (!updates.prefs_path) return;
  const std::filesystem::path log = updates.prefs_path->parent_path() / "updates.log";
  const std::string line = std::to_string(now_unix_ms() / 1000) + " " + one_line(text) + "\n";
  std::error_code ec;
  std::filesystem::create_directories(log.parent_path(), ec);

  auto old = read_whole(log);
  if (!old || old->size() <= kLogLimit) {
    // Nothing to trim: appending keeps every earlier line even if the write is cut short.
    (void)append_bytes(log, line);
    return;
  }
  std::size_t middle = old->size() / 2;
  std::size_t newline = old->find('\n', middle);
  std::string kept = newline == std::string::npos ? old->substr(middle) : old->substr(newline + 1);
  (void)files::write_own_file(log, kept + line);
}

bool record_finished_install(Updates& updates, std::string_view program_version) {
  bool recorded = false;
  {
    std::lock_guard lock(updates.prefs_mu);
    auto& last = updates.prefs.last;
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

bool update_thread_wanted(const Updates& updates) {
  return updates.source == UpdateSource::Feed || updates.source == UpdateSource::Notify ||
         updates.route == UpdateRoute::AppInstaller;
}

void update_check_thread(std::shared_ptr<Updates> /*updates*/) {}

std::uint64_t now_unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace vt::account
