#pragma once
// What a browse for eSCL scanners makes of the "_uscan._tcp" services it sees resolve: one row
// per qualifying scanner, with the root, address and port the shell keeps for its requests.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/address_rules.h"

namespace vt::devices {

inline constexpr const char* kScannerServiceType = "_uscan._tcp.local.";
// A browse keeps at most this many scanners (a flood of announcements cannot grow it further).
inline constexpr std::size_t kMaxScanners = 256;

// One resolved mDNS service, as the mDNS layer hands it on.
struct ResolvedService {
  std::string full_name;  // instance name, ".", service type
  std::uint16_t port = 0;
  std::vector<net::IpAddr> addresses;
  // TXT properties as announced: a key without a value has none.
  std::vector<std::pair<std::string, std::optional<std::string>>> txt;
  // Resolved on this computer's loopback interface.
  bool on_loopback = false;

  // A TXT value by key, letter case ignored: none when absent; empty for a key without a value
  // or a value that is not UTF-8.
  std::optional<std::string> txt_value(std::string_view key) const;
};

struct ScannerEntry {
  std::string rs;
  std::uint16_t port = 0;
  net::IpAddr address;
};

struct ScannerRow {
  std::string id;
  ScannerEntry entry;
  nlohmann::ordered_json row;  // {id, name, host, port, rs, sources, colors, formats}
};

// The private addresses of a service; a loopback one only when the service was resolved on
// the loopback interface (a host on the network must not point the shell at this computer).
std::vector<net::IpAddr> private_service_addrs(const ResolvedService& service);
// The row of one resolved service, or none when it does not qualify.
std::optional<ScannerRow> scanner_row(const ResolvedService& service);
// ASCII letters, digits, "/", "_", "." and "-" only.
bool scanner_path_chars_ok(std::string_view path);

// The rows and found map of one browse, in the order the services resolved.
class ScannerBrowse {
 public:
  // Adds the service's row unless it does not qualify, its id is taken, or the browse is full.
  void add(const ResolvedService& service);
  const std::map<std::string, ScannerEntry>& found() const { return found_; }
  std::map<std::string, ScannerEntry> take_found() { return std::move(found_); }
  const nlohmann::ordered_json& rows() const { return rows_; }

 private:
  std::map<std::string, ScannerEntry> found_;
  nlohmann::ordered_json rows_ = nlohmann::ordered_json::array();
};

}  // namespace vt::devices
