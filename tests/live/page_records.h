#pragma once
// Reading a page record stream back, and polling a page queue from a test.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace vt::live::testing {

struct Rec {
  int kind = 0;
  Bytes payload;
  std::string text() const { return std::string(payload.begin(), payload.end()); }
};

inline std::vector<Rec> records(const Bytes& b) {
  std::vector<Rec> out;
  std::size_t at = 0;
  while (b.size() - at >= 5) {
    std::size_t n = (std::size_t{b[at + 1]} << 24) | (std::size_t{b[at + 2]} << 16) | (std::size_t{b[at + 3]} << 8) |
                    b[at + 4];
    if (n > b.size() - at - 5) break;
    out.push_back({b[at], Bytes(b.begin() + at + 5, b.begin() + at + 5 + n)});
    at += 5 + n;
  }
  EXPECT_EQ(at, b.size()) << "a record stream with bytes left over";
  return out;
}

// Calls `poll` with a reply and waits for the answer.
template <class Poll>
Bytes poll_answer(Poll poll) {
  auto p = std::make_shared<std::promise<Bytes>>();
  auto f = p->get_future();
  poll([p](Bytes b) { p->set_value(std::move(b)); });
  EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  return f.get();
}

}  // namespace vt::live::testing
