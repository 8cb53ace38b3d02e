// Any bytes read as one value and imported as a session state; whatever imports must export to
// a value that imports again to the same export. (Imported names are taken whole, so the record
// invariants, which bound names as a hello cuts them, are not asked for here.)
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "../live/session/scripted_random.h"
#include "live/msg/value.h"
#include "live/session/session.h"

using namespace vt::live;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = decode_value(std::span<const std::uint8_t>(data, size));
  if (!decoded) return 0;
  auto first = Session::import_state(decoded->value, SessionConfig{}, testing::seeded_random(1));
  if (!first) return 0;
  Value exported = first->export_state();
  vt::Bytes bytes;
  encode_value(exported, bytes);
  auto back = decode_value(bytes);
  if (!back || back->used != bytes.size()) std::abort();
  auto second = Session::import_state(back->value, SessionConfig{}, testing::seeded_random(1));
  if (!second) {
    std::fprintf(stderr, "export does not import: %s\n", second.error().c_str());
    std::abort();
  }
  if (!(second->export_state() == exported)) std::abort();
  return 0;
}
