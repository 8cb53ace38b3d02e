/*
 * Turns a tag or room into an mDNS instance name, and offers, withdraws or looks for a live
 * session under that name. The three commands take the same path: the window gate, then the name,
 * then the daemon, so a bad window or name never reaches the network. Each window's offered names
 * sit in its session entry under `window_sessions_mu`; that list decides whether a new offer
 * replaces an old one and whether a withdrawal reaches the daemon. The daemon has its own mutex
 * and is made by the first advertise or browse that needs it, never by a withdrawal.
 */
#include "live/live_mdns.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "common/text.h"
#include "live/session/labels.h"
#include "live/session/random.h"
#include "net/offered_addresses.h"
#include "shell/dispatcher.h"

namespace vt::live {

using shell::Json;
using shell::OrderedJson;

namespace {

bool in_alphabet(char c) { return labels::kInviteAlphabet.find(c) != std::string_view::npos; }

std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// True for an empty string too, so callers must check the length as well.
bool all_in_alphabet(const std::string& s) { return std::all_of(s.begin(), s.end(), in_alphabet); }

std::string full_service_name(const std::string& instance) { return instance + "." + std::string(kLiveServiceType); }

// DNS names match without regard to ASCII case, so an answer may spell the sought name
// differently.
bool same_name_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The app of an offer: its TXT "app" as text, "" when absent or not UTF-8.
std::string txt_app(const platform::MdnsResolved& service) {
  // The first "app" entry decides, even when it has no value or bad UTF-8; later ones are not
  // looked at.
  for (const auto& [key, value] : service.txt) {
    if (key != "app") continue;
    if (!value) return "";
    return text::valid_utf8(*value) ? *value : "";
  }
  return "";
}

}  // namespace

Result<AdArgs> read_ad_args(const Json& value, std::string_view command) {
  auto bad = [&](std::string_view why) { return err(shell::invalid_args_text(command, "args", why)); };
  if (!value.is_object()) {
    // The dispatcher would pass an array as a record read by position; these members are read by name.
    auto why = shell::conversion_error(shell::commands::ArgType::Record, value, "AdArgs");
    return bad(why ? *why : "invalid type: sequence, expected struct AdArgs");
  }
  AdArgs out;
  // Returns the reason a member is wrong; nothing means it was stored or is absent, and then
  // `into` stays as it was.
  auto text = [&](const char* key, std::optional<std::string>& into, bool null_is_absent) -> std::optional<std::string> {
    auto it = value.find(key);
    if (it == value.end() || (null_is_absent && it->is_null())) return std::nullopt;
    if (auto why = shell::conversion_error(shell::commands::ArgType::Text, *it)) return why;
    into = it->get<std::string>();
    return std::nullopt;
  };
  if (auto why = text("tag", out.tag, true)) return bad(*why);
  if (auto why = text("room", out.room, true)) return bad(*why);
  std::optional<std::string> app;
  // Unlike tag and room, a null here is not taken as absent but goes to the conversion check.
  if (auto why = text("app", app, false)) return bad(*why);
  out.app = app.value_or("");
  if (auto it = value.find("ms"); it != value.end() && !it->is_null()) {
    if (auto why = shell::conversion_error(shell::commands::ArgType::U64, *it)) return bad(*why);
    out.ms = it->get<std::uint64_t>();
  }
  return out;
}

Result<std::string> live_tag_name(const std::optional<std::string>& tag, const std::optional<std::string>& room) {
  if (room) {
    const std::string r = upper_ascii(*room);
    if (r.size() != 8 || !all_in_alphabet(r)) return err("bad room");
    // The room's name is a digest: the same libraries as the session itself.
    if (auto ready = live_libraries_ready(); !ready) return std::move(ready).take_error();
    // The room is hashed in upper case, so both sides get the same name however its letters were
    // typed.
    std::string input(labels::kRoomHash);
    input += r;
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
    std::uint64_t v = 0;
    // The first five digest bytes form a 40-bit number, which the loop below cuts into eight 5-bit
    // alphabet indexes, highest first. Bytes 08 00 00 00 00 give 2^35: index 1, then seven times
    // index 0.
    for (int i = 0; i < 5; ++i) v = (v << 8) | digest[static_cast<std::size_t>(i)];
    std::string name;
    for (int s = 35; s >= 0; s -= 5) name += labels::kInviteAlphabet[(v >> s) & 31];
    return name;
  }
  // A missing tag becomes empty text and fails the length check as "bad tag".
  const std::string t = upper_ascii(tag.value_or(""));
  if ((t.size() != 2 && t.size() != 8) || !all_in_alphabet(t)) return err("bad tag");
  return t;
}

std::string random_live_host() {
  std::array<std::uint8_t, 4> bytes{};
  system_random()(bytes);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
  return std::string("vtbrevan-") + hex + ".local.";
}

std::chrono::milliseconds live_browse_time(std::optional<std::uint64_t> ms) {
  if (!ms) return std::chrono::milliseconds(1500);
  // Clamped while still unsigned, so a huge request cannot overflow the signed duration: 20 gives
  // 100 ms and 60000 gives 5000 ms.
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(*ms, 100, 5000));
}

Result<std::shared_ptr<platform::Mdns>> live_mdns(LiveSessions& live) {
  // Held while the daemon is made, so two first callers cannot make two. A failure stores nothing,
  // and the next call tries again.
  std::lock_guard lock(live.mdns_mu);
  if (!live.mdns) {
    auto made = live.make_mdns();
    if (!made) return std::move(made).take_error();
    live.mdns = std::move(*made);
  }
  return live.mdns;
}

