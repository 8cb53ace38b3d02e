#include "shell/setup.h"

#include <cstdlib>
#include <thread>

#include "common/thread_name.h"
#include "platform/folders.h"
#include "platform/shell_app.h"
#include "shell/app_config.h"
#include "shell/process_start.h"
#include "shell/site_scheme.h"
#include "shell/start_log.h"

namespace vt::shell {
namespace {

std::filesystem::path find_site_root() {
  std::filesystem::path candidate;
  if (auto exe = platform::exe_path(); exe && exe->has_parent_path()) candidate = exe->parent_path() / "app";
  std::error_code ec;
  if (!candidate.empty() && std::filesystem::exists(candidate / "index.html", ec)) return candidate;
  if (const char* env = std::getenv("VELTRANE_DESKTOP_ROOT")) {
    std::filesystem::path p(env);
    if (!p.empty() && p.is_absolute() && std::filesystem::is_directory(p, ec)) return p;
  }
  return candidate;
}

}  // namespace

void register_app_handlers(platform::App& app) {
  app.register_scheme("veltrane", [](platform::SchemeRequest req, platform::SchemeResponder respond) {
    std::thread([req = std::move(req), respond = std::move(respond)] { respond(serve_site(req)); }).detach();
  });
  platform::Hooks hooks;
  hooks.on_load = [](const std::string& label, platform::LoadEvent e) {
    bool finished = e == platform::LoadEvent::Finished;
    if (label == "main") {
      if (finished) startlog::set_main_page_loaded();
      startlog::log_stage(finished ? "main page finished loading" : "main page started loading");
    } else if (label.starts_with("app-")) {
      startlog::log_stage("window " + label + (finished ? " page finished loading" : " page started loading"));
    }
  };
  hooks.on_title = [](const std::string& label, const std::string& title) {
    platform::App::get().set_title(label, title);
  };
  app.set_hooks(std::move(hooks));
  app.set_invoke_handler([](platform::Invoke inv, platform::InvokeResponder respond) {
    if (inv.command == "echo") {
      if (inv.raw) return respond(platform::InvokeReply::bytes(std::move(inv.body)));
      return respond(platform::InvokeReply::json(to_string(inv.body)));
    }
    respond(platform::InvokeReply::error("command " + inv.command + " not found"));
  });
}

Status setup(std::vector<std::string> /*args*/, std::string /*cwd*/) {
  startlog::open_file(app_data_path("startup.log"));
  set_site_root(find_site_root());
  startlog::log_stage("setup: building the main window");
  platform::WindowOptions w;
  w.label = "main";
  w.url = app_url("index.html");
  w.title = std::string(config::kProductName);
  w.min_width = 960;
  w.min_height = 600;
  w.invoke = true;
  if (Status s = platform::App::get().create_window(w); !s) return s;
  startlog::log_stage("setup: main window built, waiting for its page");
  std::thread([] {
    set_thread_name("startlog-watchdog");
    std::this_thread::sleep_for(std::chrono::seconds(20));
    if (startlog::main_page_loaded()) return;
    startlog::log_stage(
        "WATCHDOG 20 s after the window was built and the main page has not finished loading; last stage "
        "before this line: " +
        startlog::last_stage());
  }).detach();
  return {};
}

void second_start(std::vector<std::string> /*argv*/, std::string /*cwd*/) {
  auto& app = platform::App::get();
  bool present = app.has_window("main");
  startlog::log_stage(std::string("a second start was handed to this running copy; main window present: ") +
                      (present ? "true" : "false"));
  if (present) app.focus_window("main");
}

}  // namespace vt::shell
