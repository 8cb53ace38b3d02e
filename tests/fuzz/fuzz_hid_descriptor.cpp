// The report-descriptor walk over arbitrary bytes: it ends, reads nothing past the descriptor,
// and agrees with a plain second walk written apart from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "devices/hid_rows.h"

namespace {

bool reference_walk(const std::uint8_t* d, std::size_t len) {
  if (len > 4096) len = 4096;
  bool seen = false;
  std::size_t i = 0;
  while (i < len) {
    if (d[i] == 0xFE) {
      i += 3 + (i + 1 < len ? d[i + 1] : 0);
      continue;
    }
    std::size_t n = (d[i] & 3) == 3 ? 4 : (d[i] & 3);
    if (len - i < n + 1) break;
    if ((d[i] & 0xFC) == 0x84) seen = true;
    i += n + 1;
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly `size` bytes, so that the sanitizer sees any read past it.
  std::vector<std::uint8_t> descriptor(data, data + size);
  bool numbered = vt::devices::reports_are_numbered(descriptor);
  if (numbered != reference_walk(descriptor.data(), descriptor.size())) std::abort();
  auto report = vt::devices::split_report(descriptor, numbered);
  std::size_t expected = numbered ? (size == 0 ? 0 : size - 1) : size;
  if (report.bytes.size() != expected) std::abort();
  return 0;
}
