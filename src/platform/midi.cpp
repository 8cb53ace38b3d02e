/*
 * Lists MIDI input ports and opens one by exact name, either over RtMidi on ALSA or over in-memory
 * ports that tests drive. In the system form both calls make a fresh client through alsa_input: a
 * listing drops it on return, while an opened SystemMidiInput keeps it, and RtMidi's thread passes
 * messages through deliver to the caller's callback until the handle is destroyed. In the scripted
 * form send runs the callbacks on the calling thread under the layer's mutex, which a handle's
 * destructor also takes to unregister its callback.
 */
#include "platform/midi.h"

#include <alsa/asoundlib.h>
#include <rtmidi/RtMidi.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <sstream>

#include "platform/library_gate.h"

namespace vt::platform {
namespace {

constexpr const char* kSequencerFile = "/dev/snd/seq";
constexpr const char* kClientName = "Veltrane Brevan";

// ALSA's library prints its own errors to standard error unless told otherwise.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

// RtMidi writes its errors to std::cerr until an error callback is set, which can only happen
// after its constructor; the constructor's text is caught here instead.
class CerrCapture {
 public:
  // Member order matters: the mutex is held before the swap, because std::cerr is process-wide and
  // overlapping captures could restore each other's buffer, and text_ must exist before std::cerr
  // points at it.
  CerrCapture() : lock_(mu()), saved_(std::cerr.rdbuf(text_.rdbuf())) {}
  ~CerrCapture() { std::cerr.rdbuf(saved_); }
  CerrCapture(const CerrCapture&) = delete;
  CerrCapture& operator=(const CerrCapture&) = delete;

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  std::lock_guard<std::mutex> lock_;
  std::ostringstream text_;
  std::streambuf* saved_;
};

// The last error RtMidi reported through its callback.
void keep_error(RtMidiError::Type type, const std::string& text, void* user) {
  // Warnings are dropped, so a non-empty text means a real error to the checks in open.
  if (type == RtMidiError::WARNING || type == RtMidiError::DEBUG_WARNING) return;
  *static_cast<std::string*>(user) = text;
}

// An RtMidi input client on ALSA's sequencer, or none when there is no sequencer.
std::unique_ptr<RtMidiIn> alsa_input(std::string* errors) {
  static const bool quieted = [] {
    snd_lib_error_set_handler(&quiet_alsa);
    return true;
  }();
  (void)quieted;
  // The error text stays empty on this path, so open answers "invalid port" and a listing is
  // empty.
  if (::access(kSequencerFile, F_OK) != 0) return nullptr;
  if (auto ready = need_library(kMidiLibrary, "MIDI input"); !ready) {
    *errors = ready.error();
    return nullptr;
  }
  std::unique_ptr<RtMidiIn> in;
  try {
    CerrCapture capture;
    in = std::make_unique<RtMidiIn>(RtMidi::LINUX_ALSA, kClientName);
  } catch (...) {
    return nullptr;
  }
  // When the requested API is not compiled in, RtMidi's constructor falls back to another one, so
  // a client that exists may still be the wrong kind.
  if (!in || in->getCurrentApi() != RtMidi::LINUX_ALSA) return nullptr;
  in->setErrorCallback(&keep_error, errors);
  return in;
}

class SystemMidiInput final : public MidiInput {
 public:
  explicit SystemMidiInput(MidiCallback callback) : callback_(std::move(callback)) {}
  ~SystemMidiInput() override {
    if (in_) {
      in_->cancelCallback();
      in_->closePort();
    }
  }

  Result<void> open(const std::string& port_name) {
    in_ = alsa_input(&errors_);
    if (!in_) return err(errors_.empty() ? "invalid port" : errors_);
    unsigned count = in_->getPortCount();
    // The count doubles as "not found": with 3 ports the valid indexes are 0 to 2, and 3 means no
    // name matched. Among equal names the first wins.
    unsigned index = count;
    for (unsigned i = 0; i < count; ++i) {
      if (in_->getPortName(i) == port_name) {
        index = i;
        break;
      }
    }
    if (index == count) return err("invalid port");
    in_->ignoreTypes(true, true, true);
    // Set before openPort, so that early messages reach the callback and do not land in RtMidi's
    // own queue.
    in_->setCallback(&SystemMidiInput::deliver, this);
    // Drops text left by the earlier steps, so that an error reported below comes from openPort.
    errors_.clear();
    in_->openPort(index, std::string(kClientName) + " input");
    // With an error callback set, RtMidi reports there and does not throw, so the port's state has
    // to be asked.
    if (!in_->isPortOpen()) return err(errors_.empty() ? "the port could not be opened" : errors_);
    return {};
  }

