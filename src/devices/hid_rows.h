#pragma once
// What HID input makes of hidapi's listing and of reports, without touching a device: the
// listed 3D mice and their ids, whether a report descriptor numbers its reports, and how a
// read report becomes an item.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "platform/hid.h"

namespace vt::devices {

// One listed multi-axis controller.
struct HidRow {
  std::string id;  // "hid:vvvv:pppp:" and the serial part, then "." and n, or n alone
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::string product_name;  // at most 120 characters
  std::uint16_t usage_page = 1;
  std::uint16_t usage = 8;
  std::string path;  // for opening; never sent to a page
};

struct HidReport {
  std::uint8_t report_id = 0;
  Bytes bytes;
};

inline constexpr std::size_t kHidSerialChars = 40;
inline constexpr std::size_t kHidProductChars = 120;
inline constexpr std::size_t kHidDescriptorMax = 4096;
inline constexpr std::size_t kHidReportMax = 256;

// Wide text (UTF-32 here) as UTF-8; none when a unit is no Unicode scalar value.
std::optional<std::string> wide_to_utf8(std::wstring_view w);

// The rows of the multi-axis controllers (usage page 1, usage 8), one per path, in the order
// listed.
std::vector<HidRow> hid_device_rows(const std::vector<platform::HidDeviceInfo>& devices);

// Whether the descriptor holds a Report ID item, walking its items as the HID format lays
// them out (a long item's data is skipped; a short item running past the end stops the walk).
bool reports_are_numbered(std::span<const std::uint8_t> descriptor);

// A read report as an item: with numbered reports the first byte is the report ID.
HidReport split_report(std::span<const std::uint8_t> report, bool numbered);

// How many rows this process cannot open for reading and writing.
std::size_t hid_blocked_count(const std::vector<HidRow>& rows, const std::function<bool(const std::string&)>& can_open);
// A udev rule line per vendor and product of the rows that cannot be opened, each ended by a
// newline, in listing order; empty when none is blocked.
std::string hid_rule_text(const std::vector<HidRow>& rows, const std::function<bool(const std::string&)>& can_open);

}  // namespace vt::devices
