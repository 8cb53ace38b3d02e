// Device input into window queues. With /dev/uhid or /dev/snd/seq the latency figures of a
// kernel device would be measured here; where neither exists (as on these machines) it says so
// and measures what every report goes through instead: deliver_to_windows into two windows'
// queues, beside its floor, a bare push into one locked deque, in the same run.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <vector>

#include "devices/devices.h"

using namespace vt::devices;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kItems = 200000;
constexpr int kRounds = 7;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Items per second of one round of `push`, each round on a fresh state.
template <class Push>
double rate(Push push) {
  auto start = Clock::now();
  for (int i = 0; i < kItems; ++i) push(i);
  std::chrono::duration<double> took = Clock::now() - start;
  return kItems / took.count();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : kRounds;
  for (const char* file : {"/dev/uhid", "/dev/snd/seq"})
    if (::access(file, F_OK) != 0) std::printf("%s is missing: no device latency measured\n", file);

  const HidReport report{1, vt::Bytes(12, 0x5a)};
  std::vector<double> ours, floor;
  for (int r = 0; r < rounds; ++r) {
    {
      DeviceRegistry<HidReport> registry;
      OpenDevice<HidReport> entry;
      entry.windows["app-oskelt-1"];
      entry.windows["app-oskelt-2"];
      StopFlag stop = entry.stop;
      registry.entries.emplace("hid:256f:c635:0", std::move(entry));
      ours.push_back(rate([&](int) { deliver_to_windows(registry, "hid:256f:c635:0", stop, report); }));
    }
    {
      std::mutex mu;
      std::deque<HidReport> queue;
      floor.push_back(rate([&](int) {
        std::lock_guard lock(mu);
        if (queue.size() >= kWindowQueueMax) queue.pop_front();
        queue.push_back(report);
      }));
    }
  }
  double a = median(ours), b = median(floor);
  std::printf("deliver_to_windows, 2 windows: %.0f items/s (best %.0f)\n", a, *std::max_element(ours.begin(), ours.end()));
  std::printf("bare locked deque push:        %.0f items/s (best %.0f)\n", b,
              *std::max_element(floor.begin(), floor.end()));
  std::printf("ratio (floor / ours): %.2f\n", b / a);
  std::printf("RESULT {\"deliverPerSec\":%.0f,\"floorPerSec\":%.0f,\"ratio\":%.3f}\n", a, b, b / a);
  return 0;
}
