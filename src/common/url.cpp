/*
 * Splits an absolute URL into its parts and rebuilds it in one serialised form. The parser cuts
 * the text in a fixed order: scheme, fragment, authority, then path and query, with the host
 * handled by its own chain of percent-decoding, IDNA mapping, a character check and IPv4 reading.
 * Failures travel up as an empty optional, so one bad host or port refuses the whole URL. The
 * helpers share no state; whether the scheme is special is worked out once and passed down, and it
 * changes slashes, host rules and query encoding.
 */
#include "common/url.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <idn2.h>

#include "common/text.h"

namespace vt::url {
namespace {



bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_hex(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// The caller must have checked the character with ascii_hex; "F" gives 15, but a character that is
// no hex digit gives a meaningless number.
int hex_value(char c) {
  if (ascii_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

// Special schemes need a host, treat "\" as "/" and have their hosts read as domain names or IPv4
// addresses.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Controls and bytes above 0x7E are encoded in every set. "%" is in none of them, so escapes
// already in the text pass through and are not encoded twice.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::C0: return false;
    case EncodeSet::Fragment: return any(" \"<>`");
    case EncodeSet::Query: return any(" \"#<>");
    case EncodeSet::SpecialQuery: return any(" \"#<>'");
    case EncodeSet::Path: return any(" \"#<>?`{}");
    case EncodeSet::Userinfo: return any(" \"#<>?`{}/:;=@[\\]^|");
  }
  return false;
}

// Works byte by byte, so a two-byte UTF-8 character becomes two escapes: "é" gives "%C3%A9".
std::string encode(std::string_view s, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Percent-decoding as URLs do it: a "%" not followed by two hex digits stays as it is.
std::string url_percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && ascii_hex(s[i + 1]) && ascii_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      // Steps over both digits, so decoded output is not decoded again: "%2541" gives "%41", not
      // "A".
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// A host name as the web view writes it: ASCII names are lower-cased as they are; any other,
// and any holding a Punycode label, go through UTS #46 (non-transitional, as browsers do),
// which also maps the full-width and ideographic dots (U+FF0E, U+3002, U+FF61) to ".".
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lowered = text::ascii_lower(domain);
  if (ascii && lowered.find("xn--") == std::string::npos) return lowered;
  std::string input(domain);
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(input.c_str(), &out, IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK || !out) {
    idn2_free(out);
    return std::nullopt;
  }
  // Copied first, because the buffer belongs to libidn2 and has to go back through idn2_free.
  std::string result(out);
  idn2_free(out);
  return text::ascii_lower(result);
}

namespace {

bool forbidden_host_char(char c) {
  // The length is given because the list starts with a NUL; without it the view would end there
  // and match nothing.
  return std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(c) != std::string_view::npos;
}
// Checked after percent-decoding, so a "%" still present here refuses the host.
bool forbidden_domain_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return forbidden_host_char(c) || u < 0x20 || u == '%' || u == 0x7F;
}

// One dotted part of an IPv4 address: decimal, octal with a leading 0, or hex after 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // A bare "0x" counts as zero. A single "0" doesn't come this way, since it is read as decimal.
  if (part.empty()) return 0;
  // Saturates: anything this large is out of range wherever it stands.
  constexpr std::uint64_t kHuge = 1ull << 40;
  std::uint64_t v = 0;
  for (char c : part) {
    int d;
    if (radix == 16 && ascii_hex(c)) d = hex_value(c);
    else if (ascii_digit(c) && c - '0' < radix) d = c - '0';
    else return std::nullopt;
    // v is at most 2^40 before this step, so multiplying by 16 and adding 15 can't overflow 64
    // bits.
    v = std::min(kHuge, v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d));
  }
  return v;
}

// Decides whether a host must be an IPv4 address, looking only at its last label and ignoring one
// trailing dot. A label of digits counts even when it is no valid number, such as "09", so the
// host is then refused instead of passing as a domain.
bool ends_in_number(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  std::size_t dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && ascii_digit(c);
  if (digits) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && lower(last[1]) == 'x';
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Allows one trailing dot, as in "1.2.3.4."; an empty part elsewhere fails in ipv4_number.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

// Takes the address without its brackets and returns it with them. Pieces are filled from the
// left, with compress holding the index just after a "::"; the pieces behind the gap are moved to
// the end once the input is used up.
std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> a{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  // Reads past the end give NUL, which is neither a digit nor a separator, so the lookahead below
  // needs no bounds checks.
  auto at = [&](std::size_t k) { return k < in.size() ? in[k] : '\0'; };
  if (at(0) == ':') {
    if (at(1) != ':') return std::nullopt;
    i = 2;
    compress = ++piece;
  }
  while (i < in.size()) {
    if (piece == 8) return std::nullopt;
    if (in[i] == ':') {
      // A second "::" would leave the length of both gaps open.
      if (compress) return std::nullopt;
      ++i;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && ascii_hex(at(i))) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(in[i]));
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      // A dotted tail fills two pieces, so it can't start later than piece 6. Its first digits
      // were already read as hex, hence the step back to read them again as decimal.
      if (length == 0 || piece > 6) return std::nullopt;
      i -= length;
      std::size_t seen = 0;
      while (i < in.size()) {
        std::optional<std::uint32_t> v4;
        if (seen > 0) {
          if (in[i] == '.' && seen < 4) ++i;
          else return std::nullopt;
        }
        if (!ascii_digit(at(i))) return std::nullopt;
        while (ascii_digit(at(i))) {
          std::uint32_t d = static_cast<std::uint32_t>(in[i] - '0');
          // A digit after a leading zero is refused, so "01" fails while "0" passes.
          if (!v4) v4 = d;
          else if (*v4 == 0) return std::nullopt;
          else v4 = *v4 * 10 + d;
          if (*v4 > 255) return std::nullopt;
          ++i;
        }
        // Two decimal parts share one piece: 192 and 168 become 0xC0A8. That is why piece moves on
        // only after the second and fourth part.
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + *v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(i) == ':') {
      ++i;
      // A single colon can't end the address: "1:" fails here, while "1::" goes on to the gap
      // branch.
      if (i >= in.size()) return std::nullopt;
    } else if (i < in.size()) {
      return std::nullopt;
    }
    a[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Swaps the pieces behind the gap to the end, last one first, leaving zeros in between. For
    // "::1", compress is 1 and piece is 2, so one swap takes a[1] to a[7].
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialise, compressing the first longest run of two or more zero pieces.
  std::optional<std::size_t> best;
  std::size_t best_len = 1;
  for (std::size_t k = 0; k < 8;) {
    if (a[k] != 0) {
      ++k;
      continue;
    }
    std::size_t j = k;
    while (j < 8 && a[j] == 0) ++j;
    if (j - k > best_len) {
      best = k;
      best_len = j - k;
    }
    k = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t k = 0; k < 8; ++k) {
    if (ignore0 && a[k] == 0) continue;
    ignore0 = false;
    if (best && *best == k) {
      // After an earlier piece its own ":" is already written, so one more completes the "::"; at
      // the start both are needed.
      out += k == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string h;
    std::uint16_t v = a[k];
    // Runs at least once, so a zero piece prints as "0"; leading zeros are dropped.
    do {
      h.insert(h.begin(), kHex[v & 15]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v != 0);
    out += h;
    if (k != 7) out += ':';
  }
  return out + "]";
}

// The order matters for special schemes: decoding and mapping come before the character and IPv4
// checks, so an escaped or full-width spelling is judged by the host it turns into. Other schemes
// keep the host's case and escapes as written.
std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (char c : input) {
      if (forbidden_host_char(c)) return std::nullopt;
    }
    return encode(input, EncodeSet::C0);
  }
  std::string domain = url_percent_decode(input);
  if (!text::valid_utf8(domain)) return std::nullopt;
  auto ascii = domain_to_ascii(domain);
  if (!ascii || ascii->empty()) return std::nullopt;
  for (char c : *ascii) {
    if (forbidden_domain_char(c)) return std::nullopt;
  }
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// Escaped dots count as dots, so "%2e%2e" climbs a level just as ".." does.
bool single_dot(std::string_view s) { return s == "." || text::ascii_lower(s) == "%2e"; }
bool double_dot(std::string_view s) {
  std::string l = text::ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Path segments, resolving "." and ".." as the parser does; `special` also splits at "\".
std::string parse_path(std::string_view in, bool special) {
  std::vector<std::string> segments;
  std::string buffer;
  // Runs one step past the end so that the last segment is closed too. Empty input therefore gives
  // one empty segment, which is written as "/".
  for (std::size_t i = 0; i <= in.size(); ++i) {
    bool end = i == in.size();
    bool slash = !end && (in[i] == '/' || (special && in[i] == '\\'));
    if (end || slash) {
      if (double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        // A closing ".." or "." leaves a trailing slash: "a/.." becomes "/". A ".." at the root
        // has nothing to remove and is dropped.
        if (!slash) segments.emplace_back();
      } else if (single_dot(buffer)) {
        if (!slash) segments.emplace_back();
      } else {
        segments.push_back(buffer);
      }
      buffer.clear();
    } else {
      buffer += encode(in.substr(i, 1), EncodeSet::Path);
    }
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out;
}

}  // namespace

std::optional<Url> parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and line breaks anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  // Happens before the scheme is read, so a tab inside "java\tscript:" doesn't hide the scheme
  // "javascript".
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  if (!text::valid_utf8(input)) return std::nullopt;

  if (input.empty() || !ascii_alpha(input[0])) return std::nullopt;
  std::size_t colon = 0;
  while (colon < input.size() && (ascii_alpha(input[colon]) || ascii_digit(input[colon]) ||
                                  input[colon] == '+' || input[colon] == '-' || input[colon] == '.'))
    ++colon;
  if (colon == input.size() || input[colon] != ':') return std::nullopt;
  Url url;
  url.scheme = text::ascii_lower(std::string_view(input).substr(0, colon));
  std::string_view rest = std::string_view(input).substr(colon + 1);
  const bool special = is_special(url.scheme);

  // Fragment and query come off first; neither takes part in the rest.
  std::optional<std::string_view> fragment, query;
  // The first "#" ends the rest, so a "?" after it stays in the fragment. The query is cut off
  // further down, once any authority has been taken.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }

  std::string out = url.scheme + ":";
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (url.scheme == "file") {
    // Never a link out; all that matters is that it parses.
    url.href = out + std::string(rest);
    return url;
  }
  bool has_authority = special || (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/');
  if (has_authority) {
    std::size_t skip = 0;
    if (special) {
      while (skip < rest.size() && is_slash(rest[skip])) ++skip;
    } else {
      skip = 2;
    }
    rest.remove_prefix(skip);
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?') ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);

    std::string userinfo;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      authority = authority.substr(at + 1);
      std::string_view user = info, pass;
      if (auto c = info.find(':'); c != std::string_view::npos) {
        user = info.substr(0, c);
        pass = info.substr(c + 1);
      }
      std::string u = encode(user, EncodeSet::Userinfo), p = encode(pass, EncodeSet::Userinfo);
      if (!u.empty() || !p.empty()) userinfo = u + (p.empty() ? "" : ":" + p) + "@";
      url.has_credentials = !userinfo.empty();
      if (authority.empty()) return std::nullopt;
    }
    std::string_view host_text = authority, port_text;
    bool has_port = false;
    bool in_brackets = false;
    // Colons inside brackets belong to an IPv6 address, so only one outside them starts the port.
    for (std::size_t k = 0; k < authority.size(); ++k) {
      if (authority[k] == '[') in_brackets = true;
      if (authority[k] == ']') in_brackets = false;
      if (authority[k] == ':' && !in_brackets) {
        host_text = authority.substr(0, k);
        port_text = authority.substr(k + 1);
        has_port = true;
        break;
      }
    }
    if (host_text.empty()) {
      if (special || has_port || !userinfo.empty()) return std::nullopt;
    }
    std::string host;
    if (!host_text.empty()) {
      auto h = parse_host(host_text, special);
      if (!h) return std::nullopt;
      host = *h;
    }
    std::string port;
    if (has_port && !port_text.empty()) {
      std::uint32_t value = 0;
      for (char c : port_text) {
        if (!ascii_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so a long run of digits stops before value can overflow.
        if (value > 65535) return std::nullopt;
      }
      // A scheme without a default port compares unequal to any number, so its port is kept; 443
      // on https is dropped.
      if (default_port(url.scheme) != value) {
        port = ":" + std::to_string(value);
        url.port = static_cast<std::uint16_t>(value);
      }
    }
    out += "//" + userinfo + host + port;
    url.host = host;
    std::string_view path = rest;
    std::optional<std::string_view> q;
    if (auto qm = path.find('?'); qm != std::string_view::npos) {
      q = path.substr(qm + 1);
      path = path.substr(0, qm);
    }
    query = q;
    if (special) {
      // parse_path writes a "/" before each segment, so the first one is removed here.
      if (!path.empty() && is_slash(path[0])) path.remove_prefix(1);
      url.path = parse_path(path, true);
    } else if (!path.empty()) {
      url.path = parse_path(path.substr(1), false);
    }
    out += url.path;
  } else {
    std::string_view path = rest;
    if (auto qm = path.find('?'); qm != std::string_view::npos) {
      query = path.substr(qm + 1);
      path = path.substr(0, qm);
    }
    if (!path.empty() && path[0] == '/') url.path = parse_path(path.substr(1), false);
    else url.path = encode(path, EncodeSet::C0);  // an opaque path, as mailto: has
    out += url.path;
  }
  // Tests for presence, not content, so a bare "?" stays in href with an empty query.
  if (query) {
    url.query = encode(*query, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    out += "?" + *url.query;
  }
  if (fragment) {
    url.fragment = encode(*fragment, EncodeSet::Fragment);
    out += "#" + *url.fragment;
  }
  url.href = std::move(out);
  return url;
}

}  // namespace vt::url
