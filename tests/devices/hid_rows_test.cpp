// The pure parts of HID input: which listed interfaces become rows and with which ids, whether a
// report descriptor numbers its reports, and how a report is split.
#include "devices/hid_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vt::devices;
using vt::platform::HidDeviceInfo;

namespace {

// The defaults, page 1 and usage 8, are the pair that hid_device_rows keeps, so a test that is not
// about the filter can leave them out. A serial or product left out is nullopt, which is a
// different input from an empty string.
HidDeviceInfo dev(std::string path, std::uint16_t vid, std::uint16_t pid, std::optional<std::wstring> serial = {},
                  std::optional<std::wstring> product = {}, std::uint16_t page = 1, std::uint16_t usage = 8) {
  return HidDeviceInfo{std::move(path), vid, pid, std::move(serial), std::move(product), page, usage};
}

std::vector<std::string> ids(const std::vector<HidRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

}  // namespace

// Page and usage must both match: usages 6, 2 and 5 on page 1 fall out, and so does usage 8 on
// page 0xff00. Of the two entries for /dev/hidraw3 the first one wins, which the product name
// shows, and the repeat does not raise the count in the id.
TEST(HidDeviceRows, OnlyMultiAxisControllersAreListedOncePerPath) {
  auto rows = hid_device_rows({
      dev("/dev/hidraw0", 0x046d, 0xc52b, {}, L"Keyboard", 1, 6),
      dev("/dev/hidraw1", 0x046d, 0xc077, {}, L"Mouse", 1, 2),
      dev("/dev/hidraw2", 0x045e, 0x028e, {}, L"Pad", 1, 5),
      dev("/dev/hidraw3", 0x256f, 0xc635, {}, L"SpaceMouse", 1, 8),
      dev("/dev/hidraw3", 0x256f, 0xc635, {}, L"SpaceMouse second collection", 1, 8),
      dev("/dev/hidraw4", 0x256f, 0xc635, {}, L"Vendor page", 0xff00, 8),
  });
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "hid:256f:c635:0");
  EXPECT_EQ(rows[0].product_name, "SpaceMouse");
  EXPECT_EQ(rows[0].path, "/dev/hidraw3");
  EXPECT_EQ(rows[0].vendor_id, 0x256f);
  EXPECT_EQ(rows[0].usage_page, 1);
  EXPECT_EQ(rows[0].usage, 8);
}

