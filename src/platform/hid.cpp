/*
 * Gives access to HID devices in two interchangeable forms behind one interface. In the system
 * form, enumerating and opening first pass a gate that requires the library and a successful
 * hid_init. Opening yields a handle that owns the hidapi device and keeps its path, because the
 * descriptor is fetched from the node rather than through hidapi. In the scripted form, a test and
 * the open handles share one device object: its mutex guards the queue, flags and counters, and
 * its condition variable wakes waiting reads.
 */
#include "platform/hid.h"

#include <fcntl.h>
#include <hidapi/hidapi.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/unique_fd.h"
#include "platform/library_gate.h"

namespace vt::platform {
namespace {

// hidapi frees the whole linked list from its head, so the smart pointer owns the head alone and
// the walk over entries uses plain pointers.
struct EnumerationFree {
  void operator()(hid_device_info* p) const { hid_free_enumeration(p); }
};
using EnumerationList = std::unique_ptr<hid_device_info, EnumerationFree>;

struct DeviceClose {
  void operator()(hid_device* d) const { hid_close(d); }
};
using DeviceHandle = std::unique_ptr<hid_device, DeviceClose>;

std::optional<std::wstring> wide(const wchar_t* s) {
  if (!s) return std::nullopt;
  return std::wstring(s);
}

// hidapi's own error texts are wide; they go out as plain ASCII (anything else as "?").
std::string narrow(const wchar_t* s) {
  std::string out;
  if (!s) return out;
  for (; *s; ++s) out.push_back(*s >= 0x20 && *s < 0x7f ? static_cast<char>(*s) : '?');
  return out;
}

// hid_init once for the process; its failure is kept.
std::optional<std::string> init_error() {
  // This check runs on each call, ahead of the static: while it fails, hid_init is not called and
  // no result is fixed, so the kept answer stems from a real start.
  if (auto ready = need_library(kHidLibrary, "HID input"); !ready) return ready.error();
  static const std::optional<std::string> error = []() -> std::optional<std::string> {
    if (hid_init() == 0) return std::nullopt;
    std::string why = narrow(hid_error(nullptr));
    return why.empty() ? "the HID library did not start" : why;
  }();
  return error;
}

class SystemHidDevice final : public HidDevice {
 public:
  SystemHidDevice(DeviceHandle handle, std::string path) : handle_(std::move(handle)), path_(std::move(path)) {}

  // hidapi 0.13 has no descriptor call: the hidraw node answers it through two ioctls.
  Result<std::size_t> report_descriptor(std::span<std::uint8_t> buf) override {
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return err(std::strerror(errno));
    int size = 0;
    if (::ioctl(fd.get(), HIDIOCGRDESCSIZE, &size) < 0) return err(std::strerror(errno));
    hidraw_report_descriptor desc{};
    // HIDIOCGRDESC takes the wanted length from desc.size, so it is set before the call. The clamp
    // keeps it inside the fixed value array, and the copy is bounded by the caller's buffer as
    // well: a 600-byte descriptor and a 256-byte buffer give 256.
    desc.size = static_cast<__u32>(std::clamp(size, 0, HID_MAX_DESCRIPTOR_SIZE));
    if (::ioctl(fd.get(), HIDIOCGRDESC, &desc) < 0) return err(std::strerror(errno));
    std::size_t n = std::min<std::size_t>(desc.size, buf.size());
    std::memcpy(buf.data(), desc.value, n);
    return n;
  }

  Result<std::size_t> read(std::span<std::uint8_t> buf, int timeout_ms) override {
    int n = hid_read_timeout(handle_.get(), buf.data(), buf.size(), timeout_ms);
    if (n < 0) {
      std::string why = narrow(hid_error(handle_.get()));
      return err(why.empty() ? "the device could not be read" : why);
    }
    return static_cast<std::size_t>(n);
  }

 private:
  DeviceHandle handle_;
  std::string path_;
};

class SystemHid final : public HidLayer {
 public:
  Result<std::vector<HidDeviceInfo>> enumerate() override {
    if (auto e = init_error()) return err(*e);
    // A null list is also hidapi's answer when nothing is plugged in.
    EnumerationList list(hid_enumerate(0, 0));
    std::vector<HidDeviceInfo> out;
    for (hid_device_info* d = list.get(); d; d = d->next) {
      out.push_back(HidDeviceInfo{.path = d->path ? d->path : "",
                                  .vendor_id = d->vendor_id,
                                  .product_id = d->product_id,
                                  .serial = wide(d->serial_number),
                                  .product = wide(d->product_string),
                                  .usage_page = d->usage_page,
                                  .usage = d->usage});
    }
    return out;
  }

