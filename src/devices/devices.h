#pragma once
// HID and MIDI input: each open device has one reader thread and one input queue per window
// that opened it. A device stays open while any window still has it open.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/own_threads.h"
#include "common/result.h"
#include "common/thread_name.h"
#include "devices/hid_rows.h"
#include "devices/midi_ports.h"
#include "platform/hid.h"
#include "platform/midi.h"

namespace vt::devices {

// The devices' reader threads; each ends once its stop flag is set, and the exit joins them.
inline OwnThreads& reader_threads() {
  static OwnThreads* threads = new OwnThreads("vt-device");  // the exit stops it; never destroyed
  return *threads;
}

inline constexpr std::size_t kMaxOpenDevices = 8;  // per kind; joining an open one is not limited
inline constexpr std::size_t kWindowQueueMax = 256;
inline constexpr std::chrono::milliseconds kOpenWait{5000};

inline constexpr const char* kNotPluggedIn = "gone: the device is not plugged in";
inline constexpr const char* kUnplugged = "gone: the device was unplugged";
inline constexpr const char* kNotOpen = "closed: this device is not open";
inline constexpr const char* kTooMany = "limit: too many devices are open";
inline constexpr const char* kNotInTime = "failed: the device did not open in time";

// Set once to tell a reader to end; never cleared. A reader knows its entry by this very
// object, not by its value.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

template <class Item>
struct OpenDevice {
  std::map<std::string, std::deque<Item>, std::less<>> windows;  // window label -> its input queue
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  bool gone = false;  // seen unplugged: each window's next receive says so and drops its queue
  // The first open's outcome: an open that joins before it is known waits for it and answers
  // the same.
  std::shared_future<Status> opened;
};

template <class Item>
struct DeviceRegistry {
  std::mutex mu;
  std::map<std::string, OpenDevice<Item>, std::less<>> entries;  // device id -> entry
};

// The one report a reader sends to the open that started it: success or an error text. Sent
// at most once; a sender dropped without sending reads as no report.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<std::promise<Status>> p) : p_(std::move(p)) {}
  void send(Status s) {
    if (!p_) return;
    p_->set_value(std::move(s));
    p_.reset();
  }

 private:
  std::shared_ptr<std::promise<Status>> p_;
};

// Everything a kind's reader is started with.
template <class Item>
struct ReaderStart {
  ReplySender reply;
  std::string id;
  StopFlag stop;
  std::shared_ptr<DeviceRegistry<Item>> registry;
};

struct Devices {
  static constexpr const char* kStateName = "Devices";
  Devices() : Devices(platform::system_hid(), platform::system_midi()) {}
  Devices(std::shared_ptr<platform::HidLayer> hid_system, std::shared_ptr<platform::MidiLayer> midi_system)
      : hid_layer(std::move(hid_system)), midi_layer(std::move(midi_system)) {}

  std::shared_ptr<DeviceRegistry<HidReport>> hid = std::make_shared<DeviceRegistry<HidReport>>();
  std::shared_ptr<DeviceRegistry<MidiMessage>> midi = std::make_shared<DeviceRegistry<MidiMessage>>();
  std::shared_ptr<platform::HidLayer> hid_layer;
  std::shared_ptr<platform::MidiLayer> midi_layer;
  std::chrono::milliseconds open_wait = kOpenWait;
};

// ---- the shared procedures, over one kind's registry ----

