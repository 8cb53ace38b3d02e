// open_frame on any bytes against a fixed key state: a refused frame leaves the state exactly as
// it was; and sealing the input as a payload then opening it gives the input back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "live/session/frames.h"

namespace {
vt::live::KeyState fixed_state(std::uint8_t initiator) {
  vt::live::KeyState k;
  k.send = vt::live::DirectionState(vt::live::Key32{1, 2, 3}, 0, vt::live::kDirHostToJoiner, 0);
  k.recv = vt::live::DirectionState(vt::live::Key32{1, 2, 3}, 0, vt::live::kDirHostToJoiner, 0);
  k.recv_limit = 2;
  k.initiator = initiator;
  return k;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (std::uint8_t initiator : {0, 1}) {
    auto k = fixed_state(initiator);
    auto before = k;
    auto r = vt::live::open_frame(k, {data, size});
    if (!r && r.error() != vt::live::FrameError::exhausted && !(k == before)) {
      // Only a rekey frame with a payload is refused after the tag checked; it moves the counter.
      if (!(size > 27 && data[1] == 1 && k.recv.counter == before.recv.counter + 1)) std::abort();
    }
  }
  // Send and receive share key and direction here, so a state opens what it sealed.
  auto k = fixed_state(1);
  auto frame = vt::live::seal_frame(k, vt::live::FrameKind::data, {data, size});
  if (!frame) std::abort();
  auto opened = vt::live::open_frame(k, *frame);
  if (!opened || !opened->has_value()) std::abort();
  const auto& p = **opened;
  if (p.size() != size || (size > 0 && !std::equal(p.begin(), p.end(), data))) std::abort();
  return 0;
}
