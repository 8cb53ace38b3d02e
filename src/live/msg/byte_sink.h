#pragma once
// The growing byte buffer msgpack-cxx's packer writes into.
#include <cstddef>
#include <cstdint>

#include "common/bytes.h"

namespace vt::live {

struct ByteSink {
  Bytes& out;
  void write(const char* p, std::size_t n) {
    const auto* u = reinterpret_cast<const std::uint8_t*>(p);
    out.insert(out.end(), u, u + n);
  }
};

}  // namespace vt::live
