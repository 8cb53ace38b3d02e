#include "shell/shell_info.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "common/text.h"
#include "common/url.h"
#include "shell/app_config.h"
#include "shell/start_log.h"

namespace vt::shell {
namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

CommandResult vt_info(const ShellConfig& cfg, const std::string& window_label) {
  Json info = Json::object();
  info["app"] = cfg.app;
  info["mobile"] = false;
  info["name"] = cfg.name;
  info["platform"] = std::string(config::kPlatform);
  info["portable"] = cfg.portable;
  info["shell"] = std::string(config::kVersion);
  info["store"] = cfg.store;
  info["suite"] = cfg.suite;
  info["version"] = cfg.version;
  info["windowId"] = window_label;
  return Answer(std::move(info));
}

std::string clean_device_name(std::string_view raw) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!raw.empty() && blank(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && blank(raw.back())) raw.remove_suffix(1);
  std::string out;
  for (char c : raw) {
    if (out.size() == 40) break;
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'), digit = c >= '0' && c <= '9';
    if (letter || digit || c == '-' || c == '.') out += c;
  }
  return out;
}

std::string device_name_from(const DeviceNameSources& sources) {
  for (const auto* source : {&sources.computername, &sources.hostname, &sources.etc_hostname}) {
    if (*source && text::valid_utf8(**source)) return clean_device_name(**source);
  }
  return {};
}

std::string device_name() {
  DeviceNameSources sources;
  sources.computername = env_text("COMPUTERNAME");
  sources.hostname = env_text("HOSTNAME");
  if (std::ifstream in("/etc/hostname", std::ios::binary); in) {
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.bad()) sources.etc_hostname = std::move(content);
  }
  return device_name_from(sources);
}

CommandResult vt_device_name() { return Answer(Json(device_name())); }

Result<std::string> link_out_url(std::string_view url) {
  auto parsed = url::parse(url);
  if (!parsed) return err("error: not a link");
  // The shell's own pages live under its own scheme, which is refused here with every other
  // scheme; no http or https address is the shell's own.
  if (parsed->scheme != "http" && parsed->scheme != "https" && parsed->scheme != "mailto")
    return err("not_allowed: not a link out");
  return std::move(parsed->href);
}

CommandResult vt_open_url(std::string_view url, const platform::SpawnOptions& opener) {
  auto link = link_out_url(url);
  if (!link) return std::move(link).take_error();
  if (Status s = platform::open_with_system(*link, opener); !s) return std::move(s).take_error();
  return Answer(Json(nullptr));
}

CommandResult vt_startlog_mark(const std::string& window_label, const std::string& stage) {
  return Answer(Json(startlog::mark(stage, window_label)));
}

CommandResult vt_startlog_summary() { return Answer(Json(startlog::summary_json())); }

CommandResult vt_startlog_text(std::optional<bool> previous) {
  return Answer(Json(startlog::log_text(previous.value_or(false))));
}

}  // namespace vt::shell
