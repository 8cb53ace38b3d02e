// The LAN server's rule for its places: a newcomer's address share, and which open connection
// gives way to it, by address, age, pairing and stalls.
#include "live/server/lan_slots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "live/server/lan_server.h"

using namespace vt::live;
using Clock = std::chrono::steady_clock;

namespace lan_slots_test {

// Read once, so every time in a test is a fixed offset from the same instant. choose_lan_slot is
// given no current time, so only the order of these times can decide a case, and it does not
// matter that at(9) still lies ahead when the test runs.
const Clock::time_point t0 = Clock::now();
Clock::time_point at(int s) { return t0 + std::chrono::seconds(s); }

// One open connection: its address, accepted at second `age`; `paired`; stalled since second
// `stalled` (negative: not stalled).
struct Held {
  std::string from;
  // Larger is younger: this is the second of acceptance, not a time spent open, so the oldest
  // connection has the smallest value.
  int age = 0;
  bool paired = false;
  // Zero already counts as a stall. The smallest value that is not negative is the longest stall.
  int stalled = -1;
};

// Keeps the order of `held`, so the victim index in a choice is also the position of the row in
// the test's list.
std::vector<LanSlot> slots(const std::vector<Held>& held) {
  std::vector<LanSlot> out;
  for (const Held& h : held) {
    LanSlot s{boost::asio::ip::make_address(h.from), at(h.age), h.paired, std::nullopt};
    if (h.stalled >= 0) s.stalled_since = at(h.stalled);
    out.push_back(s);
  }
  return out;
}

// Turns a choice into text, so that a failed comparison prints readably. The victim is part of the
// text only for a replacement; for the other two kinds it is not compared.
std::string describe(const LanSlotChoice& c) {
  switch (c.kind) {
    case LanSlotChoice::Kind::take: return "take";
    case LanSlotChoice::Kind::refuse: return "refuse";
    case LanSlotChoice::Kind::replace: return "replace " + std::to_string(c.victim);
  }
  return "?";
}

}  // namespace lan_slots_test

using namespace lan_slots_test;

TEST(LanSlots, ANewcomerUnderItsShareGetsInAndOneAtItsShareOnlyInAStalledPlaceOfItsOwn) {
  // A limit of 6 places and a share of 3, small enough to read.
  const std::string a = "10.0.0.1", b = "10.0.0.2", c = "10.0.0.3", d = "10.0.0.4", lo = "127.0.0.1";
  // `want` counts places from 0 in `open`. In the row with a stall elsewhere, `a` holds 3 places,
  // its full share, with 4 of 6 taken. The stall of `b` since second 1 is passed over, and of the
  // two stalls of `a` the one since second 4 beats the one since 5: place 3, though it is paired.
  struct Case {
    const char* what;
    std::vector<Held> open;
    std::string newcomer;
    LanSlotChoice want;
  } cases[] = {
      {"nobody there", {}, a, LanSlotChoice::take()},
      {"under the limit and the share", {{a, 1}, {b, 2}}, a, LanSlotChoice::take()},
      {"its address holds its share, under the limit", {{a, 1}, {a, 2}, {a, 3}}, a, LanSlotChoice::refuse()},
      {"its share of paired joiners", {{a, 1, true}, {a, 2, true}, {a, 3, true}}, a, LanSlotChoice::refuse()},
      {"loopback has a share too", {{lo, 1}, {lo, 2}, {lo, 3}}, lo, LanSlotChoice::refuse()},
      {"at its share it takes its own stalled place, not an older stall elsewhere",
       {{b, 0, false, 1}, {a, 1}, {a, 2, false, 5}, {a, 3, true, 4}},
       a,
       LanSlotChoice::replace(3)},
      {"at its share and at the limit, its own stall",
       {{b, 0}, {b, 1}, {c, 2}, {a, 3}, {a, 4, false, 6}, {a, 5}},
       a,
       LanSlotChoice::replace(4)},
      {"at the limit: the oldest unpaired of the address holding most, though another is older",
       {{b, 0}, {b, 1}, {a, 2}, {a, 3}, {a, 4}, {c, 5}},
       d,
       LanSlotChoice::replace(2)},
      {"paired joiners are never taken: the next address gives way",
       {{a, 0, true}, {a, 1, true}, {a, 2, true}, {b, 3, true}, {b, 4}, {c, 5}},
       d,
       LanSlotChoice::replace(4)},
      {"an address's paired ones count for its holding, its unpaired one goes",
       {{a, 0, true}, {a, 1, true}, {a, 4}, {b, 2}, {b, 3}, {c, 5}},
       d,
       LanSlotChoice::replace(2)},
      {"equal holdings: the older connection",
       {{a, 1}, {a, 3}, {b, 0}, {b, 4}, {c, 2}, {c, 5}},
       d,
       LanSlotChoice::replace(2)},
      {"its own address holds most: its own oldest",
       {{a, 3}, {a, 4}, {b, 0, true}, {c, 1}, {d, 2, true}, {"10.0.0.5", 5}},
       a,
       LanSlotChoice::replace(0)},
      {"every place paired: refused",
       {{a, 0, true}, {a, 1, true}, {b, 2, true}, {b, 3, true}, {c, 4, true}, {c, 5, true}},
       d,
       LanSlotChoice::refuse()},
      {"a stall goes before any unpaired one, paired or not",
       {{a, 0}, {a, 1}, {a, 2}, {b, 3, true, 7}, {c, 4, false, 8}, {c, 5}},
       d,
       LanSlotChoice::replace(3)},
      {"the longest stall", {{a, 0, false, 9}, {b, 1, false, 6}, {c, 2}, {c, 3}, {d, 4}, {d, 5}}, "10.0.0.9",
       LanSlotChoice::replace(1)},
  };
  for (const Case& k : cases) {
    const auto open = slots(k.open);
    // The rows with six open connections are at the limit. With equal holdings, a, b and c have
    // two each, so age decides: `b` accepted at second 0 is place 2.
    const auto got = choose_lan_slot(open, boost::asio::ip::make_address(k.newcomer), 6, 3);
    EXPECT_EQ(describe(got), describe(k.want)) << k.what;
  }
}

TEST(LanSlots, AtTheRealLimitNeverPairingPeersOfEightAddressesGiveWayOnlyToANinth) {
  std::vector<Held> open;
  for (int i = 0; i < static_cast<int>(kLanMaxConnections); ++i)
    open.push_back({"10.0.1." + std::to_string(1 + i % 8), i});
  // A copy: pairing changed in `open` later does not reach it, which is why the last check builds
  // its slots again.
  const auto all = slots(open);
  // Each of the eight holds its share: none of them gets more.
  for (int a = 1; a <= 8; ++a)
    EXPECT_EQ(describe(choose_lan_slot(all, boost::asio::ip::make_address("10.0.1." + std::to_string(a)),
                                       kLanMaxConnections, kLanAddressShare)),
              "refuse");
  // A ninth takes the oldest place.
  EXPECT_EQ(describe(choose_lan_slot(all, boost::asio::ip::make_address("10.0.1.9"), kLanMaxConnections,
                                     kLanAddressShare)),
            "replace 0");
  // With the first address's all paired, the oldest of the second gives way.
  for (auto& h : open)
    if (h.from == "10.0.1.1") h.paired = true;
  // Paired connections still count for their address, so all eight stay level and age decides
  // among the unpaired: place 0 is now paired, and place 1 is the next oldest.
  EXPECT_EQ(describe(choose_lan_slot(slots(open), boost::asio::ip::make_address("10.0.1.9"), kLanMaxConnections,
                                     kLanAddressShare)),
            "replace 1");
}
