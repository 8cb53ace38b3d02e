/*
 * Filters resolved mDNS services down to usable scanners and gives each a JSON row to show and an
 * entry to send requests to. ScannerBrowse::add calls scanner_row, which gives up as soon as the
 * root, the address or the id does not qualify; add then stores entry and row side by side. The
 * TXT values come from the network, so each one is filtered, cleaned or cut to a length before it
 * enters a row.
 */
#include "devices/scanner_rows.h"

#include <algorithm>

#include "common/text.h"

namespace vt::devices {
namespace {

using OrderedJson = nlohmann::ordered_json;

bool path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '_' ||
         c == '.' || c == '-';
}

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Outer slashes are dropped, so "/eSCL/" gives "eSCL", and an absent or empty value falls back to
// "eSCL". More than 64 bytes, a character outside the path set or ".." rejects the whole service,
// because request URLs are later checked against this root.
std::optional<std::string> root_of(const ResolvedService& service) {
  const std::string rs = service.txt_value("rs").value_or("");
  std::string_view root = text::trim_unicode_space(rs);
  while (!root.empty() && root.front() == '/') root.remove_prefix(1);
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  if (root.size() > 64 || !scanner_path_chars_ok(root) || root.find("..") != std::string_view::npos)
    return std::nullopt;
  return root.empty() ? std::string("eSCL") : std::string(root);
}

std::string display_name(const ResolvedService& service) {
  std::string name = service.txt_value("ty").value_or("");
  if (name.empty()) {
    // Without a "ty" value the instance name stands in: "Office._uscan._tcp.local." becomes
    // "Office".
    const std::string suffix = std::string(".") + kScannerServiceType;
    name = service.full_name;
    while (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
  }
  return text::clean_text(name, 120);
}

}  // namespace

std::optional<std::string> ResolvedService::txt_value(std::string_view key) const {
  const std::string want = text::ascii_lower(key);
  for (const auto& [k, v] : txt) {
    if (text::ascii_lower(k) != want) continue;
    // The first matching key decides, even when its value is missing or unreadable; a later
    // duplicate is not looked at.
    if (!v || !text::valid_utf8(*v)) return std::string();
    return *v;
  }
  return std::nullopt;
}

std::vector<net::IpAddr> private_service_addrs(const ResolvedService& service) {
  std::vector<net::IpAddr> out;
  for (const auto& a : service.addresses) {
    if (!net::is_private_addr(a)) continue;
    if (net::is_loopback_addr(a) && !service.on_loopback) continue;
    out.push_back(a);
  }
  return out;
}

bool scanner_path_chars_ok(std::string_view path) { return std::all_of(path.begin(), path.end(), path_char); }

std::optional<ScannerRow> scanner_row(const ResolvedService& service) {
  auto root = root_of(service);
  if (!root) return std::nullopt;

  auto addrs = private_service_addrs(service);
  std::stable_sort(addrs.begin(), addrs.end(), net::natural_less);
  // Link-local IPv6 addresses are passed over, and a service that has no other private address
  // gets no row.
  auto chosen = std::find_if(addrs.begin(), addrs.end(), [](const net::IpAddr& a) { return !net::is_link_local_v6(a); });
  if (chosen == addrs.end()) return std::nullopt;

  std::string source = service.txt_value("uuid").value_or("");
  if (source.empty()) source = service.full_name;
  std::string id;
  // Characters outside the id set are dropped, not replaced: "a b/c" gives "abc". Different
  // sources can therefore end in one id, which add settles. The limit of 100 counts the kept
  // characters.
  for (char c : source) {
    if (id.size() == 100) break;
    if (id_char(c)) id.push_back(c);
  }
  if (id.empty()) return std::nullopt;

  ScannerRow out;
  out.id = id;
  out.entry = ScannerEntry{*root, service.port, *chosen};
  out.row = OrderedJson::object();
  out.row["id"] = id;
  out.row["name"] = display_name(service);
  out.row["host"] = net::addr_text(*chosen);
  out.row["port"] = service.port;
  out.row["rs"] = *root;
  out.row["sources"] = text::head_chars(service.txt_value("is").value_or(""), 200);
  out.row["colors"] = text::head_chars(service.txt_value("cs").value_or(""), 200);
  out.row["formats"] = text::head_chars(service.txt_value("pdl").value_or(""), 400);
  return out;
}

void ScannerBrowse::add(const ResolvedService& service) {
  if (found_.size() >= kMaxScanners) return;
  auto row = scanner_row(service);
  if (!row || found_.contains(row->id)) return;  // the first to resolve with an id wins
  // Map and array grow together, so each row has its entry under the same id until take_found
  // moves the map out.
  found_.emplace(row->id, std::move(row->entry));
  rows_.push_back(std::move(row->row));
}

}  // namespace vt::devices