// Opens `id` for the window: joins an open entry, or makes one and starts its reader on a
// thread named `thread_name`, then waits up to `wait` for the reader's report. `listed` holds
// the ids of a fresh listing.
template <class Item>
Status open_device(const std::shared_ptr<DeviceRegistry<Item>>& registry, const std::vector<std::string>& listed,
                   std::string_view label, const std::string& id, const char* thread_name,
                   std::chrono::milliseconds wait, std::function<void(ReaderStart<Item>)> reader) {
  if (std::find(listed.begin(), listed.end(), id) == listed.end()) return err(kNotPluggedIn);
  StopFlag stop;
  std::promise<Status> outcome;
  std::optional<std::shared_future<Status>> joined;
  {
    std::lock_guard lock(registry->mu);
    if (auto it = registry->entries.find(id); it != registry->entries.end()) {
      if (!it->second.gone) {
        it->second.windows.try_emplace(std::string(label));
        joined = it->second.opened;
      } else {
        registry->entries.erase(it);
      }
    }
    if (!joined) {
      if (registry->entries.size() >= kMaxOpenDevices) return err(kTooMany);
      OpenDevice<Item> entry;
      entry.windows.try_emplace(std::string(label));
      entry.opened = outcome.get_future().share();
      stop = entry.stop;
      registry->entries.emplace(id, std::move(entry));
    }
  }
  if (joined) {
    // The first open settles within its own wait; its failure removed this window's queue too.
    if (!joined->valid()) return {};
    try {
      return joined->get();
    } catch (const std::future_error&) {
      return err(kNotInTime);
    }
  }

  auto promise = std::make_shared<std::promise<Status>>();
  auto report = promise->get_future();
  std::string failure;
  try {
    // A copy of the reader for each start: the set takes functions that can be copied.
    auto shared = std::make_shared<decltype(reader)>(std::move(reader));
    if (!reader_threads().start([start = ReaderStart<Item>{ReplySender(promise), id, stop, registry}, thread_name,
                                 shared]() mutable {
          set_thread_name(thread_name);
          (*shared)(std::move(start));
        }))
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    auto deadline = std::chrono::steady_clock::now() + wait;
    if (report.wait_until(deadline) != std::future_status::ready) {
      failure = kNotInTime;
    } else {
      try {
        Status s = report.get();
        if (s) {
          outcome.set_value({});
          return {};
        }
        failure = s.error();
      } catch (const std::future_error&) {
        failure = kNotInTime;  // the reader ended without a word
      }
    }
  } catch (const std::system_error& e) {
    failure = std::string("failed: ") + e.code().message();
  }

  // Only the entry this open made goes (a newer one under the id stays), and its reader is told
  // to end; then the opens that joined it hear the same failure.
  stop->store(true);
  {
    std::lock_guard lock(registry->mu);
    if (auto it = registry->entries.find(id); it != registry->entries.end() && it->second.stop == stop) {
      registry->entries.erase(it);
    }
  }
  outcome.set_value(err(failure));
  return err(failure);
}

// Takes every item of the window's queue, oldest first.
template <class Item>
Result<std::vector<Item>> recv_device(DeviceRegistry<Item>& registry, std::string_view label, std::string_view id) {
  std::lock_guard lock(registry.mu);
  auto it = registry.entries.find(id);
  if (it == registry.entries.end()) return err(kNotOpen);
  auto& entry = it->second;
  if (entry.gone) {
    // Each reading window hears of it once; after that it has nothing open here.
    auto w = entry.windows.find(label);
    if (w == entry.windows.end()) return err(kNotOpen);
    entry.windows.erase(w);
    if (entry.windows.empty()) registry.entries.erase(it);
    return err(kUnplugged);
  }
  auto w = entry.windows.find(label);
  if (w == entry.windows.end()) return err(kNotOpen);
  std::vector<Item> out(std::make_move_iterator(w->second.begin()), std::make_move_iterator(w->second.end()));
  w->second.clear();
  return out;
}

// Removes the window's queue; the last one out stops the device. Never fails.
template <class Item>
void close_device(DeviceRegistry<Item>& registry, std::string_view label, std::string_view id) {
  std::lock_guard lock(registry.mu);
  auto it = registry.entries.find(id);
  if (it == registry.entries.end()) return;
  if (auto w = it->second.windows.find(label); w != it->second.windows.end()) it->second.windows.erase(w);
  if (it->second.windows.empty()) {
    it->second.stop->store(true);
    registry.entries.erase(it);
  }
}

// Marks gone (and stops) every open device that the fresh listing no longer holds. Only a
// listing that succeeded may say so: a failed one proves nothing about any device.
template <class Item>
void mark_gone_devices(DeviceRegistry<Item>& registry, const std::vector<std::string>& listed) {
  std::lock_guard lock(registry.mu);
  for (auto& [id, entry] : registry.entries) {
    if (entry.gone || std::find(listed.begin(), listed.end(), id) != listed.end()) continue;
    entry.gone = true;
    entry.stop->store(true);
  }
}

// A reader's item, copied into every window queue of its own entry (the one holding its stop
// flag); a full queue drops its oldest item.
template <class Item>
void deliver_to_windows(DeviceRegistry<Item>& registry, std::string_view id, const StopFlag& stop, const Item& item) {
  std::lock_guard lock(registry.mu);
  auto it = registry.entries.find(id);
  if (it == registry.entries.end() || it->second.stop != stop) return;
  for (auto& [label, queue] : it->second.windows) {
    if (queue.size() >= kWindowQueueMax) queue.pop_front();
    queue.push_back(item);
  }
}

// A reader whose device failed marks its own entry gone.
template <class Item>
void mark_own_entry_gone(DeviceRegistry<Item>& registry, std::string_view id, const StopFlag& stop) {
  stop->store(true);
  std::lock_guard lock(registry.mu);
  auto it = registry.entries.find(id);
  if (it != registry.entries.end() && it->second.stop == stop) it->second.gone = true;
}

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
