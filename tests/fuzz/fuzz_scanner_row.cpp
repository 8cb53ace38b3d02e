// A resolved scanner service with arbitrary TXT values, name and addresses: the row builder
// never fails, and whatever row it makes keeps its promises (a root without "..", only the
// allowed characters, an id of at most 100 kept characters, a private address).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "devices/scanner_rows.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// Splits the input at 0x00 bytes into the service's parts.
std::string_view next(std::string_view& in) {
  auto cut = in.find('\0');
  std::string_view part = in.substr(0, cut);
  in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using vt::net::IpAddr;
  vt::devices::ResolvedService s;
  s.full_name = std::string(next(in));
  for (const char* key : {"rs", "uuid", "ty", "is", "cs", "pdl", "RS"}) {
    std::string_view v = next(in);
    if (v == "-") continue;  // absent
    if (v == "=") {
      s.txt.emplace_back(key, std::nullopt);
      continue;
    }
    s.txt.emplace_back(key, std::string(v));
  }
  std::string_view addrs = next(in);
  s.on_loopback = !addrs.empty() && addrs.front() == 'L';
  for (std::size_t i = 0; i + 4 <= addrs.size() && s.addresses.size() < 8; i += 4) {
    boost::asio::ip::address_v4::bytes_type b{static_cast<unsigned char>(addrs[i]), static_cast<unsigned char>(addrs[i + 1]),
                                              static_cast<unsigned char>(addrs[i + 2]), static_cast<unsigned char>(addrs[i + 3])};
    s.addresses.push_back(IpAddr(boost::asio::ip::address_v4(b)));
    boost::asio::ip::address_v6::bytes_type c{};
    c[0] = b[0];
    c[1] = b[1];
    c[15] = b[3];
    s.addresses.push_back(IpAddr(boost::asio::ip::address_v6(c)));
  }

  vt::devices::ScannerBrowse browse;
  browse.add(s);
  browse.add(s);
  require(browse.rows().size() <= 1);
  auto row = vt::devices::scanner_row(s);
  require(row.has_value() == (browse.rows().size() == 1));
  if (!row) return 0;
  const std::string& rs = row->entry.rs;
  require(!rs.empty() && rs.size() <= 64 && rs.find("..") == std::string::npos);
  require(vt::devices::scanner_path_chars_ok(rs) && rs.front() != '/' && rs.back() != '/');
  require(!row->id.empty() && row->id.size() <= 100);
  require(vt::net::is_private_addr(row->entry.address));
  require(s.on_loopback || !vt::net::is_loopback_addr(row->entry.address));
  (void)row->row.dump();  // valid UTF-8 throughout, or this throws
  return 0;
}
