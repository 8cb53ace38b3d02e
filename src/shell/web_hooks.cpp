#include "shell/web_hooks.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "common/text.h"
#include "common/url.h"
#include "files/grants.h"
#include "files/launch.h"
#include "platform/process.h"
#include "shell/command.h"
#include "shell/popups.h"
#include "shell/windows.h"

namespace vt::shell {
namespace {

std::string json_text(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The whole file when it is at most `limit` bytes; a file that grew past it meanwhile too.
std::optional<std::string> read_at_most(const std::filesystem::path& p, std::uintmax_t limit) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out;
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    out.append(buf, static_cast<std::size_t>(in.gcount()));
    if (out.size() > limit) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return out;
}

}  // namespace

bool allowed_url(std::string_view url) {
  auto parsed = url::parse(url);
  if (!parsed) return false;
  const std::string& scheme = parsed->scheme;
  if (scheme == "about" || scheme == "blob" || scheme == "data") return true;
  return scheme == "veltrane" && parsed->host == "localhost" && !parsed->port && !parsed->has_credentials;
}

Opener system_opener() {
  return [](const std::string& url) {
    // The opener's own failure changes nothing for the page: it stays where it was.
    (void)platform::open_with_system(url);
  };
}

bool on_navigation(const std::string& url, const Opener& open) {
  if (allowed_url(url)) return true;
  auto parsed = url::parse(url);
  if (!parsed || !open) return false;
  if (parsed->scheme == "http" || parsed->scheme == "https" || parsed->scheme == "mailto") open(url);
  return false;
}

bool window_navigation(const platform::NavigationRequest& request, const Opener& open) {
  if (request.window == "account") {
    auto parsed = url::parse(request.uri);
    return parsed && parsed->scheme == "veltrane" && parsed->host == "localhost" && !parsed->port &&
           !parsed->has_credentials;
  }
  if (!window_app_slug(request.window) || request.main_frame == false) return true;
  if (!request.main_frame) {
    // An outside web address may be a frame's, which loads in its frame. Should it be the main
    // frame's, the page or its web process stops it before its request leaves and asks again,
    // known as the main frame's; its answer or failure would be asked about too.
    auto parsed = url::parse(request.uri);
    if (parsed && (parsed->scheme == "http" || parsed->scheme == "https")) return true;
    // An outside frame reaches the person's programs only through the person. With one in the
    // page and no one acting, a mail address may be its doing: it goes on, to be stopped before
    // it loads where only the frame is known, and asked again as the main frame's when it is.
    if (parsed && parsed->scheme == "mailto" && !request.user_action && request.outside_frames) return true;
  }
  return on_navigation(request.uri, open);
}

DialogShower native_dialog_shower() {
  return [](const platform::FileDialog& dialog, std::function<void(platform::DialogResult)> done) {
    if (!platform::App::exists()) {
      done(std::nullopt);
      return;
    }
    platform::App::get().show_file_dialog(dialog, std::move(done));
  };
}

void on_download(files::Grants& grants, const std::string& window, const std::string& suggested,
                 std::function<void(std::optional<std::string>)> decide, const DialogShower& show) {
  platform::FileDialog dialog;
  dialog.kind = platform::DialogKind::SaveFile;
  dialog.parent = window;
  dialog.title = "Save";
  std::filesystem::path dest(suggested);
  if (dest.has_filename()) dialog.file_name = dest.filename().string();
  if (!dest.parent_path().empty()) dialog.start_folder = dest.parent_path().string();
  show(dialog, [&grants, decide = std::move(decide)](platform::DialogResult chosen) {
    if (!chosen || chosen->empty()) {
      decide(std::nullopt);
      return;
    }
    const std::string& path = chosen->front();
    files::grant_file(grants, path);
    decide(path);
  });
}

void on_title_changed(WindowHost& host, const std::string& window, const std::string& title) {
  if (!title.empty()) host.set_title(window, title);
}

DropPlan plan_drop(const std::vector<std::string>& paths) {
  DropPlan plan;
  std::vector<std::filesystem::path> addon_paths;
  for (const auto& p : paths) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(p, ec) || ec) continue;
    std::filesystem::path path(p);
    std::string name = path.filename().string();
    if (text::valid_utf8(name) && text::ascii_lower(name).ends_with(kAddonSuffix)) addon_paths.push_back(path);
    else plan.files.push_back(p);
  }
  for (const auto& path : addon_paths) {
    std::error_code ec;
    std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || size > kAddonMaxBytes) continue;
    auto content = read_at_most(path, kAddonMaxBytes);
    if (!content || !text::valid_utf8(*content)) continue;
    plan.addons.push_back(DroppedAddon{path.filename().string(), std::move(*content)});
  }
  return plan;
}

void drop_files(WindowHost& host, files::Grants& grants, files::Launch& launch, const std::string& label,
                const std::vector<std::string>& paths) {
  if (!host.exists(label)) return;
  DropPlan plan = plan_drop(paths);
  for (const auto& addon : plan.addons) {
    host.eval(label, "window.vtAddonsFromFile&&window.vtAddonsFromFile({name:" + json_text(Json(addon.name)) +
                         ",bytes:new TextEncoder().encode(" + json_text(Json(addon.text)) + ")})");
  }
  if (plan.files.empty()) return;
  if (label == "main") {
    files::deliver_opened_files(host, grants, launch, plan.files);
    return;
  }
  for (const auto& f : plan.files) files::grant_opened_file(grants, f);
  host.eval(label, "window.__vtDesktopOpen&&window.__vtDesktopOpen(" + json_text(Json(plan.files)) + ")");
}

void on_page_close(WindowHost& host, const std::string& label) {
  if (label.starts_with("popup-")) popup_page_closed(label);
  else (void)vt_close_window(host, label);
}

platform::WindowEventHandler hub_drop_handler(WindowHost& host, files::Grants& grants, files::Launch& launch) {
  return [&host, &grants, &launch](const std::string& label, const platform::WindowEvent& event) {
    if (event.kind == platform::WindowEventKind::FilesDropped) drop_files(host, grants, launch, label, event.paths);
  };
}

}  // namespace vt::shell
