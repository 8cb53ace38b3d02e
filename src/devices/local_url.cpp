/*
 * Plain http URLs are split here, their host is turned into one checked local address, and their
 * targets are judged against fixed lists. split_local_url comes first; resolve_local_target takes
 * its result and builds a second URL on a numeric address. The Host header texts come from the
 * first result instead, so the host as written in the URL still reaches the machine. Neither step
 * judges the path: mtconnect_target_ok and machine_path_allowed are separate checks for a caller
 * to run on the target. No state is kept between calls.
 */
#include "devices/local_url.h"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <memory>

namespace vt::devices {
namespace {

// Lets a unique_ptr give the whole getaddrinfo list back on every return path; the call is skipped
// when the pointer is null.
struct AddrInfoFree {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};

// One leading "+" is allowed, so "+8080" reads as 8080. Zero passes here and is refused by
// split_local_url.
Result<std::uint16_t> read_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return err("bad port");
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return err("bad port");
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested at each digit, so value never exceeds 65535 * 10 + 9 and cannot overflow, however
    // long the text is.
    if (value > 65535) return err("bad port");  // leading zeros may make it long, not large
  }
  if (value > 65535) return err("bad port");
  return static_cast<std::uint16_t>(value);
}

constexpr std::array<std::string_view, 4> kKinds = {"probe", "current", "sample", "assets"};

bool kind_ok(std::string_view s) {
  for (auto k : kKinds)
    if (s == k) return true;
  return false;
}

bool device_ok(std::string_view s) {
  // A device name is a single path segment; "." and ".." are made of permitted characters but
  // would be read as steps in the path, so they are refused by name.
  if (s.empty() || s.size() > 80 || s == "." || s == "..") return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

bool query_ok(std::string_view q) {
  if (q.size() > 2000) return false;
  for (char ch : q) {
    const auto c = static_cast<unsigned char>(ch);
    // Spaces, control characters and non-ASCII bytes fall outside the range; "#" would start a
    // fragment and end the target early. An empty query passes.
    if (c < 0x21 || c > 0x7E || c == '#' || c == '\\') return false;
  }
  return true;
}

constexpr std::array<std::string_view, 7> kUploadPrefixes = {
    "/api/version",  "/api/files/local", "/api/v1/files/usb/",    "/server/info",
    "/server/files/upload", "/machine/status", "/machine/file/gcodes/",
};
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every well-formed %XX decoded, anything else kept as it stands: the form a server that
// decodes first would see.
std::string lenient_percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must be there: the "%" in "a%2" is kept as it stands, while "%2e%2e" becomes
    // "..".
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool climbs_or_escapes(std::string_view s) {
  return s.find("..") != std::string_view::npos || s.find('\\') != std::string_view::npos;
}

}  // namespace

Result<LocalUrl> split_local_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return err("not_allowed: plain http to a local machine only");
  std::string_view rest = url.substr(kScheme.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return err("not_allowed: no path");
  std::string_view authority = rest.substr(0, slash);
  LocalUrl out;
  out.target = std::string(rest.substr(slash));

  std::string_view host = authority;
  auto colon = authority.rfind(':');
  // The last colon starts the port unless it lies inside brackets. In "[fe80::1]" it is part of
  // the address and the port stays 80; in "[fe80::1]:8080" it follows the bracket and the port is
  // 8080.
  if (colon != std::string_view::npos) {
    const bool in_brackets =
        authority.starts_with('[') && authority.find(']', colon) != std::string_view::npos;
    const bool after_bracket = !authority.starts_with('[') && colon > 0 && authority[colon - 1] == ']';
    if (in_brackets || after_bracket) colon = std::string_view::npos;
  }
  if (colon != std::string_view::npos) {
    auto port = read_port(authority.substr(colon + 1));
    if (!port) return err(port.error());
    out.port = *port;
    host = authority.substr(0, colon);
  }
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  if (host.empty() || out.port == 0) return err("bad address");
  out.host = std::string(host);
  return out;
}

