/*
 * Turns raw HID listings, descriptors and reports into the values the commands and the reader use,
 * with no device access of its own. Listings become filtered rows with distinct ids, and the
 * blocked count and rule text are worked out from those rows through a `can_open` callback. The
 * descriptor walk yields the flag that later decides how each report is split.
 */
#include "devices/hid_rows.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

#include "common/text.h"

namespace vt::devices {

std::optional<std::string> wide_to_utf8(std::wstring_view w) {
  std::string out;
  out.reserve(w.size());
  for (wchar_t wc : w) {
    auto cp = static_cast<std::uint32_t>(wc);
    // Surrogates are refused rather than paired, so one bad unit discards the whole text and the
    // caller goes on without it.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      // U+00E9 shows the split: its top bits give 0xC3 and its low six bits give 0xA9.
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

namespace {

bool serial_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

std::string hex4(std::uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04x", v);
  return buf;
}

}  // namespace

std::vector<HidRow> hid_device_rows(const std::vector<platform::HidDeviceInfo>& devices) {
  std::vector<HidRow> rows;
  for (const auto& d : devices) {
    // The row's usage fields are not assigned below, because this filter makes their defaults of 1
    // and 8 right.
    if (d.usage_page != 1 || d.usage != 8) continue;
    if (std::any_of(rows.begin(), rows.end(), [&](const HidRow& r) { return r.path == d.path; })) continue;

    std::string serial;
    if (d.serial) {
      if (auto text = wide_to_utf8(*d.serial)) {
        // Characters outside the id alphabet are dropped, not replaced: "A B/1" becomes "AB1". A
        // serial with nothing left counts as none.
        for (char c : *text)
          if (serial_char(c) && serial.size() < kHidSerialChars) serial.push_back(c);
      }
    }
    // Counting the earlier rows of the same vendor and product keeps ids distinct even when
    // serials repeat: two units with serial A1 end in "A1.0" and "A1.1".
    auto n = std::count_if(rows.begin(), rows.end(), [&](const HidRow& r) {
      return r.vendor_id == d.vendor_id && r.product_id == d.product_id;
    });

    HidRow row;
    row.id = "hid:" + hex4(d.vendor_id) + ":" + hex4(d.product_id) + ":" +
             (serial.empty() ? std::to_string(n) : serial + "." + std::to_string(n));
    row.vendor_id = d.vendor_id;
    row.product_id = d.product_id;
    if (d.product) {
      if (auto text = wide_to_utf8(*d.product)) row.product_name = text::head_chars(*text, kHidProductChars);
    }
    row.path = d.path;
    rows.push_back(std::move(row));
  }
  return rows;
}

bool reports_are_numbered(std::span<const std::uint8_t> descriptor) {
  const std::size_t len = std::min(descriptor.size(), kHidDescriptorMax);
  std::size_t pos = 0;
  bool numbered = false;
  while (pos < len) {
    const std::uint8_t prefix = descriptor[pos];
    if (prefix == 0xFE) {
      // A long item is the prefix, a size byte, a tag byte and then the data, hence the 3. A
      // missing size byte reads as 0, and the step still ends the loop.
      const std::size_t size = pos + 1 < len ? descriptor[pos + 1] : 0;
      pos += size + 3;
      continue;
    }
    // The two size bits encode 0, 1, 2 or 4 data bytes, so the value 3 means 4.
    const std::size_t low = prefix & 0x3u;
    const std::size_t size = low == 3 ? 4 : low;
    if (pos + 1 + size > len) break;
    const unsigned type = (prefix >> 2) & 0x3u;
    const unsigned tag = prefix >> 4;
    // Type 1 with tag 8 is Report ID, as in prefix 0x85. Stepping over data keeps an 0x85 inside
    // another item from matching.
    if (type == 1 && tag == 8) numbered = true;
    pos += 1 + size;
  }
  return numbered;
}

HidReport split_report(std::span<const std::uint8_t> report, bool numbered) {
  HidReport out;
  // An empty numbered report has no ID byte to take and stays at ID 0 with no bytes.
  if (numbered && !report.empty()) {
    out.report_id = report[0];
    out.bytes.assign(report.begin() + 1, report.end());
  } else if (!numbered) {
    out.bytes.assign(report.begin(), report.end());
  }
  return out;
}

std::size_t hid_blocked_count(const std::vector<HidRow>& rows, const std::function<bool(const std::string&)>& can_open) {
  return static_cast<std::size_t>(
      std::count_if(rows.begin(), rows.end(), [&](const HidRow& r) { return !can_open(r.path); }));
}

std::string hid_rule_text(const std::vector<HidRow>& rows, const std::function<bool(const std::string&)>& can_open) {
  std::string out;
  std::set<std::pair<std::uint16_t, std::uint16_t>> seen;
  for (const auto& r : rows) {
    // `can_open` is asked first, so a unit that opens does not use up the pair's one line for a
    // blocked twin.
    if (can_open(r.path) || !seen.emplace(r.vendor_id, r.product_id).second) continue;
    out += "KERNEL==\"hidraw*\", ATTRS{idVendor}==\"" + hex4(r.vendor_id) + "\", ATTRS{idProduct}==\"" +
           hex4(r.product_id) + "\", TAG+=\"uaccess\"\n";
  }
  return out;
}

}  // namespace vt::devices