// An id is "hid:", vendor and product as four hex digits each, then either the count alone or the
// serial, a dot and the count. The count goes by vendor and product and ignores the serial: after
// "A 12/b" the unserialed twin gets 1, not 0. In the last case /c gets 1 because only /a shares
// its product.
TEST(HidDeviceRows, IdsCarryTheFilteredSerialAndTheCountOfEarlierTwins) {
  struct Case {
    const char* what;
    std::vector<HidDeviceInfo> devices;
    std::vector<std::string> want;
  };
  const std::wstring sixty(60, L'x');
  // Unwanted characters are dropped singly, so "a-b.c_d:e" loses just its colon, which also
  // separates the parts of an id. A lone surrogate (0xD800) is different: it voids the whole
  // serial, or the "A" before it would show up in the id.
  const Case cases[] = {
      {"unserialed twins", {dev("/a", 0x0a, 0xc6), dev("/b", 0x0a, 0xc6)}, {"hid:000a:00c6:0", "hid:000a:00c6:1"}},
      {"serial with a blank and a slash", {dev("/a", 0x0a, 0xc6, L"A 12/b")}, {"hid:000a:00c6:A12b.0"}},
      {"serial then a twin without", {dev("/a", 0x0a, 0xc6, L"A 12/b"), dev("/b", 0x0a, 0xc6)},
       {"hid:000a:00c6:A12b.0", "hid:000a:00c6:1"}},
      {"kept punctuation", {dev("/a", 0xffff, 0x1, L"a-b.c_d:e")}, {"hid:ffff:0001:a-b.c_de.0"}},
      {"60 letters cut to 40", {dev("/a", 1, 2, sixty)}, {"hid:0001:0002:" + std::string(40, 'x') + ".0"}},
      {"blanks and slashes count as none", {dev("/a", 1, 2, L" / //  ")}, {"hid:0001:0002:0"}},
      {"non-ASCII letters dropped", {dev("/a", 1, 2, L"\u00e9\u00e9Z9")}, {"hid:0001:0002:Z9.0"}},
      {"an invalid serial counts as none", {dev("/a", 1, 2, std::wstring{L'A', static_cast<wchar_t>(0xD800)})},
       {"hid:0001:0002:0"}},
      {"other products count apart", {dev("/a", 1, 2), dev("/b", 1, 3), dev("/c", 1, 2)},
       {"hid:0001:0002:0", "hid:0001:0003:0", "hid:0001:0002:1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(hid_device_rows(c.devices)), c.want) << c.what;
}

TEST(HidDeviceRows, ProductNamesAreCutTo120CharactersNotBytes) {
  std::wstring long_name(200, L'\u00e9');
  auto rows = hid_device_rows({dev("/a", 1, 2, {}, long_name), dev("/b", 1, 2), dev("/c", 1, 2, {}, L""),
                               dev("/d", 1, 2, {}, std::wstring{static_cast<wchar_t>(0x110000)})});
  ASSERT_EQ(rows.size(), 4u);
  std::string want;
  for (int i = 0; i < 120; ++i) want += "\xc3\xa9";
  EXPECT_EQ(rows[0].product_name, want);
  EXPECT_EQ(rows[1].product_name, "");  // no product text
  EXPECT_EQ(rows[2].product_name, "");
  EXPECT_EQ(rows[3].product_name, "");  // not text
}

// A short item's first byte holds the data size in its low two bits (0, 1, 2 or 4 bytes), the type
// in the next two and the tag in the high four. Report ID is global tag 8, hence 0x84 to 0x87,
// while 0x81 and 0x89 share the tag but not the type. In the long item 0xFE, 0x02, 0x10 the second
// byte is the data length, so the 0x85 after it is skipped as data. 0x27 wants four bytes and
// finds two, which ends the walk.
TEST(HidDescriptor, ReportIdItemsAreFoundOnlyWhereTheWalkReachesThem) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> descriptor;
    bool numbered;
  };
  const Case cases[] = {
      {"empty", {}, false},
      {"0x84 without data", {0x84}, true},
      {"0x85", {0x85, 0x01}, true},
      {"0x86", {0x86, 0x01, 0x00}, true},
      {"0x87", {0x87, 0x01, 0x00, 0x00, 0x00}, true},
      {"3D mouse with report IDs",
       {0x05, 0x01, 0x09, 0x08, 0xA1, 0x01, 0xA1, 0x00, 0x85, 0x01, 0x16, 0xA2, 0xFE, 0x26, 0x5E, 0x01, 0xC0, 0xC0},
       true},
      {"no report ID", {0x05, 0x01, 0x09, 0x08, 0xA1, 0x01, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0xC0}, false},
      {"report count (global tag 9)", {0x95, 0x85}, false},
      {"input item (main tag 8)", {0x81, 0x02}, false},
      {"local tag 8", {0x89, 0x01}, false},
      {"inside a long item's data", {0xFE, 0x02, 0x10, 0x85, 0x01}, false},
      {"after a long item", {0xFE, 0x01, 0x10, 0x00, 0x85, 0x02}, true},
      {"long item without its size", {0xFE}, false},
      {"after a short item running past the end", {0x27, 0x85, 0x01}, false},
      {"a report ID running past the end", {0x05, 0x01, 0x85}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(reports_are_numbered(c.descriptor), c.numbered) << c.what;
}

TEST(HidDescriptor, OnlyTheFirst4096BytesAreWalked) {
  std::vector<std::uint8_t> d(4096, 0xC0);  // end collection, no data
  d.push_back(0x85);
  d.push_back(0x01);
  EXPECT_FALSE(reports_are_numbered(d));
  // At the last walked index 0x85 needs a data byte from index 4096. The vector has one, but the
  // limit counts as the end; 0x84 needs none and so still fits.
  d[4095] = 0x85;
  EXPECT_FALSE(reports_are_numbered(d));  // its data would lie past the walked length
  d[4095] = 0x84;
  EXPECT_TRUE(reports_are_numbered(d));
}

TEST(HidReports, NumberedReportsLeadWithTheirId) {
  const std::vector<std::uint8_t> report{0x01, 0x10, 0x20};
  auto numbered = split_report(report, true);
  EXPECT_EQ(numbered.report_id, 1);
  EXPECT_EQ(numbered.bytes, (vt::Bytes{0x10, 0x20}));
  auto plain = split_report(report, false);
  EXPECT_EQ(plain.report_id, 0);
  EXPECT_EQ(plain.bytes, report);
  const std::vector<std::uint8_t> one{0x03};
  auto single = split_report(one, true);
  EXPECT_EQ(single.report_id, 3);
  EXPECT_TRUE(single.bytes.empty());
}

// The callback answers true for a path that can be used, so "some" leaves /a, /b and /d blocked.
// The count is by row and gives 3, while the rules are by vendor and product: /a and /b share one,
// which leaves two lines. They keep the order of the rows, with 256f before 0001.
TEST(HidBlocked, CountsAndRulesNameTheBlockedVendorsAndProductsOnce) {
  std::vector<HidRow> rows = hid_device_rows({dev("/a", 0x256f, 0xc635), dev("/b", 0x256f, 0xc635),
                                              dev("/c", 0x046d, 0xc626), dev("/d", 0x0001, 0x0002)});
  auto none = [](const std::string&) { return true; };
  EXPECT_EQ(hid_blocked_count(rows, none), 0u);
  EXPECT_EQ(hid_rule_text(rows, none), "");
  auto some = [](const std::string& p) { return p == "/c"; };
  EXPECT_EQ(hid_blocked_count(rows, some), 3u);
  EXPECT_EQ(hid_rule_text(rows, some),
            "KERNEL==\"hidraw*\", ATTRS{idVendor}==\"256f\", ATTRS{idProduct}==\"c635\", TAG+=\"uaccess\"\n"
            "KERNEL==\"hidraw*\", ATTRS{idVendor}==\"0001\", ATTRS{idProduct}==\"0002\", TAG+=\"uaccess\"\n");
}