Result<std::vector<net::IpAddr>> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With one socket type asked for, an address is not listed again for datagram and raw sockets.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &raw);
  std::unique_ptr<addrinfo, AddrInfoFree> held(raw);
  if (rc != 0) return err(std::string(::gai_strerror(rc)));
  std::vector<net::IpAddr> out;
  for (const addrinfo* a = raw; a; a = a->ai_next) {
    net::IpAddr addr;
    if (a->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      boost::asio::ip::address_v4::bytes_type b;
      // Both sides hold the address in network byte order, so the bytes are copied without
      // swapping.
      std::memcpy(b.data(), &sin->sin_addr, 4);
      addr = boost::asio::ip::address_v4(b);
    } else if (a->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      addr = boost::asio::ip::address_v6(b);
    } else {
      continue;
    }
    bool seen = false;
    // Repeats are dropped but the resolver's order is kept, because resolve_local_target contacts
    // the first address.
    for (const auto& o : out) seen = seen || o == addr;
    if (!seen) out.push_back(addr);
  }
  return out;
}

Result<LocalTarget> resolve_local_target(const LocalUrl& url, const NameResolver& resolve) {
  std::vector<net::IpAddr> found;
  // A numeric host needs no lookup, but it still goes through the same address check below.
  if (auto literal = net::parse_ip_literal(url.host)) {
    found.push_back(*literal);
  } else {
    auto looked_up = resolve(url.host, url.port);
    if (!looked_up) return err("network: cannot find " + url.host + ": " + looked_up.error());
    found = std::move(*looked_up);
  }
  if (found.empty()) return err("not_allowed: that is not an address on your local network");
  // One address outside the local network refuses the host, even when the first one is local;
  // otherwise a name with mixed answers would pass.
  for (const auto& a : found)
    if (!net::is_local_network_addr(a)) return err("not_allowed: that is not an address on your local network");
  LocalTarget out;
  out.address = found.front();
  out.checked_host = net::url_host(out.address);
  // Built on the address and not the name, so connecting needs no second lookup that could answer
  // differently.
  out.url = "http://" + out.checked_host + ":" + std::to_string(url.port) + url.target;
  return out;
}

std::string host_header_name(const LocalUrl& url) {
  // A colon is taken as the mark of an IPv6 address: "::1" becomes "[::1]".
  return url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
}

std::string host_header_value(const LocalUrl& url) {
  std::string out = host_header_name(url);
  if (url.port != 80) out += ":" + std::to_string(url.port);
  return out;
}

bool mtconnect_target_ok(std::string_view target) {
  std::string_view path = target;
  std::string_view query;
  if (auto mark = target.find('?'); mark != std::string_view::npos) {
    path = target.substr(0, mark);
    query = target.substr(mark + 1);
  }
  if (!query_ok(query)) return false;
  if (path.starts_with('/')) path.remove_prefix(1);
  const auto slash = path.find('/');
  // "/current" has no device and is judged as a kind alone. "/mill-1/sample" splits into "mill-1"
  // and "sample"; in "/a/b/probe" the kind would be "b/probe", which its slash rules out.
  if (slash == std::string_view::npos) return kind_ok(path);
  std::string_view device = path.substr(0, slash);
  std::string_view kind = path.substr(slash + 1);
  return kind.find('/') == std::string_view::npos && device_ok(device) && kind_ok(kind);
}

bool machine_path_allowed(std::string_view target) {
  // The query is searched as well, so "?name=a..b" is refused too.
  if (climbs_or_escapes(target) || target.find('#') != std::string_view::npos) return false;
  for (char ch : target) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c > 0x7E) return false;
  }
  // A server that decodes before it maps the path would otherwise be led out of it.
  if (climbs_or_escapes(lenient_percent_decode(target))) return false;
  // Prefixes are compared with the target as written, not its decoded form, so "/%61pi/version"
  // matches none.
  for (auto prefix : kUploadPrefixes)
    if (target.starts_with(prefix)) return true;
  return false;
}

}  // namespace vt::devices
