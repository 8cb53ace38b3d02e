#pragma once
// The one URL parser of the project, as browsers parse URLs: every check of a URL that a
// browser or the web view will open reads it through here, so that what is checked is what
// the other side will load. Host names go through UTS #46 (libidn2, non-transitional).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vt::url {

struct Url {
  std::string scheme;    // lower-case, without ":"
  std::string host;      // serialised: lower-case ASCII, IPv4 dotted, IPv6 in brackets; empty when none
  std::optional<std::uint16_t> port;  // none for the scheme's default port or no port
  bool has_credentials = false;       // a user name or password was given
  std::string path;      // serialised, dot segments resolved
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
  std::string href;      // the whole URL, serialised
};

// Parses an absolute URL; none when the text is not one (no scheme, a bad host or port).
// A file: URL is only recognised: its href is the text as given and nothing else is filled.
std::optional<Url> parse(std::string_view input);

// A host name in the form URLs carry it: UTS #46 mapping and Punycode; none when refused.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace vt::url