 private:
  static void deliver(double, std::vector<unsigned char>* message, void* user) {
    if (!message) return;
    // The span views RtMidi's own buffer, so a callback that keeps the bytes must copy them before
    // it returns.
    static_cast<SystemMidiInput*>(user)->callback_(std::span<const std::uint8_t>(message->data(), message->size()));
  }

  // Declared first so that it outlives the RtMidi client, whose thread calls it.
  MidiCallback callback_;
  // RtMidi holds a raw pointer to this string for keep_error, so it too must outlive in_.
  std::string errors_;
  std::unique_ptr<RtMidiIn> in_;
};

class SystemMidi final : public MidiLayer {
 public:
  std::vector<std::string> port_names() override {
    std::string errors;
    auto in = alsa_input(&errors);
    std::vector<std::string> out;
    if (!in) return out;
    unsigned count = in->getPortCount();
    for (unsigned i = 0; i < count; ++i) out.push_back(in->getPortName(i));
    return out;
  }

  Result<std::unique_ptr<MidiInput>> open(const std::string& port_name, MidiCallback callback) override {
    auto input = std::make_unique<SystemMidiInput>(std::move(callback));
    if (auto opened = input->open(port_name); !opened) return std::move(opened).take_error();
    return std::unique_ptr<MidiInput>(std::move(input));
  }
};

}  // namespace

std::shared_ptr<MidiLayer> system_midi() {
  static const std::shared_ptr<MidiLayer> instance = std::make_shared<SystemMidi>();
  return instance;
}

// ---- scripted form ----

namespace {

// Holds the layer by reference, so the layer must outlive its handles. The port is shared, so a
// handle can still count its close after remove has taken the port off the list.
class ScriptedMidiHandle final : public MidiInput {
 public:
  ScriptedMidiHandle(ScriptedMidi& layer, std::shared_ptr<ScriptedMidi::Port> port, int handle)
      : layer_(layer), port_(std::move(port)), handle_(handle) {}
  ~ScriptedMidiHandle() override {
    std::lock_guard lock(layer_.mu);
    ++port_->closes;
    std::erase_if(port_->callbacks, [&](const auto& c) { return c.first == handle_; });
  }

 private:
  ScriptedMidi& layer_;
  std::shared_ptr<ScriptedMidi::Port> port_;
  int handle_;
};

}  // namespace

std::shared_ptr<ScriptedMidi::Port> ScriptedMidi::add(std::string name) {
  std::lock_guard lock(mu);
  auto port = std::make_shared<Port>();
  port->name = std::move(name);
  ports.push_back(port);
  return port;
}

void ScriptedMidi::remove(const std::string& name) {
  std::lock_guard lock(mu);
  std::erase_if(ports, [&](const auto& p) { return p->name == name; });
}

// The mutex is held during the callbacks and is not recursive, so a callback must not call the
// layer or destroy a handle.
void ScriptedMidi::send(const std::string& name, std::vector<std::uint8_t> message) {
  std::lock_guard lock(mu);
  for (const auto& p : ports)
    if (p->name == name)
      for (const auto& c : p->callbacks) c.second(message);
}

int ScriptedMidi::open_count(const std::string& name) {
  std::lock_guard lock(mu);
  for (const auto& p : ports)
    if (p->name == name) return p->opens;
  return 0;
}

int ScriptedMidi::close_count(const std::string& name) {
  std::lock_guard lock(mu);
  for (const auto& p : ports)
    if (p->name == name) return p->closes;
  return 0;
}

std::vector<std::string> ScriptedMidi::port_names() {
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  for (const auto& p : ports) out.push_back(p->name);
  return out;
}

Result<std::unique_ptr<MidiInput>> ScriptedMidi::open(const std::string& port_name, MidiCallback callback) {
  std::lock_guard lock(mu);
  if (open_error) return err(*open_error);
  for (const auto& p : ports) {
    if (p->name != port_name) continue;
    ++p->opens;
    // Numbers start at 1 and are not reused by the layer, so closing one of two handles on a port
    // erases just its own callback.
    int handle = ++next_handle;
    p->callbacks.emplace_back(handle, std::move(callback));
    return std::unique_ptr<MidiInput>(std::make_unique<ScriptedMidiHandle>(*this, p, handle));
  }
  return err("invalid port");
}

}  // namespace vt::platform