std::shared_ptr<platform::Mdns> live_mdns_if_any(LiveSessions& live) {
  std::lock_guard lock(live.mdns_mu);
  return live.mdns;
}

Status vt_live_advertise(LiveSessions& live, std::string_view label_in, const AdArgs& args) {
  auto label = live_window_gate(live.suite, label_in, false);
  if (!label) return std::move(label).take_error();
  auto instance = live_tag_name(args.tag, args.room);
  if (!instance) return std::move(instance).take_error();
  const std::string full = full_service_name(*instance);
  std::uint16_t port = 0;
  std::string app;
  bool ours = false;  // this window offers the name already: the new offer replaces it
  {
    // Port, app and `ours` are copied out so that the lock is free during the slow registration
    // below.
    std::lock_guard lock(live.window_sessions_mu);
    auto it = live.window_sessions.find(*label);
    if (it == live.window_sessions.end() || !it->second.server) return err("error: no session in this window");
    port = it->second.server->port();
    app = it->second.app;
    ours = std::find(it->second.offers.begin(), it->second.offers.end(), full) != it->second.offers.end();
  }
  // An empty app accepts whatever the session runs; the offer carries the session's own app either
  // way.
  if (!args.app.empty() && args.app != app) return err("not_allowed: another app");
  auto addrs = live.lan_addrs();
  if (addrs.empty()) return err("offline: no network address");

  platform::MdnsOffer offer;
  offer.type = std::string(kLiveServiceType);
  offer.instance = *instance;
  offer.host = random_live_host();
  offer.addresses = std::move(addrs);
  offer.port = port;
  offer.txt = {{"app", app}};
  // Checked before the daemon is fetched, so a malformed offer does not start one.
  if (auto ok = platform::mdns_check_offer(offer); !ok) return ok;

  auto mdns = live_mdns(live);
  if (!mdns) return std::move(mdns).take_error();
  if (auto ok = (*mdns)->register_service(offer, ours); !ok) return ok;

  std::lock_guard lock(live.window_sessions_mu);
  // Looked up afresh, as the session map may have changed while unlocked. The search keeps a
  // replaced offer from being listed twice.
  auto it = live.window_sessions.find(*label);
  if (it != live.window_sessions.end() &&
      std::find(it->second.offers.begin(), it->second.offers.end(), full) == it->second.offers.end())
    it->second.offers.push_back(full);
  return {};
}

Status vt_live_unadvertise(LiveSessions& live, std::string_view label_in, const AdArgs& args) {
  auto label = live_window_gate(live.suite, label_in, false);
  if (!label) return std::move(label).take_error();
  auto instance = live_tag_name(args.tag, args.room);
  if (!instance) return std::move(instance).take_error();
  const std::string full = full_service_name(*instance);
  bool removed = false;
  {
    std::lock_guard lock(live.window_sessions_mu);
    if (auto it = live.window_sessions.find(*label); it != live.window_sessions.end()) {
      auto& offers = it->second.offers;
      const auto before = offers.size();
      std::erase(offers, full);
      // A name this window does not offer leaves the size unchanged: the daemon is not asked, and
      // the call still succeeds.
      removed = offers.size() != before;
    }
  }
  if (removed)
    if (auto mdns = live_mdns_if_any(live)) mdns->unregister(full);
  return {};
}

Result<OrderedJson> vt_live_browse(LiveSessions& live, std::string_view label_in, const AdArgs& args) {
  auto label = live_window_gate(live.suite, label_in, true);
  if (!label) return std::move(label).take_error();
  auto instance = live_tag_name(args.tag, args.room);
  if (!instance) return std::move(instance).take_error();
  auto mdns = live_mdns(live);
  if (!mdns) return std::move(mdns).take_error();
  const auto browse_time = live_browse_time(args.ms);
  const std::string sought = full_service_name(*instance);
  // Browsing covers the whole service type, so other sessions' offers arrive too and are filtered
  // by name below.
  auto browse = (*mdns)->browse(std::string(kLiveServiceType));
  if (!browse) return std::move(browse).take_error();

  OrderedJson rows = OrderedJson::array();
  // Counted from here, so time spent making the daemon does not shorten the search. Running out of
  // time gives an empty array, not an error.
  const auto deadline = live.browse_clock() + browse_time;
  for (auto now = live.browse_clock(); now < deadline; now = live.browse_clock()) {
    // Rounded up, so a last 0.4 ms becomes a wait of 1 ms instead of zero.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    auto service = (*browse)->next(left);
    if (!service) break;
    if (!same_name_ignoring_case(service->full_name, sought)) continue;
    const std::string app = txt_app(*service);
    net::sort_browse_addrs(service->addresses);
    for (const auto& a : service->addresses) {
      // A link-local IPv6 address needs an interface to be reachable, and the row has no field for
      // one.
      if (net::is_link_local_v6(a)) continue;
      OrderedJson row;
      row["addr"] = net::addr_text(a);
      row["port"] = service->port;
      row["app"] = app;
      rows.push_back(std::move(row));
    }
    // The first match with a usable address ends the search; one with only link-local addresses
    // lets it go on.
    if (!rows.empty()) break;
  }
  (*browse).reset();  // stops browsing before the answer
  return rows;
}

}  // namespace vt::live
