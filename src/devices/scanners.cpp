/*
 * Looks for scanners on the local network and passes a page's HTTP requests on to one of them.
 * vt_scanners_browse gathers services in a local ScannerBrowse and then puts its map into
 * Scanners; vt_scanner_request looks the id up in that map, so a browse must have found a scanner
 * before a request can reach it. The page gives an id, method, path and body, while address and
 * port come from the stored entry. One mutex guards the mDNS browser and another the found map.
 */
#include "devices/scanners.h"

#include <algorithm>

#include "common/text.h"
#include "devices/mdns_services.h"
#include "shell/dispatcher.h"

namespace vt::devices {
namespace {

using shell::Json;

constexpr std::string_view kNotFound = "not_found: that scanner was not found on this network; look again";
constexpr std::size_t kMaxBody = 65'536;

std::string arg_error(std::string_view why) { return shell::invalid_args_text("vt_scanner_request", "args", why); }

Result<std::string> text_field(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return err(arg_error(std::string("missing field `") + key + "`"));
  if (!it->is_string())
    return err(arg_error("invalid type: " + shell::describe_json(*it) + ", expected a string"));
  return it->get<std::string>();
}

}  // namespace

void Scanners::replace_found(std::map<std::string, ScannerEntry> found) {
  // Declared outside the locked block so that the old entries are freed after the lock is
  // released.
  std::map<std::string, ScannerEntry> old;
  {
    std::lock_guard lock(found_mu_);
    old.swap(found_);
    found_ = std::move(found);
  }
}

std::optional<ScannerEntry> Scanners::find(const std::string& id) const {
  std::lock_guard lock(found_mu_);
  auto it = found_.find(id);
  if (it == found_.end()) return std::nullopt;
  // A copy, so the caller can go on using the entry while another browse replaces the map.
  return it->second;
}

Result<std::chrono::milliseconds> scanner_browse_time(const Json* ms) {
  if (!ms || ms->is_null()) return std::chrono::milliseconds(2500);
  // A mistyped time is the page's mistake, not a wish for the default.
  if (auto why = shell::conversion_error(shell::commands::ArgType::U64, *ms)) {
    return err(shell::invalid_args_text("vt_scanners_browse", "args", *why));
  }
  // Out-of-range times are moved to the nearest limit, not refused: 50 becomes 200 and 60000
  // becomes 8000.
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(ms->get<std::uint64_t>(), 200, 8000));
}

shell::CommandResult vt_scanners_browse(Scanners& scanners, const Json& args) {
  const Json* ms = nullptr;
  if (args.is_object())
    if (auto it = args.find("ms"); it != args.end()) ms = &*it;
  auto browse_time_or = scanner_browse_time(ms);
  if (!browse_time_or) return std::move(browse_time_or).take_error();
  const auto browse_time = *browse_time_or;
  std::shared_ptr<platform::Mdns> mdns;
  {
    // The lock covers only making or fetching the browser; the shared_ptr copy keeps it alive
    // through the wait below. When making it fails the slot stays empty, so the next browse tries
    // again.
    std::lock_guard lock(scanners.browser_mu);
    if (!scanners.browser) {
      auto made = scanners.make_mdns();
      if (!made) return err(made.error());
      scanners.browser = std::move(*made);
    }
    mdns = scanners.browser;
  }
  auto browse = mdns->browse(kScannerServiceType);
  if (!browse) return err(browse.error());
  ScannerBrowse found;
  read_browse(**browse, browse_time, [&](const ResolvedService& r) { found.add(r); });
  (*browse).reset();
  // Only the map is moved out; the rows stay in `found` for the answer below. The early returns
  // above leave the previous map in place.
  scanners.replace_found(found.take_found());
  return shell::Answer(found.rows());
}

// The argument types are checked first, then the id, path, body size and method, so a call with
// several mistakes gets the error of the first in that order.
shell::CommandResult vt_scanner_request(Scanners& scanners, const Json& args,
                                        std::function<void(std::uint64_t)> size_ahead) {
  if (!args.is_object()) return err(arg_error("invalid type: " + shell::describe_json(args) + ", expected struct RequestArgs"));
  auto id = text_field(args, "id");
  if (!id) return err(id.error());
  auto method = text_field(args, "method");
  if (!method) return err(method.error());
  auto path_arg = text_field(args, "path");
  if (!path_arg) return err(path_arg.error());
  std::optional<std::string> body;
  if (auto it = args.find("body"); it != args.end() && !it->is_null()) {
    if (!it->is_string()) return err(arg_error("invalid type: " + shell::describe_json(*it) + ", expected a string"));
    body = it->get<std::string>();
  }

  auto entry = scanners.find(*id);
  if (!entry) return err(std::string(kNotFound));

  std::string_view path = *path_arg;
  while (path.starts_with('/')) path.remove_prefix(1);
  // The path must be the root itself or go on from it with a slash: under the root "eSCL",
  // "eSCL/ScannerJobs" passes and "eSCLx" does not.
  const bool under_root =
      path == entry->rs || (path.starts_with(entry->rs) && path.size() > entry->rs.size() && path[entry->rs.size()] == '/');
  // The character check also refuses "%" and "?", so dots cannot arrive percent-encoded and a
  // query cannot be added.
  if (path.size() > 512 || !under_root || path.find("..") != std::string_view::npos || !scanner_path_chars_ok(path))
    return err("not_allowed: path");
  if (body && body->size() > kMaxBody) return err("size: settings over 64 KiB");

  const std::string host = net::url_host(entry->address);
  const std::string url = "http://" + host + ":" + std::to_string(entry->port) + "/" + std::string(path);
  if (*method != "GET" && *method != "POST" && *method != "DELETE") return err("not_allowed: method");
  auto request = net::lan_request(*method, url, host);
  // Only a POST carries the body, empty when none was given; a body sent with another method is
  // checked for type and size and then left out.
  if (*method == "POST") {
    request.headers.emplace_back("Content-Type", "text/xml");
    request.body = body.value_or("");
  }
  // Gives the page two response headers as JSON. Both keys are present in every answer, with an
  // empty value when the header is missing or not printable. The first header of a name decides,
  // and names are compared exactly, which relies on lower-case names in the list.
  auto frame_headers = [](const net::HeaderList& headers) {
    Json out = Json::object();
    for (const char* name : {"content-type", "location"}) {
      std::string value;
      for (const auto& [k, v] : headers) {
        if (k != name) continue;
        if (net::printable_header_value(v)) value = v.substr(0, 500);
        break;
      }
      out[name] = value;
    }
    return out.dump();
  };
  return lan_exchange(request, scanners.request_timeout, kScannerBodyCap, frame_headers, std::move(size_ahead));
}

}  // namespace vt::devices
