// Scanner rows from resolved services, the found map, and the request checks that run before
// anything is sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/scanners.h"

namespace vt::devices {
namespace {

using shell::Json;

// Takes only well-formed literals: the parse result is dereferenced without a check, so a typo in
// a table breaks the test itself rather than failing a case.
net::IpAddr ip(const char* s) { return *net::parse_ip_literal(s); }

// Builds what a resolved announcement looks like, on port 8080 and with on_loopback left at its
// default; tests that need another port or loopback set the field on the returned copy. TXT values
// are optional so that a key without a value can be told from a key with an empty one.
ResolvedService service(std::string full_name, std::vector<const char*> addrs,
                        std::vector<std::pair<std::string, std::optional<std::string>>> txt) {
  ResolvedService s;
  s.full_name = std::move(full_name);
  s.port = 8080;
  for (auto a : addrs) s.addresses.push_back(ip(a));
  s.txt = std::move(txt);
  return s;
}

// One constant feeds both fallbacks: without a usable "ty" the name is the part before the service
// type, and without a "uuid" the id is this whole string less its space.
const char* kFull = "Office Scanner._uscan._tcp.local.";

// The root is stripped of whitespace, Unicode spaces included, and of slashes at both ends; a
// missing or empty one becomes "eSCL". The 64-character limit applies after stripping, so 64
// letters between two slashes pass although the raw value has 66 characters. What remains must be
// plain path characters without "..", or the scanner is not listed at all.
TEST(ScannerRows, RootRules) {
  struct Case {
    std::optional<std::string> rs;  // none: no "rs" at all
    const char* root;               // null: not listed
  } cases[] = {
      {std::nullopt, "eSCL"},
      {std::string(""), "eSCL"},
      {std::string("/eSCL/"), "eSCL"},
      {std::string(" \xe2\x80\x83/eSCL// \t"), "eSCL"},
      {std::string("scan/v2.1_x-y"), "scan/v2.1_x-y"},
      {std::string("e..SCL"), nullptr},
      {std::string("eSCL/../x"), nullptr},
      {std::string(64, 'a'), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {std::string(65, 'a'), nullptr},
      {"/" + std::string(64, 'a') + "/", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {std::string("e SCL"), nullptr},
      {std::string("eSCL?x"), nullptr},
      {std::string("\xc3\xa9SCL"), nullptr},
      {std::string("\xff"), "eSCL"},  // not UTF-8: read as empty
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::optional<std::string>>> txt;
    // A case without rs leaves the TXT list empty, which keeps "no key" apart from "empty value".
    if (c.rs) txt.emplace_back("rs", *c.rs);
    auto row = scanner_row(service(kFull, {"10.0.0.5"}, txt));
    if (!c.root) {
      // Dereferencing rs is fine here because each refused case in the table gives one.
      EXPECT_FALSE(row) << *c.rs;
      continue;
    }
    ASSERT_TRUE(row) << c.rs.value_or("(none)");
    // The stored entry and the row shown to the page must carry the same cleaned root.
    EXPECT_EQ(row->entry.rs, c.root);
    EXPECT_EQ(row->row["rs"], c.root);
  }
}

TEST(ScannerRows, AddressChoice) {
  struct Case {
    std::vector<const char*> addrs;
    bool on_loopback;
    const char* host;  // null: not listed
  } cases[] = {
      {{"fe80::1", "fe80::2"}, false, nullptr},
      {{"fd00::9", "192.168.1.20"}, false, "192.168.1.20"},
      {{"192.168.1.20", "10.0.0.9"}, false, "10.0.0.9"},
      {{"10.0.0.10", "10.0.0.9"}, false, "10.0.0.9"},
      {{"fe80::1", "fd00::2"}, false, "fd00::2"},
      {{"fd00::2", "fc00::1"}, false, "fc00::1"},
      {{"203.0.113.5", "fe80::1"}, false, nullptr},
      {{"203.0.113.5", "10.1.1.1"}, false, "10.1.1.1"},
      // Loopback counts only from this computer's own loopback interface.
      {{"127.0.0.1"}, false, nullptr},
      {{"::1"}, false, nullptr},
      {{"127.0.0.1", "10.0.0.3"}, false, "10.0.0.3"},
      {{"127.0.0.1"}, true, "127.0.0.1"},
      {{"::1"}, true, "::1"},
  };
  for (const auto& c : cases) {
    auto s = service(kFull, c.addrs, {});
    s.on_loopback = c.on_loopback;
    auto row = scanner_row(s);
    if (!c.host) {
      EXPECT_FALSE(row) << c.addrs.front();
      continue;
    }
    ASSERT_TRUE(row) << c.addrs.front();
    EXPECT_EQ(row->row["host"], c.host);
    // The entry holds a parsed address and the row holds text; both must name the same host.
    EXPECT_EQ(net::addr_text(row->entry.address), c.host);
  }
}

// An id comes from "uuid" with characters such as spaces and colons dropped, so "a1b2 c3:d4"
// becomes "a1b2c3d4". A missing or empty uuid falls back to the full service name, filtered the
// same way and cut to 100 characters. A uuid that is present but filters down to nothing, like ":
// :", does not fall back: the scanner is left out. Names come from "ty", matched in any letter
// case, with control characters removed and at most 120 characters kept.
TEST(ScannerRows, IdsAndNames) {
  // With 120 letters in front of the service type, the id is cut at 100 and the name keeps all
  // 120, which shows that the two limits are separate.
  const std::string long_full = std::string(120, 'x') + "._uscan._tcp.local.";
  struct Case {
    std::string full;
    std::vector<std::pair<std::string, std::optional<std::string>>> txt;
    std::optional<std::string> id;  // none: not listed
    std::string name;
  } cases[] = {
      {kFull, {{"uuid", "a1b2 c3:d4"}}, "a1b2c3d4", "Office Scanner"},
      {kFull, {}, "OfficeScanner._uscan._tcp.local.", "Office Scanner"},
      {kFull, {{"UUID", ""}}, "OfficeScanner._uscan._tcp.local.", "Office Scanner"},
      {long_full, {}, std::string(100, 'x'), std::string(120, 'x')},
      {"Scan._uscan._tcp.local.._uscan._tcp.local.", {}, "Scan._uscan._tcp.local.._uscan._tcp.local.", "Scan"},
      {kFull, {{"uuid", ": :"}}, std::nullopt, ""},
      {":::._uscan._tcp.local.", {}, "._uscan._tcp.local.", ":::"},
      {kFull, {{"Ty", "Desk\tScanner\n5000"}}, "OfficeScanner._uscan._tcp.local.", "DeskScanner5000"},
      {kFull, {{"ty", std::string(130, 'n')}}, "OfficeScanner._uscan._tcp.local.", std::string(120, 'n')},
      {kFull, {{"ty", std::nullopt}}, "OfficeScanner._uscan._tcp.local.", "Office Scanner"},
  };
  for (const auto& c : cases) {
    auto row = scanner_row(service(c.full, {"10.0.0.5"}, c.txt));
    // Cases that are not listed have no row, so their name column is never compared.
    if (!c.id) {
      EXPECT_FALSE(row) << c.full;
      continue;
    }
    ASSERT_TRUE(row) << c.full;
    EXPECT_EQ(row->id, *c.id);
    EXPECT_EQ(row->row["id"], *c.id);
    EXPECT_EQ(row->row["name"], c.name);
  }
}

TEST(ScannerRows, RowKeysInOrderAndCapabilitiesAsAnnounced) {
  auto s = service(kFull, {"10.0.0.5"},
                   {{"is", "platen,adf"}, {"cs", "color,grayscale"}, {"pdl", "application/pdf,image/jpeg"},
                    {"uuid", "u-1"}});
  s.port = 9095;
  auto row = scanner_row(s);
  ASSERT_TRUE(row);
  // Comparing the dumped text rather than the JSON values pins the order of the keys too.
  EXPECT_EQ(row->row.dump(),
            R"({"id":"u-1","name":"Office Scanner","host":"10.0.0.5","port":9095,"rs":"eSCL",)"
            R"("sources":"platen,adf","colors":"color,grayscale","formats":"application/pdf,image/jpeg"})");
  EXPECT_EQ(row->entry.port, 9095);

  // Each value is 50 characters over its limit: sources and colors keep 200, formats keep 400. A
  // different letter per field would show up values swapped between keys. Overlong text is cut and
  // does not cost the scanner its row.
  auto cut = scanner_row(service(kFull, {"10.0.0.5"},
                                 {{"is", std::string(250, 'i')}, {"cs", std::string(250, 'c')},
                                  {"pdl", std::string(450, 'p')}}));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->row["sources"], std::string(200, 'i'));
  EXPECT_EQ(cut->row["colors"], std::string(200, 'c'));
  EXPECT_EQ(cut->row["formats"], std::string(400, 'p'));
}

// B repeats the id "same" and is dropped, and C has only a public address, so neither takes a
// place: the rows are A and D, in the order they were added.
TEST(ScannerBrowse, FirstIdWinsSkipsDoNotCountAndTheBrowseIsBounded) {
  ScannerBrowse browse;
  browse.add(service("A._uscan._tcp.local.", {"10.0.0.1"}, {{"uuid", "same"}}));
  browse.add(service("B._uscan._tcp.local.", {"10.0.0.2"}, {{"uuid", "same"}}));
  browse.add(service("C._uscan._tcp.local.", {"203.0.113.9"}, {}));
  browse.add(service("D._uscan._tcp.local.", {"10.0.0.4"}, {}));
  ASSERT_EQ(browse.rows().size(), 2u);
  EXPECT_EQ(browse.rows()[0]["name"], "A");
  EXPECT_EQ(browse.rows()[1]["name"], "D");
  // The map must keep the first scanner's address as well, or a request for the listed row A would
  // go to B's host.
  EXPECT_EQ(net::addr_text(browse.found().at("same").address), "10.0.0.1");

  ScannerBrowse flood;
  // The names differ and there is no uuid, so all 300 ids are distinct and only the limit can stop
  // the list from growing. The shared address does not make them duplicates.
  for (int i = 0; i < 300; ++i) flood.add(service("s" + std::to_string(i) + "._uscan._tcp.local.", {"10.0.0.1"}, {}));
  EXPECT_EQ(flood.rows().size(), kMaxScanners);
  EXPECT_EQ(flood.found().size(), kMaxScanners);
}

// Whole numbers are clamped to 200 through 8000 ms, so 0 becomes 200 and 9000 becomes 8000, while
// 700 passes unchanged.
TEST(ScannerBrowse, BrowseTime) {
  struct Case {
    Json ms;
    bool given;
    long want;
  } cases[] = {{Json(0), true, 200},    {Json(1), true, 200},        {Json(150), true, 200}, {Json(9000), true, 8000},
               {Json(), true, 2500},    {Json(), false, 2500},       {Json(700), true, 700}};
  for (const auto& c : cases) {
    // A null pointer stands for an argument that was not given, and a pointer to JSON null for one
    // given as null; both yield the 2500 ms default.
    auto got = scanner_browse_time(c.given ? &c.ms : nullptr);
    ASSERT_TRUE(got) << c.ms << ": " << got.error();
    EXPECT_EQ(got->count(), c.want) << c.ms;
  }
  // A mistyped or out-of-range time is refused, never taken for the default.
  for (const Json& bad : {Json(-1), Json(2.5), Json("700"), Json(true), Json::array({700}), Json::object(),
                          Json::parse("18446744073709551616")}) {
    // Here -1 is refused instead of being clamped up to 200. The last value is 2^64, one more than
    // an unsigned 64-bit integer holds; the JSON parser turns it into a floating-point number, so
    // it is refused like 2.5.
    auto got = scanner_browse_time(&bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().starts_with("invalid args `args` for command `vt_scanners_browse`: ")) << got.error();
  }
}

// Fills the found map through ScannerBrowse, as a browse result would, so no mDNS daemon is
// needed. The one scanner, "scan-1", announces no rs and therefore has the root "eSCL". Nothing
// has to listen at its address, since the requests in these tests end before a connection.
class ScannerRequestChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    ScannerBrowse browse;
    browse.add(service(kFull, {"10.0.0.5"}, {{"uuid", "scan-1"}}));
    scanners.replace_found(browse.take_found());
  }
  Result<shell::Answer> request(Json args) { return vt_scanner_request(scanners, args); }
  Scanners scanners;
};

// The first case is wrong in id, method and path at once and must report the unknown id, which
// fixes that check as the first of the three. The others break one thing each: "/eSCLx" shares the
// root's letters but not its path segment, "get" shows that methods are case-sensitive, and a body
// of 65537 bytes is one over 64 KiB.
TEST_F(ScannerRequestChecks, RefusedBeforeAnythingIsSent) {
  // 514 characters, all of them allowed and under the right root, so only the length can be the
  // reason for refusal.
  const std::string long_path = "/eSCL/" + std::string(508, 'a');
  struct Case {
    Json args;
    const char* error;
  } cases[] = {
      {{{"id", "nope"}, {"method", "bogus"}, {"path", "/x y"}}, "not_found: that scanner was not found on this network; look again"},
      {{{"id", "scan-1"}, {"method", "GET"}, {"path", "/eSCLx/ScannerStatus"}}, "not_allowed: path"},
      {{{"id", "scan-1"}, {"method", "GET"}, {"path", "/other/eSCL"}}, "not_allowed: path"},
      {{{"id", "scan-1"}, {"method", "GET"}, {"path", "/eSCL/a..b"}}, "not_allowed: path"},
      {{{"id", "scan-1"}, {"method", "GET"}, {"path", "/eSCL/Scan Jobs"}}, "not_allowed: path"},
      {{{"id", "scan-1"}, {"method", "GET"}, {"path", "/eSCL/Jobs?x=1"}}, "not_allowed: path"},
      {{{"id", "scan-1"}, {"method", "GET"}, {"path", long_path}}, "not_allowed: path"},
      {{{"id", "scan-1"}, {"method", "POST"}, {"path", "/eSCL/ScanJobs"}, {"body", std::string(65537, 'x')}},
       "size: settings over 64 KiB"},
      {{{"id", "scan-1"}, {"method", "get"}, {"path", "/eSCL/ScannerStatus"}}, "not_allowed: method"},
      {{{"id", "scan-1"}, {"method", "PUT"}, {"path", "/eSCL"}}, "not_allowed: method"},
      {{{"method", "GET"}, {"path", "/eSCL"}},
       "invalid args `args` for command `vt_scanner_request`: missing field `id`"},
      {{{"id", "scan-1"}, {"method", 5}, {"path", "/eSCL"}},
       "invalid args `args` for command `vt_scanner_request`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto got = request(c.args);
    ASSERT_FALSE(got) << c.args;
    EXPECT_EQ(got.error(), c.error) << c.args;
  }
}

TEST_F(ScannerRequestChecks, ABrowseThatFindsNothingEmptiesTheMap) {
  // Shows that the id was known beforehand, so the refusal below can only come from emptying the
  // map.
  EXPECT_TRUE(scanners.find("scan-1"));
  // Replacing is not merging: an empty result drops older scanners, and their ids then get the
  // same error as ids never seen.
  scanners.replace_found({});
  auto got = request({{"id", "scan-1"}, {"method", "GET"}, {"path", "/eSCL"}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "not_found: that scanner was not found on this network; look again");
}

}  // namespace
}  // namespace vt::devices
