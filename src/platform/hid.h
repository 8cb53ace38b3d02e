#pragma once
// HID devices through hidapi's hidraw backend: listing, opening by path, the report descriptor
// and input reports. The system form is the only code that includes hidapi; the scripted form
// stands in for devices in tests.
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace vt::platform {

// One listed HID interface (hidapi lists a device once per top-level collection).
struct HidDeviceInfo {
  std::string path;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::wstring> serial;   // none when the device gives none
  std::optional<std::wstring> product;  // none when the device gives none
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
};

// An open device; closed when destroyed.
class HidDevice {
 public:
  virtual ~HidDevice() = default;
  // The report descriptor into `buf`: its length, or an error.
  virtual Result<std::size_t> report_descriptor(std::span<std::uint8_t> buf) = 0;
  // One input report into `buf`, waiting at most `timeout_ms`: its length, 0 when the wait ran
  // out first, or an error (the device is gone).
  virtual Result<std::size_t> read(std::span<std::uint8_t> buf, int timeout_ms) = 0;
};

class HidLayer {
 public:
  virtual ~HidLayer() = default;
  virtual Result<std::vector<HidDeviceInfo>> enumerate() = 0;
  virtual Result<std::unique_ptr<HidDevice>> open(const std::string& path) = 0;
  // Whether this process may open the device node for reading and writing.
  virtual bool can_open(const std::string& path) = 0;
  // Whether the layer can work at all: the system one needs its library, loaded on first use.
  virtual Status ready() { return {}; }
};

// The process's hidapi layer.
std::shared_ptr<HidLayer> system_hid();

// Whether this process's effective ids may open `path` for reading and writing (permission
// bits and ACLs); what the system form's can_open answers.
bool node_readable_writable(const std::string& path);

// A device whose reports the test hands in; reads wait on them at most their time-out.
class ScriptedHidDevice {
 public:
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::uint8_t> descriptor;
  bool descriptor_fails = false;
  std::vector<std::vector<std::uint8_t>> reports;  // read in order
  bool unplugged = false;                          // reads fail once the reports are read
  int opens = 0;
  int closes = 0;
  int last_timeout_ms = -1;
  // Appends a report (thread-safe).
  void push(std::vector<std::uint8_t> report);
  void unplug();
};

// Lists what the test set up; opening a listed path gives that device.
class ScriptedHid final : public HidLayer {
 public:
  struct Entry {
    HidDeviceInfo info;
    std::shared_ptr<ScriptedHidDevice> device;  // shared by rows of one path
  };
  std::mutex mu;
  std::vector<Entry> entries;
  std::optional<std::string> enumerate_error;
  std::optional<std::string> open_error;
  std::vector<std::string> blocked_paths;
  // Called at the start of every open, outside the lock (a test may stall it).
  std::function<void()> on_open;

  Result<std::vector<HidDeviceInfo>> enumerate() override;
  Result<std::unique_ptr<HidDevice>> open(const std::string& path) override;
  bool can_open(const std::string& path) override;
};

}  // namespace vt::platform
