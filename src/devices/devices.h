#pragma once
// HID and MIDI input: each open device has one reader thread and one input queue per window
// that opened it. A device stays open while any window still has it open.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace vt::devices {

struct HidReport {
  std::uint8_t report_id = 0;
  Bytes bytes;
};

struct MidiMessage {
  Bytes bytes;
  double t = 0;  // milliseconds, the reader's own clock
};

template <class Item>
struct DeviceEntry {
  std::map<std::string, std::deque<Item>, std::less<>> windows;  // window label -> its input queue
  // Shared with the device's reader thread, which ends once it is set.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

template <class Item>
struct DeviceRegistry {
  std::mutex mu;
  std::map<std::string, DeviceEntry<Item>> entries;  // device key -> entry
};

struct Devices {
  static constexpr const char* kStateName = "Devices";
  DeviceRegistry<HidReport> hid;
  DeviceRegistry<MidiMessage> midi;
};

// Drops the window's queue from every device of the registry; a device no window still has
// open is told to stop and forgotten. Never waits for a reader thread.
template <class Item>
void drop_window_queues(DeviceRegistry<Item>& registry, std::string_view label) {
  std::lock_guard lock(registry.mu);
  for (auto it = registry.entries.begin(); it != registry.entries.end();) {
    auto& windows = it->second.windows;
    if (auto w = windows.find(label); w != windows.end()) windows.erase(w);
    if (windows.empty()) {
      it->second.stop->store(true);
      it = registry.entries.erase(it);
    } else {
      ++it;
    }
  }
}

// The window's devices, HID first, then MIDI.
void close_window_devices(Devices& devices, std::string_view label);

}  // namespace vt::devices
