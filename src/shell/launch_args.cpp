/*
 * Sorts the arguments of a start into join links, app slugs and files and passes each kind on.
 * hand_over_arguments does the sorting; links and slugs go through deliver_to_hub, files through
 * files::deliver_opened_files. Until the hub page has asked for a queue, its items wait in
 * pending; links_gate hands them over and sets hub_ready, after which new items are pushed by
 * script. The links and the app slugs each have their own queue, so the page has to ask for both.
 */
#include "shell/launch_args.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/text.h"
#include "files/grants.h"
#include "files/launch.h"
#include "files/path_key.h"
#include "shell/states.h"
#include "shell/windows.h"

namespace vt::shell {
namespace {

// Crockford's Base32 in upper case: no I, L, O or U.
bool room_code_char(char c) {
  if (c >= '0' && c <= '9') return true;
  if (c < 'A' || c > 'Z') return false;
  return c != 'I' && c != 'L' && c != 'O' && c != 'U';
}

bool key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The path a file: URL names, or none for another host, a bad escape or text that is not
// UTF-8.
std::optional<std::string> file_url_path(std::string_view url) {
  std::string_view rest = url.substr(7);
  if (rest.starts_with("localhost")) rest.remove_prefix(9);
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') continue;
    // Both digits must lie inside the text: in "/a%4" the escape starts at 2 and 2 + 2 reaches the
    // size 4, so it is refused.
    if (i + 2 >= rest.size() || !hex_digit(rest[i + 1]) || !hex_digit(rest[i + 2])) return std::nullopt;
  }
  auto decoded = text::percent_decode(rest);
  if (!decoded || !text::valid_utf8(*decoded)) return std::nullopt;
  return decoded;
}

std::string json_list(const std::vector<std::string>& items) {
  // Arguments may hold bytes that are not UTF-8; with the default handler dump would throw on
  // them, here they become replacement characters.
  return Json(items).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

bool is_join_link(std::string_view text) {
  if (!text.starts_with(kJoinPrefix)) return false;
  std::string_view rest = text.substr(kJoinPrefix.size());
  auto hash = rest.find('#');
  if (hash == std::string_view::npos) return false;
  std::string_view code = rest.substr(0, hash);
  std::string_view key = rest.substr(hash + 1);
  // Only a ninth character may be the slash: "ABCDEFG/" has 8 characters and fails the alphabet
  // check instead.
  if (code.size() == 9 && code.back() == '/') code.remove_suffix(1);
  if (code.size() != 8 || !std::all_of(code.begin(), code.end(), room_code_char)) return false;
  return key.size() >= 22 && key.size() <= 43 && std::all_of(key.begin(), key.end(), key_char);
}

std::optional<std::string> app_shortcut(std::string_view arg) {
  if (!arg.starts_with("--app=")) return std::nullopt;
  // The rest after "--app=" must equal a listed slug exactly, case included; an empty rest matches
  // none.
  std::string_view slug = arg.substr(6);
  for (std::string_view app : kShortcutApps)
    if (slug == app) return std::string(app);
  return std::nullopt;
}

std::vector<std::string> file_arguments(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> out;
  for (const auto& arg : args) {
    // Anything with a leading dash counts as an option, so a file named "-x" has to be given as
    // "./-x".
    if (arg.empty() || arg.front() == '-') continue;
    std::string path = arg;
    if (arg.starts_with("file://")) {
      auto decoded = file_url_path(arg);
      if (!decoded) continue;
      path = std::move(*decoded);
    }
    // With `cwd` "/home/u", "a.txt" becomes "/home/u/a.txt"; with an empty `cwd` it stays
    // relative.
    if (!path.starts_with('/') && !cwd.empty()) path = (std::filesystem::path(cwd) / path).string();
    if (!files::path_key(path)) continue;
    std::error_code ec;
    // The error_code form keeps an unreadable path from throwing; directories and missing files
    // are skipped, and a symbolic link counts as its target.
    if (!std::filesystem::is_regular_file(path, ec) || ec) continue;
    out.push_back(std::move(path));
  }
  return out;
}

void deliver_to_hub(WindowHost& host, HubQueue& queue, bool suite, const std::vector<std::string>& items) {
  if (items.empty() || !suite) return;
  bool ready = false;
  {
    // Copied out so that ready_mu is free again before pending_mu is taken or a script is run.
    std::lock_guard lock(queue.ready_mu);
    ready = queue.hub_ready;
  }
  if (!ready) {
    std::lock_guard lock(queue.pending_mu);
    queue.pending.insert(queue.pending.end(), items.begin(), items.end());
    return;
  }
  if (!host.exists("main")) return;
  // The hook's name is tested first, so a page that has not defined it ignores the call instead of
  // raising a script error.
  host.eval("main", "window." + queue.hook + "&&window." + queue.hook + "(" + json_list(items) + ")");
}

Result<std::vector<std::string>> links_gate(HubQueue& queue, const std::string& caller) {
  if (caller != "main") return err("not_allowed: only the hub takes these");
  {
    std::lock_guard lock(queue.ready_mu);
    queue.hub_ready = true;
  }
  std::vector<std::string> taken;
  std::lock_guard lock(queue.pending_mu);
  // The swap empties the queue in the same step, so no item is handed out twice.
  taken.swap(queue.pending);
  return taken;
}

void hand_over_arguments(const LaunchTargets& to, const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> links;
  std::vector<std::string> apps;
  for (const auto& arg : args) {
    // Repeats within one start are dropped and the first position kept; items already waiting in
    // the queue are not compared.
    if (is_join_link(arg) && std::find(links.begin(), links.end(), arg) == links.end()) links.push_back(arg);
    if (auto slug = app_shortcut(arg); slug && std::find(apps.begin(), apps.end(), *slug) == apps.end())
      apps.push_back(*slug);
  }
  deliver_to_hub(to.host, to.links, to.suite, links);
  deliver_to_hub(to.host, to.apps, to.suite, apps);
  // Gets all the arguments again: shortcuts fall out by their dash, and a join link because no
  // regular file has that path.
  files::deliver_opened_files(to.host, to.grants, to.launch, file_arguments(args, cwd));
}

void hand_over_arguments(const std::vector<std::string>& args, const std::string& cwd) {
  auto& s = states();
  LaunchTargets to{app_host(),         s.get<Suite>().suite,     s.get<Links>(),
                   s.get<LaunchApps>(), s.get<files::Launch>(), s.get<files::Grants>()};
  hand_over_arguments(to, args, cwd);
}

CommandResult vt_links_launch(Links& links, const std::string& caller) {
  auto taken = links_gate(links, caller);
  if (!taken) return std::move(taken).take_error();
  return Answer(Json(*taken));
}

CommandResult vt_launch_apps(LaunchApps& apps, const std::string& caller) {
  auto taken = links_gate(apps, caller);
  if (!taken) return std::move(taken).take_error();
  return Answer(Json(*taken));
}

}  // namespace vt::shell