  Result<std::unique_ptr<HidDevice>> open(const std::string& path) override {
    if (auto e = init_error()) return err(*e);
    // A failed open shows as a null handle, and errno is only a hint beside it. Clearing it first
    // keeps a stale value out of the message, and 0 afterwards means no reason is added.
    errno = 0;
    DeviceHandle handle(hid_open_path(path.c_str()));
    int saved = errno;
    // hidapi's text names the path, which must not reach a page.
    if (!handle) return err(saved ? std::string("could not open the device: ") + std::strerror(saved)
                                  : std::string("could not open the device"));
    return std::unique_ptr<HidDevice>(std::make_unique<SystemHidDevice>(std::move(handle), path));
  }

  bool can_open(const std::string& path) override { return node_readable_writable(path); }

  Status ready() override { return need_library(kHidLibrary, "HID input"); }
};

}  // namespace

// AT_EACCESS makes the check use the effective ids, as a real open does; without it the real ids
// would count.
bool node_readable_writable(const std::string& path) {
  return ::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0;
}

std::shared_ptr<HidLayer> system_hid() {
  static const std::shared_ptr<HidLayer> instance = std::make_shared<SystemHid>();
  return instance;
}

// ---- scripted form ----

void ScriptedHidDevice::push(std::vector<std::uint8_t> report) {
  {
    // The change is made under the lock so that a reader between its check and its wait cannot
    // miss it. Notifying after the unlock spares the woken reader from blocking on the mutex.
    std::lock_guard lock(mu);
    reports.push_back(std::move(report));
  }
  changed.notify_all();
}

void ScriptedHidDevice::unplug() {
  {
    std::lock_guard lock(mu);
    unplugged = true;
  }
  changed.notify_all();
}

namespace {

// One open of a scripted device. The read position belongs to the handle and reports stay in the
// device, so a second handle starts again at the first report.
class ScriptedHidHandle final : public HidDevice {
 public:
  explicit ScriptedHidHandle(std::shared_ptr<ScriptedHidDevice> dev) : dev_(std::move(dev)) {}
  ~ScriptedHidHandle() override {
    {
      std::lock_guard lock(dev_->mu);
      ++dev_->closes;
    }
    dev_->changed.notify_all();
  }
  Result<std::size_t> report_descriptor(std::span<std::uint8_t> buf) override {
    std::lock_guard lock(dev_->mu);
    if (dev_->descriptor_fails) return err("no descriptor");
    std::size_t n = std::min(buf.size(), dev_->descriptor.size());
    std::copy_n(dev_->descriptor.begin(), n, buf.begin());
    return n;
  }
  Result<std::size_t> read(std::span<std::uint8_t> buf, int timeout_ms) override {
    std::unique_lock lock(dev_->mu);
    dev_->last_timeout_ms = timeout_ms;
    dev_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return next_ < dev_->reports.size() || dev_->unplugged; });
    // Reports come before the unplugged flag: with two queued and the device unplugged, two reads
    // succeed and the third fails. A report longer than the buffer loses its tail, since the
    // position moves on.
    if (next_ < dev_->reports.size()) {
      const auto& r = dev_->reports[next_++];
      std::size_t n = std::min(buf.size(), r.size());
      std::copy_n(r.begin(), n, buf.begin());
      return n;
    }
    if (dev_->unplugged) return err("the device is gone");
    return std::size_t{0};
  }

 private:
  std::shared_ptr<ScriptedHidDevice> dev_;
  std::size_t next_ = 0;
};

}  // namespace

Result<std::vector<HidDeviceInfo>> ScriptedHid::enumerate() {
  std::lock_guard lock(mu);
  if (enumerate_error) return err(*enumerate_error);
  std::vector<HidDeviceInfo> out;
  for (const auto& e : entries) out.push_back(e.info);
  return out;
}

Result<std::unique_ptr<HidDevice>> ScriptedHid::open(const std::string& path) {
  if (on_open) on_open();
  std::lock_guard lock(mu);
  if (open_error) return err(*open_error);
  for (const auto& e : entries) {
    if (e.info.path != path || !e.device) continue;
    {
      // Lock order is the layer's mutex, then the device's. Code holding a device's mutex must not
      // take the layer's, or the two could deadlock.
      std::lock_guard dlock(e.device->mu);
      ++e.device->opens;
    }
    return std::unique_ptr<HidDevice>(std::make_unique<ScriptedHidHandle>(e.device));
  }
  return err("no such device");
}

bool ScriptedHid::can_open(const std::string& path) {
  std::lock_guard lock(mu);
  return std::find(blocked_paths.begin(), blocked_paths.end(), path) == blocked_paths.end();
}

}  // namespace vt::platform
