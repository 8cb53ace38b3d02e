#pragma once
// MIDI input through RtMidi on ALSA's sequencer: the input ports' names and opening one with a
// message callback. The system form is the only code that includes RtMidi; the scripted form
// stands in for ports in tests.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace vt::platform {

// Called once per message, on the layer's own thread.
using MidiCallback = std::function<void(std::span<const std::uint8_t>)>;

// An open input port; stopped and closed when destroyed.
class MidiInput {
 public:
  virtual ~MidiInput() = default;
};

class MidiLayer {
 public:
  virtual ~MidiLayer() = default;
  // RtMidi's names of the input ports, in the system's order ("client:port name C:P" on ALSA);
  // empty without a sequencer.
  virtual std::vector<std::string> port_names() = 0;
  // Opens the input port with this exact name, system exclusive, timing and active sensing
  // ignored. The error is the text after "failed: ": "invalid port" when no port has the name.
  virtual Result<std::unique_ptr<MidiInput>> open(const std::string& port_name, MidiCallback callback) = 0;
};

// The process's RtMidi layer (ALSA, never JACK).
std::shared_ptr<MidiLayer> system_midi();

// Ports the test names; an open port hands the test's messages to its callback.
class ScriptedMidi final : public MidiLayer {
 public:
  struct Port {
    std::string name;
    int opens = 0;
    int closes = 0;
    std::vector<std::pair<int, MidiCallback>> callbacks;  // one per open handle
  };
  std::mutex mu;
  std::vector<std::shared_ptr<Port>> ports;
  std::optional<std::string> open_error;
  int next_handle = 0;

  std::shared_ptr<Port> add(std::string name);
  void remove(const std::string& name);
  // Sends a message to every open callback of the port (on the calling thread).
  void send(const std::string& name, std::vector<std::uint8_t> message);
  int open_count(const std::string& name);
  int close_count(const std::string& name);

  std::vector<std::string> port_names() override;
  Result<std::unique_ptr<MidiInput>> open(const std::string& port_name, MidiCallback callback) override;
};

}  // namespace vt::platform
