#pragma once
// eSCL scanners found on the local network: the map of found scanners the last browse left,
// and the one request at a time a page makes to a found scanner under its own eSCL root.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devices/lan_request.h"
#include "devices/scanner_rows.h"
#include "platform/mdns.h"
#include "shell/command.h"

namespace vt::devices {

struct Scanners {
  static constexpr const char* kStateName = "Scanners";

  // Replaced whole by each completed browse.
  void replace_found(std::map<std::string, ScannerEntry> found);
  std::optional<ScannerEntry> find(const std::string& id) const;

  // The time limit of a request (tests shorten it).
  std::chrono::milliseconds request_timeout = kScannerTimeout;

  // The browser slot: the scanners' own mDNS daemon, made by the first browse and kept. Its lock
  // is never held together with the found map's, nor while a browse waits.
  std::mutex browser_mu;
  std::shared_ptr<platform::Mdns> browser;
  std::function<Result<std::shared_ptr<platform::Mdns>>()> make_mdns = platform::avahi_mdns;

 private:
  mutable std::mutex found_mu_;
  std::map<std::string, ScannerEntry> found_;
};

// Browse time: 2500 ms when absent or null, else an unsigned number clamped to 200..8000; any
// other value is an argument error.
Result<std::chrono::milliseconds> scanner_browse_time(const shell::Json* ms);

// Looks for eSCL scanners for the browse time of `args` ({ms}); a completed browse replaces the
// found map, a failed one ("mdns: ...") keeps it. Answers the rows in the order found.
shell::CommandResult vt_scanners_browse(Scanners& scanners, const shell::Json& args);

shell::CommandResult vt_scanner_request(Scanners& scanners, const shell::Json& args,
                                        std::function<void(std::uint64_t)> size_ahead = {});

}  // namespace vt::devices
